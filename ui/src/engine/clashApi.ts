// The interface's only way to the running core's control API (127.0.0.1:9191,
// bearer secret). Ordinary requests go through the backend's HTTP service,
// which bypasses every proxy (the desktop proxy may point at this very core)
// and gives up after REQUEST_TIMEOUT_MS, so a core that accepts but never
// answers cannot freeze a screen. The /logs and /traffic streams use the
// webview's own fetch, which reads a chunked body piece by piece; they have
// no time-out, as they are meant to stay open.
import { getConfig, http } from "../platform";
import { getClashApiSecret, getShowNodeProtocol } from "../settings";
import { LineDecoder } from "./streamDecoding";

export const CONTROL_API_PORT = 9191;
export const CONTROL_API_BASE = `http://127.0.0.1:${CONTROL_API_PORT}`;
export const STREAM_BASE = `http://localhost:${CONTROL_API_PORT}`;
export const NODE_GROUP = "DoreRudover";
export const REQUEST_TIMEOUT_MS = 10_000;
/** Asks the core to give up on a node after this long. */
export const DELAY_PROBE_TIMEOUT_MS = 5000;
export const DELAY_TEST_URL_KEY = "delay_test_url";
// Only for a page without the backend's endpoint table (unit tests): a name
// that never resolves.
const FALLBACK_DELAY_TEST_URL = "https://probe.varnox.invalid/generate_204";

const NO_PROXY = { all: { url: "http://127.0.0.1:1", noProxy: "127.0.0.1, ::1, localhost" } };

// Outbound types that are groups or built-ins rather than protocols.
const NOT_PROTOCOLS = new Set(["selector", "urltest", "fallback", "loadbalance", "relay", "direct", "reject", "block"]);

/** The public "/generate_204" page the delay test asks the core to fetch. */
export function delayTestUrl(): string {
  const table = getConfig()?.endpoints;
  const value = table && typeof table === "object" ? (table as Record<string, unknown>)[DELAY_TEST_URL_KEY] : undefined;
  return typeof value === "string" && value !== "" ? value : FALLBACK_DELAY_TEST_URL;
}

export interface RequestOptions {
  method?: string;
  body?: string;
  headers?: Record<string, string>;
  timeoutMs?: number;
  /** false: leave the body unparsed (`body` null), for a caller that first compares the text. */
  parse?: boolean;
}

/** One ordinary request; resolves with the status and the parsed JSON body (null when it has none or is not JSON). */
export async function controlRequest(path: string, options: RequestOptions = {}): Promise<{ status: number; ok: boolean; body: unknown; text: string }> {
  const secret = await getClashApiSecret();
  const headers: Record<string, string> = {
    Accept: "application/json",
    "Content-Type": "application/json",
    Authorization: `Bearer ${secret}`,
    ...options.headers,
  };
  const controller = new AbortController();
  const timeoutMs = options.timeoutMs ?? REQUEST_TIMEOUT_MS;
  const timer = setTimeout(() => controller.abort(new Error(`request timed out after ${timeoutMs} ms`)), timeoutMs);
  try {
    const response = await http.fetch(`${CONTROL_API_BASE}${path}`, {
      method: options.method ?? "GET",
      headers,
      body: options.body ?? null,
      proxy: NO_PROXY,
      signal: controller.signal,
    });
    const text = await response.text();
    let body: unknown = null;
    if (text !== "" && options.parse !== false) {
      try {
        body = JSON.parse(text);
      } catch {
        body = null;
      }
    }
    return { status: response.status, ok: response.ok, body, text };
  } finally {
    clearTimeout(timer);
  }
}

export interface NodeGroup {
  nodes: string[];
  now: string;
  protocols: Record<string, string>;
  showProtocol: boolean;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/** The protocol of each node of the group, from the full proxy list; groups and built-ins have none. */
export function protocolMap(reply: unknown, nodes: readonly string[]): Record<string, string> {
  const map: Record<string, string> = {};
  if (!isRecord(reply) || !isRecord(reply.proxies)) return map;
  const proxies = reply.proxies;
  for (const name of nodes) {
    const proxy = Object.prototype.hasOwnProperty.call(proxies, name) ? proxies[name] : undefined;
    if (!isRecord(proxy) || typeof proxy.type !== "string") continue;
    const type = proxy.type.trim().toLowerCase();
    if (type === "" || NOT_PROTOCOLS.has(type)) continue;
    map[name] = type;
  }
  return map;
}

/** The node names and the selected one from the selector's reply. */
export function nodeGroupOf(reply: unknown): { nodes: string[]; now: string } {
  if (!isRecord(reply)) return { nodes: [], now: "" };
  const nodes = Array.isArray(reply.all) ? reply.all.filter((n): n is string => typeof n === "string") : [];
  const now = typeof reply.now === "string" ? reply.now : "";
  return { nodes, now };
}

/** The full proxy list's text, or null when it cannot be read (reported). */
async function readProxyListText(): Promise<string | null> {
  try {
    const reply = await controlRequest("/proxies", { parse: false });
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    return reply.text;
  } catch (error) {
    console.warn("Failed to fetch proxy protocol metadata:", error);
    return null;
  }
}

function parsedOrNull(text: string | null): unknown {
  if (text === null || text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The group is read every second while the core runs, and its reply grows
// with the subscription. While the replies stay the same text, the last
// answer is given again, the same object: nothing is parsed, compared node by
// node or drawn again, so an idle window costs the same for 10 nodes as for
// 10,000.
let lastRead: { groupText: string; listText: string | null; showProtocol: boolean; group: NodeGroup } | null = null;

/** The node group, and the protocols of its nodes while that setting is on. */
export async function readNodeGroup(): Promise<NodeGroup> {
  const showProtocol = await getShowNodeProtocol();
  const [reply, listText] = await Promise.all([
    controlRequest(`/proxies/${encodeURIComponent(NODE_GROUP)}`, { parse: false }),
    showProtocol ? readProxyListText() : Promise.resolve(null),
  ]).catch((error: unknown) => {
    console.error("Failed to fetch node group:", error);
    throw error;
  });
  const last = lastRead;
  if (last && last.groupText === reply.text && last.listText === listText && last.showProtocol === showProtocol) return last.group;
  const body = parsedOrNull(reply.text);
  if (body === null) {
    const error = new Error(`the node group reply is not JSON (HTTP ${reply.status})`);
    console.error("Failed to fetch node group:", error);
    throw error;
  }
  const { nodes, now } = nodeGroupOf(body);
  const group = { nodes, now, protocols: showProtocol ? protocolMap(parsedOrNull(listText), nodes) : {}, showProtocol };
  lastRead = { groupText: reply.text, listText, showProtocol, group };
  return group;
}

/** Selects a node; false when the request failed (reported). The reply's status is not examined. */
export async function selectNode(name: string): Promise<boolean> {
  try {
    await controlRequest(`/proxies/${encodeURIComponent(NODE_GROUP)}`, { method: "PUT", body: JSON.stringify({ name }) });
    return true;
  } catch (error) {
    console.error("Error changing node:", error);
    return false;
  }
}

export type Delay = number | "-";

/** A node's latency in milliseconds, or "-" when unknown (failures reported). */
export async function nodeDelay(name: string): Promise<Delay> {
  if (name === "") return "-";
  const query = `url=${encodeURIComponent(delayTestUrl())}&timeout=${DELAY_PROBE_TIMEOUT_MS}`;
  try {
    const reply = await controlRequest(`/proxies/${encodeURIComponent(name)}/delay?${query}`);
    if (!reply.ok) throw new Error(`HTTP ${reply.status}`);
    const delay = isRecord(reply.body) ? reply.body.delay : undefined;
    return typeof delay === "number" ? delay : "-";
  } catch (error) {
    console.warn(`Failed to fetch proxy delay for ${name}:`, error);
    return "-";
  }
}

// ---- streams ----

export type StreamFetch = (input: string, init: RequestInit) => Promise<Response>;

export interface StreamMessages {
  /** Console text when the stream cannot be opened. */
  openFailed: string;
  /** Console text when reading fails midway. */
  readFailed: string;
}

export const LOG_STREAM_MESSAGES: StreamMessages = { openFailed: "Fetch failed:", readFailed: "Stream reading failed:" };
export const TRAFFIC_STREAM_MESSAGES: StreamMessages = {
  openFailed: "Network speed stream setup failed:",
  readFailed: "Network speed stream reading failed:",
};

function isAbort(error: unknown, signal: AbortSignal): boolean {
  return signal.aborted || (error instanceof DOMException && error.name === "AbortError");
}

/**
 * Opens one stream and hands each complete line (in order, per piece) to
 * `onLines` until the body ends, reading fails or `signal` aborts. Failures
 * are reported on the console and end the stream; an abort is silent.
 * Resolves with how it ended.
 */
export async function readLineStream(
  path: string,
  onLines: (lines: string[]) => void,
  signal: AbortSignal,
  messages: StreamMessages,
  streamFetch: StreamFetch = (input, init) => window.fetch(input, init),
): Promise<"ended" | "failed" | "aborted"> {
  let reader: ReadableStreamDefaultReader<Uint8Array>;
  try {
    const secret = await getClashApiSecret();
    // "no-store": the webview's network process otherwise keeps a copy of the
    // body for its disk cache as it arrives (up to an eighth of the cache's
    // capacity, which is sized from the free disk space), and these bodies
    // last as long as the core runs.
    const response = await streamFetch(`${STREAM_BASE}${path}`, { headers: { Authorization: `Bearer ${secret}` }, cache: "no-store", signal });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    if (!response.body) throw new Error("the response has no body");
    reader = response.body.getReader();
  } catch (error) {
    if (isAbort(error, signal)) return "aborted";
    console.error(messages.openFailed, error);
    return "failed";
  }
  const stop = () => void reader.cancel().catch(() => {});
  signal.addEventListener("abort", stop, { once: true });
  const decoder = new LineDecoder();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (signal.aborted) return "aborted";
      if (done) {
        const rest = decoder.end();
        if (rest.length > 0) onLines(rest);
        return "ended";
      }
      const lines = decoder.push(value);
      if (lines.length > 0) onLines(lines);
    }
  } catch (error) {
    if (isAbort(error, signal)) return "aborted";
    console.error(messages.readFailed, error);
    return "failed";
  } finally {
    signal.removeEventListener("abort", stop);
  }
}
