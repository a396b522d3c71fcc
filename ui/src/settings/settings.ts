// Typed accessors of the settings: each fixes its key's default and accepted
// values. Readers never fail on a bad stored value (they fall back to the
// default) and never write a default back; the two exceptions are the
// proxy-mode migration and the first control-API secret, which are stored
// the first time they are read. Writers set and save at once.
import { toast } from "sonner";
import { getOptimalLocalDnsServer } from "../backend/commands";
import { addListener, emit, os } from "../platform";
import { SettingKey } from "./keys";
import { getStoreValue, onStoreWrite, setStoreValue } from "./store";

export type ProxyMode = "tun" | "system" | "manual";
export type RuleMode = "rules" | "global";
export type ThemePref = "light" | "dark" | "system";
export type Language = "zh" | "en";
export type StageVersion = "stable" | "beta" | "dev";
export type TunStack = "system" | "gvisor" | "mixed";
export type WatchdogInterval = "4" | "12" | "24" | "disabled";

export const DEFAULT_PROXY_PORT = 6789;
export const FALLBACK_DIRECT_DNS = "223.5.5.5";
export const INVALID_PROXY_PORT = "invalid_proxy_port";

const PROXY_MODES: readonly ProxyMode[] = ["tun", "system", "manual"];
const THEME_PREFS: readonly ThemePref[] = ["light", "dark", "system"];
const WATCHDOG_INTERVALS: readonly WatchdogInterval[] = ["4", "12", "24", "disabled"];
const STAGES: readonly StageVersion[] = ["stable", "beta", "dev"];
const TUN_STACKS: readonly TunStack[] = ["system", "gvisor", "mixed"];

function oneOf<T extends string>(values: readonly T[], value: unknown): value is T {
  return typeof value === "string" && (values as readonly string[]).includes(value);
}

/** Truthy as the page's script reads it: true, a non-zero number, a non-empty text. */
export function isTruthy(value: unknown): boolean {
  return Boolean(value);
}

// ---- pure rules, tested as tables ----

/** The proxy port a stored value stands for: an integer 1..65535 (a text holding one counts), else 6789. */
export function parseProxyPort(value: unknown): number {
  let n: number;
  if (typeof value === "number") n = value;
  else if (typeof value === "string" && value.trim() !== "") n = Number(value);
  else return DEFAULT_PROXY_PORT;
  return isValidPort(n) ? n : DEFAULT_PROXY_PORT;
}

export function isValidPort(n: unknown): n is number {
  return typeof n === "number" && Number.isInteger(n) && n >= 1 && n <= 65535;
}

/** The mode older versions meant with their two flags. */
export function legacyProxyMode(enableTun: unknown, skipSystemProxy: unknown): ProxyMode {
  if (isTruthy(enableTun)) return "tun";
  if (isTruthy(skipSystemProxy)) return "manual";
  return "system";
}

export function themePrefOf(value: unknown): ThemePref {
  return oneOf(THEME_PREFS, value) ? value : "system";
}

export function watchdogIntervalOf(value: unknown): WatchdogInterval {
  return oneOf(WATCHDOG_INTERVALS, value) ? value : "24";
}

/** The update channel as the updater and the developer options read it. */
export function stageOf(value: unknown): StageVersion {
  return oneOf(STAGES, value) ? value : "stable";
}

export function tunStackOf(value: unknown): TunStack | undefined {
  return oneOf(TUN_STACKS, value) ? value : undefined;
}

/** The language a locale suggests: Chinese for any "zh" locale, else English. */
export function languageFromLocale(locale: unknown): Language {
  return typeof locale === "string" && locale.toLowerCase().startsWith("zh") ? "zh" : "en";
}

export function epochMsOf(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** 12 random bytes as 24 lower-case hexadecimal digits. */
export function newSecret(random: (bytes: Uint8Array) => Uint8Array = (b) => crypto.getRandomValues(b)): string {
  const bytes = random(new Uint8Array(12));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// ---- accessors ----

async function readFlag(key: string): Promise<boolean> {
  return isTruthy(await getStoreValue(key));
}

async function readText(key: string): Promise<string | undefined> {
  const value = await getStoreValue(key);
  return typeof value === "string" ? value : undefined;
}

export const getSelectedSubscription = () => readText(SettingKey.selectedSubscription);
export const setSelectedSubscription = (identifier: string) =>
  setStoreValue(SettingKey.selectedSubscription, identifier);

/** The proxy mode; an absent or unknown value is derived from the legacy flags and stored. */
export async function getProxyMode(): Promise<ProxyMode> {
  const stored = await getStoreValue(SettingKey.proxyMode);
  if (oneOf(PROXY_MODES, stored)) return stored;
  const derived = legacyProxyMode(
    await getStoreValue(SettingKey.legacyEnableTun),
    await getStoreValue(SettingKey.legacySkipSystemProxy),
  );
  await setStoreValue(SettingKey.proxyMode, derived);
  return derived;
}
export const setProxyMode = (mode: ProxyMode) => setStoreValue(SettingKey.proxyMode, mode);

/** The stored rule mode as it is (the home screen decides what a missing one means). */
export const getStoredRuleMode = () => getStoreValue(SettingKey.ruleMode);
export const setRuleMode = (mode: RuleMode) => setStoreValue(SettingKey.ruleMode, mode);
/** Every value but "global" builds with the rules template. */
export function ruleModeOf(value: unknown): RuleMode {
  return value === "global" ? "global" : "rules";
}

export async function getProxyPort(): Promise<number> {
  return parseProxyPort(await getStoreValue(SettingKey.proxyPort));
}
export async function setProxyPort(port: unknown): Promise<void> {
  if (!isValidPort(port)) throw new Error(INVALID_PROXY_PORT);
  await setStoreValue(SettingKey.proxyPort, port);
}

export const getAllowLan = () => readFlag(SettingKey.allowLan);
export const setAllowLan = (on: boolean) => setStoreValue(SettingKey.allowLan, on);
export const getAutoConnect = () => readFlag(SettingKey.autoConnect);
export const setAutoConnect = (on: boolean) => setStoreValue(SettingKey.autoConnect, on);
export const getUseDhcp = () => readFlag(SettingKey.useDhcp);
export const setUseDhcp = (on: boolean) => setStoreValue(SettingKey.useDhcp, on);
export const getShowNodeProtocol = () => readFlag(SettingKey.showNodeProtocol);
export const setShowNodeProtocol = (on: boolean) => setStoreValue(SettingKey.showNodeProtocol, on);
export const getSupportLocalFile = () => readFlag(SettingKey.supportLocalFile);
export const setSupportLocalFile = (on: boolean) => setStoreValue(SettingKey.supportLocalFile, on);
export const getDeveloperToggle = () => readFlag(SettingKey.developerToggle);
export const setDeveloperToggle = (on: boolean) => setStoreValue(SettingKey.developerToggle, on);
export const getEnableBypassRouter = () => readFlag(SettingKey.enableBypassRouter);

export const BYPASS_ROUTER_MACOS_ONLY = "旁路由模式仅 macOS 支持";

/** The bypass-router variant exists on macOS only; elsewhere it is refused with a toast. */
export async function setEnableBypassRouter(on: boolean): Promise<boolean> {
  const type = await os.type();
  if (type !== "macos") {
    toast.error(BYPASS_ROUTER_MACOS_ONLY);
    return false;
  }
  await setStoreValue(SettingKey.enableBypassRouter, on);
  return true;
}

export async function getBypassRouterWatchdogInterval(): Promise<WatchdogInterval> {
  return watchdogIntervalOf(await getStoreValue(SettingKey.bypassRouterWatchdogInterval));
}
export const setBypassRouterWatchdogInterval = (value: WatchdogInterval) =>
  setStoreValue(SettingKey.bypassRouterWatchdogInterval, value);

/** The stored update channel as it is; readers interpret an absent value each their own way. */
export const getStoredStageVersion = () => readText(SettingKey.stageVersion);
export async function getStageVersion(): Promise<StageVersion> {
  return stageOf(await getStoreValue(SettingKey.stageVersion));
}
export const setStageVersion = (stage: StageVersion) => setStoreValue(SettingKey.stageVersion, stage);

export async function getTunStack(): Promise<TunStack | undefined> {
  return tunStackOf(await getStoreValue(SettingKey.tunStack));
}
export const setTunStack = (stack: TunStack) => setStoreValue(SettingKey.tunStack, stack);

export async function getUserAgentSetting(): Promise<string> {
  const value = await getStoreValue(SettingKey.userAgent, "default");
  return typeof value === "string" ? value : "default";
}
export const setUserAgentSetting = (value: string) => setStoreValue(SettingKey.userAgent, value);

/**
 * The stored resolver (untrimmed), else the fastest the backend finds, else
 * "223.5.5.5". A stored value that `usable` refuses (trimmed) is passed over
 * with a console line, and stays stored.
 */
export async function getDirectDns(usable: (address: string) => boolean = () => true): Promise<string> {
  const stored = await getStoreValue(SettingKey.directDns);
  if (typeof stored === "string" && stored !== "") {
    if (usable(stored.trim())) return stored;
    console.warn(`[dns] Leaving out the stored direct DNS server, which is no IP address: ${JSON.stringify(stored)}`);
  }
  const best = await getOptimalLocalDnsServer();
  console.debug("最佳DNS服务器为:", best);
  return typeof best === "string" && best !== "" ? best : FALLBACK_DIRECT_DNS;
}
export const setDirectDns = (address: string) => setStoreValue(SettingKey.directDns, address);

/** The stored language when one is set (returned as stored), else the system locale's. */
export async function getLanguage(): Promise<string> {
  const stored = await getStoreValue(SettingKey.language);
  if (typeof stored === "string" && stored !== "") return stored;
  return languageFromLocale(await os.locale());
}
export const setLanguage = (language: Language) => setStoreValue(SettingKey.language, language);

export async function getThemePref(): Promise<ThemePref> {
  return themePrefOf(await getStoreValue(SettingKey.themePref));
}
export const setThemePref = (pref: ThemePref) => setStoreValue(SettingKey.themePref, pref);

/** Sent to every page when a page stored a new secret, so their cached copies are dropped. */
export const SECRET_CHANGED_EVENT = "varnox:secret-changed";

let pendingSecret: Promise<string> | null = null;
// The secret is read on every tray poll and control-API call; it changes only
// when it is first generated, so it is kept in memory and dropped when this
// page writes the key or another page announces that it stored one.
let cachedSecret: string | null = null;
// Bumped by every drop: a read that began before a drop must not cache.
let secretGeneration = 0;
let followingSecret = false;

/** Forgets the cached secret; the next read asks the store. */
export function dropCachedClashApiSecret(): void {
  cachedSecret = null;
  secretGeneration++;
}

function followSecretChanges(): void {
  if (followingSecret) return;
  followingSecret = true;
  onStoreWrite((key) => {
    if (key === null || key === SettingKey.clashApiSecret) dropCachedClashApiSecret();
  });
  addListener(SECRET_CHANGED_EVENT, () => dropCachedClashApiSecret());
}

/**
 * The control-API secret, created and stored on first read. Concurrent first
 * reads share one generation; and since another window may have stored a
 * secret meanwhile, the answer is what the store holds after the write.
 */
export function getClashApiSecret(): Promise<string> {
  followSecretChanges();
  if (cachedSecret !== null) return Promise.resolve(cachedSecret);
  if (pendingSecret) return pendingSecret;
  const run = (async () => {
    let generation = secretGeneration;
    const stored = await getStoreValue(SettingKey.clashApiSecret);
    if (typeof stored === "string" && stored !== "") {
      if (generation === secretGeneration) cachedSecret = stored;
      return stored;
    }
    await setStoreValue(SettingKey.clashApiSecret, newSecret());
    generation = secretGeneration;
    emit(SECRET_CHANGED_EVENT).catch(() => {});
    const saved = await getStoreValue(SettingKey.clashApiSecret);
    if (typeof saved !== "string" || saved === "") throw new Error("the control-API secret was not stored");
    if (generation === secretGeneration) cachedSecret = saved;
    return saved;
  })();
  pendingSecret = run;
  const clear = () => {
    if (pendingSecret === run) pendingSecret = null;
  };
  run.then(clear, clear);
  return run;
}

export async function getLastUpdateCheckTime(): Promise<number> {
  return epochMsOf(await getStoreValue(SettingKey.lastUpdateCheckTime));
}
export const setLastUpdateCheckTime = (ms: number) => setStoreValue(SettingKey.lastUpdateCheckTime, ms);
export async function getLastSignatureFailureTime(): Promise<number> {
  return epochMsOf(await getStoreValue(SettingKey.lastSignatureFailureTime));
}
export const setLastSignatureFailureTime = (ms: number) =>
  setStoreValue(SettingKey.lastSignatureFailureTime, ms);
export const setUpdateSuppressArgvDeeplinkAt = (at: number) =>
  setStoreValue(SettingKey.updateSuppressArgvDeeplinkAt, { at });
