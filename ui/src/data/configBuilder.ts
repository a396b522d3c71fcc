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
import { isIpAddress } from "../utils/valueForms";
import { mergeCustomRules } from "./customRules";
import { CONFIG_FILE, templateModeFor, type TemplateMode } from "./modes";
import { selectNodes, SUBSCRIPTION_CONFIG_MISSING } from "./nodes";
import { measureBeforeFirstDownload } from "./nodeMeasure";
import { newTextKey, offThread, textFromWorker } from "./offThread";
import { openSubscriptionConfig, releaseSubscriptionConfig } from "./subscriptions";
import { loadTemplate } from "./templateCache";
import { templateProblem, type TemplateObject } from "./templateValidation";

export { SUBSCRIPTION_CONFIG_MISSING };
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
      // The core refuses to start with a resolver that is no IP address.
      const address = await getDirectDns(isIpAddress);
      console.log("当前使用直连 DNS 地址：", address);
      entry.type = "udp";
      entry.server = address.trim();
      entry.server_port = 53;
      console.log("启用 UDP DNS 模式, 服务器地址：", entry.server);
    }
  }
}

/**
 * The subscription's nodes that may reach the core, in order (selectNodes),
 * with a console warning for each one refused.
 */
export function keptNodes(outbounds: unknown[]): Json[] {
  return selectNodes(outbounds, (line) => console.warn(line));
}

// Refusal warnings are written a batch at a time, the page getting a turn
// between batches: a subscription may hold thousands of duplicates.
const WARNINGS_PER_TURN = 500;

async function writeWarnings(warnings: string[]): Promise<void> {
  for (let i = 0; i < warnings.length; i++) {
    if (i > 0 && i % WARNINGS_PER_TURN === 0) await new Promise((resolve) => setTimeout(resolve, 0));
    console.warn(warnings[i]);
  }
}

/**
 * The text of config.json, left with the data worker in `count` pieces under
 * `key`: the text of the whole write call when `prepared`, else the bare text.
 */
interface BuiltText {
  key: number;
  count: number;
  prepared: boolean;
}

/**
 * Builds one variant: the text of config.json, in pieces of valid text of at
 * most configWriteLimits.pieceChars; nothing is written. The nodes are
 * parsed, filtered and serialised by the data worker.
 */
async function buildConfigText(templateMode: TemplateMode, identifier: string | undefined): Promise<BuiltText> {
  const variant = VARIANTS[templateMode];
  const raw = await loadTemplate(templateMode);
  const problem = templateProblem(raw);
  if (problem) throw new Error(`[template] unusable template for mode=${templateMode}: ${problem}`);
  const config = raw as TemplateObject;
  config.log.level = (await getStoredStageVersion()) === "dev" ? "debug" : "info";
  console.log(variant.consoleLine);
  const subscription = identifier ? await openSubscriptionConfig(identifier) : undefined;
  try {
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
    const key = newTextKey();
    const write = {
      call: fs.writeTextFileCall(CONFIG_FILE, { baseDir: "AppConfig" }),
      callBytes: configWriteLimits.callBytes,
      pieceChars: configWriteLimits.pieceChars,
    };
    const spliced = await offThread("spliceNodes", subscription, config, write, key);
    if (spliced.missing) throw new Error(SUBSCRIPTION_CONFIG_MISSING);
    await writeWarnings(spliced.warnings);
    return { key, count: spliced.count, prepared: spliced.prepared };
  } finally {
    if (subscription !== undefined) releaseSubscriptionConfig(subscription);
  }
}

// Builds are chained: each writes only after the one started before it has
// finished, so the file ends up holding the last build started.
let chain: Promise<unknown> = Promise.resolve();

/** The file a large config.json is assembled in before it replaces the real one. */
export const CONFIG_PART_FILE = "config.json.part";
/**
 * A configuration whose write call is at most `callBytes` of UTF-8 (the
 * backend's cap on a call, 64 MiB of JSON in which every quote of the text
 * is escaped) is written by one call, sent in pieces of `pieceChars`. The
 * configuration of a 50 MB subscription is larger than that.
 */
export const configWriteLimits = { pieceChars: 256 * 1024, callBytes: 64 * 1024 * 1024 };

/**
 * Replaces config.json with the built text atomically: in one write call,
 * or, for a text above the cap on a call, assembled piece by piece in a file
 * of its own that is then renamed over config.json. Either way a reader
 * finds the old file or the new one, never a part.
 */
async function writeConfigText({ key, count, prepared }: BuiltText): Promise<void> {
  const pieces = textFromWorker(key, count);
  if (prepared) {
    await fs.writeTextFilePrepared(pieces);
    return;
  }
  let first = true;
  for await (const text of pieces) {
    await fs.writeTextFile(CONFIG_PART_FILE, text, { baseDir: "AppConfig", append: !first });
    first = false;
  }
  await fs.rename(CONFIG_PART_FILE, CONFIG_FILE, { oldPathBaseDir: "AppConfig", newPathBaseDir: "AppConfig" });
}

/**
 * Builds one variant and replaces "config.json" in one atomic write; answers
 * the file's path. When the variant's rule sets are not cached yet, the nodes
 * are measured first (measureBeforeFirstDownload).
 */
export function buildCoreConfig(templateMode: TemplateMode, identifier?: string): Promise<string> {
  const run = chain.then(async () => {
    await writeConfigText(await buildConfigText(templateMode, identifier));
    await measureBeforeFirstDownload(VARIANTS[templateMode].cacheFile);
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
