// CoreConfigBuilder: the core's "config.json", built from a fresh copy of the
// mode's template, the user's settings, the custom rules (rule templates
// only) and the selected subscription's nodes, and written whole.
import { fs, path as paths } from "../platform";
import {
  getClashApiSecret,
  getDirectDns,
  getProxyMode,
  getProxyPort,
  getSelectedSubscription,
  getStoredRuleMode,
  getStoredStageVersion,
  getTunStack,
  getAllowLan,
  getEnableBypassRouter,
  getUseDhcp,
} from "../settings";
import { mergeCustomRules } from "./customRules";
import { CONFIG_FILE, templateModeFor, type TemplateMode } from "./modes";
import { getSubscriptionConfig } from "./subscriptions";
import { loadTemplate } from "./templateCache";
import { templateProblem, type TemplateObject } from "./templateValidation";
import { DROPPED_OUTBOUND_TYPES, stripUnsafeMembers, UNSAFE_OUTBOUND_TYPES } from "./untrustedOutbounds";

export const SUBSCRIPTION_CONFIG_MISSING = "subscription_config_missing";
export const CONTROL_API_ADDRESS = "127.0.0.1:9191";

export interface Variant {
  cacheFile: string;
  consoleLine: string;
  customRules: boolean;
  tun: boolean;
}

export const VARIANTS: Record<TemplateMode, Variant> = {
  mixed: { cacheFile: "mixed-cache-rule-v2.db", consoleLine: "写入[规则]系统代理配置文件", customRules: true, tun: false },
  tun: { cacheFile: "tun-cache-rule-v2.db", consoleLine: "写入[规则]TUN代理配置文件", customRules: true, tun: true },
  "mixed-global": {
    cacheFile: "mixed-cache-global-v2.db",
    consoleLine: "写入[全局]系统代理配置文件",
    customRules: false,
    tun: false,
  },
  "tun-global": { cacheFile: "tun-cache-global-v2.db", consoleLine: "写入[全局]TUN代理配置文件", customRules: false, tun: true },
};


type Json = Record<string, unknown>;

function isRecord(value: unknown): value is Json {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function findInbound(inbounds: unknown[], type: string): Json | undefined {
  return inbounds.find((entry): entry is Json => isRecord(entry) && entry.type === type && entry.tag === type);
}

const PRIVATE_RANGES = ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"];

async function adjustTun(config: TemplateObject, bypassRouter: boolean, port: number): Promise<void> {
  const tun = findInbound(config.inbounds, "tun");
  if (!tun) return;
  const platform = tun.platform;
  if (isRecord(platform) && isRecord(platform.http_proxy)) platform.http_proxy.server_port = port;
  // This build runs on Linux only: "system" unless the user chose a stack.
  tun.stack = "system";
  const stack = await getTunStack();
  if (stack) tun.stack = stack;
  if (bypassRouter) {
    if (Array.isArray(tun.route_exclude_address)) {
      tun.route_exclude_address = tun.route_exclude_address.filter((range) => !PRIVATE_RANGES.includes(range as string));
      (tun.route_exclude_address as unknown[]).push("10.0.0.1/32");
    }
    if (!config.inbounds.some((entry) => isRecord(entry) && entry.tag === "dns-in")) {
      config.inbounds.push({ tag: "dns-in", type: "direct", listen: "::", listen_port: 53 });
      console.log("旁路由模式：注入 dns-in inbound ([::]:53)");
    }
  }
  console.log("当前 TUN Stack:", tun.stack);
}

async function rewriteDns(config: TemplateObject): Promise<void> {
  const dhcp = await getUseDhcp();
  for (const entry of config.dns.servers) {
    if (!isRecord(entry) || entry.tag !== "system") continue;
    if (dhcp) {
      entry.type = "dhcp";
      delete entry.server;
      delete entry.server_port;
      console.log("启用 DHCP DNS 模式");
    } else {
      const address = await getDirectDns();
      console.log("当前使用直连 DNS 地址：", address);
      entry.type = "udp";
      entry.server = address.trim();
      entry.server_port = 53;
      console.log("启用 UDP DNS 模式, 服务器地址：", entry.server);
    }
  }
}

/**
 * The subscription's nodes that may reach the core, in order: no group or
 * utility types, nothing that runs a program, no member naming a local file
 * or program, no second node of one tag.
 */
export function keptNodes(outbounds: unknown[]): Json[] {
  const kept: Json[] = [];
  const tags = new Set<unknown>();
  for (const entry of outbounds) {
    if (!isRecord(entry)) continue;
    const type = entry.type;
    if (typeof type === "string" && DROPPED_OUTBOUND_TYPES.includes(type)) {
      if (UNSAFE_OUTBOUND_TYPES.includes(type)) console.warn(`[CONFIG] Dropping outbound of type ${type}: ${String(entry.tag)}`);
      continue;
    }
    if (tags.has(entry.tag)) {
      console.warn("[CONFIG] Skipping duplicate outbound tag: " + String(entry.tag));
      continue;
    }
    stripUnsafeMembers(entry, (member) =>
      console.warn(`[CONFIG] Removed member ${member} of outbound ${String(entry.tag)}: it names a local file or program`),
    );
    tags.add(entry.tag);
    kept.push(entry);
  }
  return kept;
}

function addNodes(config: TemplateObject, subscription: unknown): void {
  const outbounds = isRecord(subscription) ? subscription.outbounds : undefined;
  if (!Array.isArray(outbounds)) throw new Error(SUBSCRIPTION_CONFIG_MISSING);
  const nodes = keptNodes(outbounds);
  const group = config.outbounds[1] as { outbounds: unknown[] };
  const urltest = config.outbounds[2] as { outbounds: unknown[] };
  // One loop, no spread: spreading a list of 100,000 tags into push() would
  // pass them as arguments and overflow the engine's stack.
  for (const node of nodes) {
    node.domain_resolver = "system";
    group.outbounds.push(node.tag);
    urltest.outbounds.push(node.tag);
    config.outbounds.push(node);
  }
}

/** Builds the configuration object of one variant; nothing is written. */
export async function buildConfigObject(templateMode: TemplateMode, identifier: string | undefined): Promise<Json> {
  const variant = VARIANTS[templateMode];
  const raw = await loadTemplate(templateMode);
  const problem = templateProblem(raw);
  if (problem) throw new Error(`[template] unusable template for mode=${templateMode}: ${problem}`);
  const config = raw as TemplateObject;
  config.log.level = (await getStoredStageVersion()) === "dev" ? "debug" : "info";
  console.log(variant.consoleLine);
  const subscription = identifier ? await getSubscriptionConfig(identifier) : undefined;
  const cachePath = paths.join(await paths.appConfigDir(), variant.cacheFile);
  if (variant.customRules) await mergeCustomRules(config);
  let bypassRouter = false;
  if (variant.tun) {
    bypassRouter = await getEnableBypassRouter();
    await adjustTun(config, bypassRouter, await getProxyPort());
  }
  const secret = await getClashApiSecret();
  config.experimental.clash_api = { external_controller: CONTROL_API_ADDRESS, secret };
  config.experimental.cache_file = { enabled: true, store_fakeip: true, store_dns: true, path: cachePath };
  const lan = await getAllowLan();
  if (!variant.tun) bypassRouter = await getEnableBypassRouter();
  const mixed = findInbound(config.inbounds, "mixed");
  if (mixed) {
    mixed.listen = lan || bypassRouter ? "0.0.0.0" : "127.0.0.1";
    mixed.listen_port = await getProxyPort();
  }
  await rewriteDns(config);
  addNodes(config, subscription);
  return config;
}

// Builds are chained: each writes only after the one started before it has
// finished, so the file ends up holding the last build started.
let chain: Promise<unknown> = Promise.resolve();

/** The file a large config.json is assembled in before it replaces the real one. */
export const CONFIG_PART_FILE = "config.json.part";
/**
 * Texts up to this many characters go in one call. A message to the backend
 * is capped (64 MiB of JSON, in which every quote of the text is escaped),
 * and the configuration of a 50 MB subscription is larger than that.
 */
export const configWriteLimits = { pieceChars: 8 * 1024 * 1024 };

/**
 * Replaces config.json with `text` atomically: in one write, or, for a text
 * above the message cap, assembled piece by piece in a file of its own that
 * is then renamed over config.json. Either way a reader finds the old file
 * or the new one, never a part.
 */
async function writeConfigText(text: string): Promise<void> {
  const piece = configWriteLimits.pieceChars;
  if (text.length <= piece) {
    await fs.writeTextFile(CONFIG_FILE, text, { baseDir: "AppConfig" });
    return;
  }
  for (let start = 0; start < text.length; ) {
    let end = Math.min(text.length, start + piece);
    // Never split a surrogate pair: each piece must be valid text on its own.
    const last = text.charCodeAt(end - 1);
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end -= 1;
    await fs.writeTextFile(CONFIG_PART_FILE, text.slice(start, end), { baseDir: "AppConfig", append: start > 0 });
    start = end;
  }
  await fs.rename(CONFIG_PART_FILE, CONFIG_FILE, { oldPathBaseDir: "AppConfig", newPathBaseDir: "AppConfig" });
}

/** Builds one variant and replaces "config.json" in one atomic write; answers the file's path. */
export function buildCoreConfig(templateMode: TemplateMode, identifier?: string): Promise<string> {
  const run = chain.then(async () => {
    const config = await buildConfigObject(templateMode, identifier);
    await writeConfigText(JSON.stringify(config));
    return paths.join(await paths.appConfigDir(), CONFIG_FILE);
  });
  chain = run.catch(() => undefined);
  return run;
}


/**
 * The build half of ServiceControl's syncConfig: the variant of the selected
 * subscription, proxy mode and rule mode, built and written. Answers the
 * path of "config.json"; fails with the build's error.
 */
export async function syncConfigBuild(): Promise<string> {
  const identifier = await getSelectedSubscription();
  const proxyMode = await getProxyMode();
  const templateMode = templateModeFor(proxyMode, await getStoredRuleMode());
  if (proxyMode !== "tun") console.log("使用普通模式");
  return buildCoreConfig(templateMode, identifier);
}
