// Measuring the nodes before a start whose rule sets are not cached yet.
//
// The templates download their rule sets through the node group, whose
// latency group dials its first node until its own first measurement has
// finished, and the core gives up when the first download of a rule set
// fails: a provider whose first node is down would keep a fresh install from
// ever connecting. So when the mode's rule-set cache is missing, a short run
// of the core measures the nodes first (the backend's measure_nodes, on a
// configuration of the nodes alone: no listener, no remote rule set), and
// the nodes that answered, fastest first, head the latency group for this
// start. The node group, which the user picks from, keeps the provider's
// order. With the cache present nothing is measured: a normal connect costs
// nothing more. The core creates its cache file before it downloads, so a
// start that failed on a download leaves one behind: such a failure, seen in
// the core's last output, makes the next build measure all the same.
import { measureNodes } from "../backend/commands";
import { fs, path as paths } from "../platform";
import { CONFIG_FILE } from "./modes";

type Json = Record<string, unknown>;

/** The configuration the measuring run reads, beside config.json. */
export const MEASURE_FILE = "measure-nodes.json";
/** How long a measuring run may take at most; it ends sooner once every node has reported. */
export const MEASURE_TIMEOUT_MS = 4000;
/** The text key of the cause shown when a start failed on its first download and no node had answered. */
export const NO_NODE_ANSWERED = "rule_sets_no_node_answered";

/** The core's words when the first download of a rule set failed at its start. */
export const INITIAL_RULE_SET_FAILURE = "initial rule-set";

let measureNext = false;
let noneAnswered = false;

/**
 * Notes the core's output of a failed start: a failed first download makes
 * the next build measure. Answers the plain cause to show beneath the failure
 * text when the last measurement found no node answering, else null.
 */
export function noteFailedStart(output: string): string | null {
  if (!output.includes(INITIAL_RULE_SET_FAILURE)) return null;
  measureNext = true;
  return noneAnswered ? NO_NODE_ANSWERED : null;
}

export function resetNodeMeasureForTests(): void {
  measureNext = false;
  noneAnswered = false;
}

function isRecord(value: unknown): value is Json {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function tagOf(value: unknown): string | undefined {
  return isRecord(value) && typeof value.tag === "string" ? value.tag : undefined;
}

/**
 * Whether the core downloads a remote rule set through the node group (or
 * its latency group) at its start: a rule set's own download detour, else its
 * HTTP client's, else the route's default client's.
 */
export function downloadsThroughNodes(config: Json): boolean {
  const outbounds = Array.isArray(config.outbounds) ? config.outbounds : [];
  const groups = new Set([tagOf(outbounds[1]), tagOf(outbounds[2])].filter((tag): tag is string => tag !== undefined));
  const route = isRecord(config.route) ? config.route : {};
  const clients = new Map<string, unknown>();
  if (Array.isArray(config.http_clients)) for (const client of config.http_clients) if (tagOf(client)) clients.set(tagOf(client)!, client);
  const detourOfClient = (name: unknown) => {
    const client = typeof name === "string" ? clients.get(name) : undefined;
    return isRecord(client) ? client.detour : undefined;
  };
  const sets = Array.isArray(route.rule_set) ? route.rule_set : [];
  return sets.some((set) => {
    if (!isRecord(set) || set.type !== "remote") return false;
    const detour = set.download_detour ?? detourOfClient(set.http_client) ?? detourOfClient(route.default_http_client);
    return typeof detour === "string" && groups.has(detour);
  });
}

/** The nodes of the latency group (position 2), in its order. */
export function latencyGroupNodes(config: Json): string[] {
  const outbounds = Array.isArray(config.outbounds) ? config.outbounds : [];
  const group = outbounds[2];
  if (!isRecord(group) || !Array.isArray(group.outbounds)) return [];
  return [...new Set(group.outbounds.filter((tag): tag is string => typeof tag === "string"))];
}

/**
 * The measuring run's configuration: every outbound but the two groups, one
 * latency group over the nodes (the template's probe page), the direct
 * resolver, and nothing that listens or downloads.
 */
export function measuringConfig(config: Json, nodes: string[]): Json {
  const outbounds = Array.isArray(config.outbounds) ? config.outbounds : [];
  const kept = outbounds.filter((outbound, index) => index !== 1 && index !== 2 && tagOf(outbound) !== undefined);
  const taken = new Set(kept.map(tagOf));
  let tag = "measure";
  for (let n = 1; taken.has(tag); n++) tag = `measure-${n}`;
  const latency = isRecord(outbounds[2]) ? outbounds[2] : {};
  const group: Json = { tag, type: "urltest", outbounds: nodes };
  if (typeof latency.url === "string") group.url = latency.url;
  const dns = isRecord(config.dns) ? config.dns : {};
  const system = Array.isArray(dns.servers) ? dns.servers.find((server) => tagOf(server) === "system") : undefined;
  const route: Json = { final: tagOf(kept[0]) ?? tag };
  // While a TUN core runs, the measuring run's own connections would enter
  // its tunnel: they leave by the physical interface, as the core's own do.
  const built = isRecord(config.route) ? config.route : {};
  for (const key of ["auto_detect_interface", "default_interface", "default_mark"]) if (built[key] !== undefined) route[key] = built[key];
  const measuring: Json = {
    log: { level: "debug" },
    outbounds: [...kept, group],
    route,
  };
  // WireGuard nodes are endpoints, which the group names like outbounds.
  if (Array.isArray(config.endpoints) && config.endpoints.length > 0) measuring.endpoints = config.endpoints;
  if (system) {
    measuring.dns = { servers: [system], final: "system" };
    route.default_domain_resolver = "system";
  }
  return measuring;
}

/** The latency group with the nodes that answered (fastest first) at its head, the others after them in their order. */
export function answeredFirst(nodes: string[], answered: string[]): string[] {
  const known = new Set(nodes);
  const head = [...new Set(answered.filter((tag) => known.has(tag)))];
  const first = new Set(head);
  return [...head, ...nodes.filter((tag) => !first.has(tag))];
}

/**
 * Before a start on a missing rule-set cache (or after a start that failed
 * on its first download, noteFailedStart): measures the nodes of the
 * config.json just written and rewrites it with those that answered at the
 * head of the latency group. When none did, or the measurement cannot be
 * made, the file stays as built: a measurement never stops a start that might
 * have worked without it (a node may fail the probe page and still carry the
 * downloads), and a start that then fails on its first download says why.
 */
export async function measureBeforeFirstDownload(cacheFile: string): Promise<void> {
  let answered: { tag: string; delay: number }[];
  let config: Json;
  let nodes: string[];
  try {
    if (!measureNext && (await fs.exists(cacheFile, { baseDir: "AppConfig" }))) return;
    measureNext = false;
    config = JSON.parse(await fs.readTextFile(CONFIG_FILE, { baseDir: "AppConfig" })) as Json;
    nodes = latencyGroupNodes(config);
    if (!downloadsThroughNodes(config) || nodes.length === 0) return;
    await fs.writeTextFile(MEASURE_FILE, JSON.stringify(measuringConfig(config, nodes)), { baseDir: "AppConfig" });
    try {
      answered = await measureNodes(paths.join(await paths.appConfigDir(), MEASURE_FILE), nodes, MEASURE_TIMEOUT_MS);
    } finally {
      await fs.remove(MEASURE_FILE, { baseDir: "AppConfig" }).catch(() => undefined);
    }
  } catch (error) {
    console.warn("[measure] the nodes could not be measured; starting with the subscription's order:", error);
    return;
  }
  console.log("[measure] nodes that answered:", answered.map(({ tag, delay }) => `${tag} ${delay}ms`).join(", "));
  noneAnswered = answered.length === 0;
  if (noneAnswered) return;
  (config.outbounds as Json[])[2].outbounds = answeredFirst(nodes, answered.map(({ tag }) => tag));
  await fs.writeTextFile(CONFIG_FILE, JSON.stringify(config), { baseDir: "AppConfig" });
}
