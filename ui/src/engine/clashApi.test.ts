import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { resetSettingsStoreForTests } from "../settings/store";
import { installFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { installFakeStore, type FakeStore } from "../test/fakeStore";
import {
  controlRequest,
  LOG_STREAM_MESSAGES,
  nodeDelay,
  protocolMap,
  readLineStream,
  readNodeGroup,
  REQUEST_TIMEOUT_MS,
  selectNode,
} from "./clashApi";
import { fakeStreamFetch, installFakeHttp, pieceStream, type FakeReply, type RecordedRequest } from "../test/engineSupport";

let bridge: FakeBridge;
let store: FakeStore;

function setup(settings: Record<string, unknown>, route: (r: RecordedRequest) => FakeReply) {
  resetSettingsStoreForTests();
  bridge = installFakeBridge();
  store = installFakeStore(bridge, { "settings.json": settings });
  return installFakeHttp(bridge, route);
}

afterEach(() => {
  bridge.remove();
  vi.useRealTimers();
});

const group = { type: "Selector", now: "hk 1", all: ["hk 1", "jp/2", "auto", 7] };

describe("ordinary requests", () => {
  it("carry the JSON headers, the bearer secret and a proxy setting that bypasses every proxy", async () => {
    const requests = setup({ clash_api_secret_key: "0123456789abcdef01234567" }, () => ({ status: 200, body: group }));
    await readNodeGroup();
    expect(requests).toHaveLength(1);
    expect(requests[0]).toMatchObject({
      method: "GET",
      url: "http://127.0.0.1:9191/proxies/DoreRudover",
      headers: { accept: "application/json", "content-type": "application/json", authorization: "Bearer 0123456789abcdef01234567" },
      proxy: { all: { url: "http://127.0.0.1:1", noProxy: "127.0.0.1, ::1, localhost" } },
    });
  });

  it("create the secret when none is stored and reuse it", async () => {
    const requests = setup({}, () => ({ status: 200, body: group }));
    await readNodeGroup();
    await readNodeGroup();
    const secret = store.data().clash_api_secret_key as string;
    expect(secret).toMatch(/^[0-9a-f]{24}$/);
    expect(requests.map((r) => r.headers.authorization)).toEqual([`Bearer ${secret}`, `Bearer ${secret}`]);
  });

  it("give up after the time-out when the core accepts but never answers", async () => {
    vi.useFakeTimers();
    setup({ clash_api_secret_key: "s" }, () => ({ status: 200, hang: true }));
    const reply = controlRequest("/proxies");
    const outcome = reply.then(
      () => "answered",
      (e: unknown) => String(e),
    );
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1);
    expect(bridge.calls("plugin:http|fetch_cancel")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toContain("timed out");
    expect(bridge.calls("plugin:http|fetch_cancel")).toHaveLength(1);
  });
});

describe("readNodeGroup", () => {
  it("with the protocol setting off sends only the group read", async () => {
    const requests = setup({ clash_api_secret_key: "s" }, () => ({ status: 200, body: group }));
    expect(await readNodeGroup()).toEqual({ nodes: ["hk 1", "jp/2", "auto"], now: "hk 1", protocols: {}, showProtocol: false });
    expect(requests.map((r) => r.url)).toEqual(["http://127.0.0.1:9191/proxies/DoreRudover"]);
  });

  it("with the setting on also reads the full list and maps protocols", async () => {
    const proxies = { proxies: { "hk 1": { type: "Shadowsocks " }, "jp/2": { type: "VMess" }, auto: { type: "URLTest" } } };
    const requests = setup({ clash_api_secret_key: "s", show_node_protocol_key: true }, (r) =>
      r.url.endsWith("/proxies") ? { status: 200, body: proxies } : { status: 200, body: group },
    );
    expect(await readNodeGroup()).toMatchObject({ protocols: { "hk 1": "shadowsocks", "jp/2": "vmess" }, showProtocol: true });
    expect(requests).toHaveLength(2);
  });

  it("a refused secret gives an empty list; a reply that is not JSON fails", async () => {
    setup({ clash_api_secret_key: "s" }, () => ({ status: 401, body: { message: "Unauthorized" } }));
    expect(await readNodeGroup()).toMatchObject({ nodes: [], now: "" });
    bridge.remove();
    setup({ clash_api_secret_key: "s" }, () => ({ status: 502, body: "<html>" }));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await expect(readNodeGroup()).rejects.toThrow("not JSON");
    expect(error.mock.calls[0][0]).toBe("Failed to fetch node group:");
  });

  // Read every second: an unchanged reply gives the very same answer, so the
  // screen neither parses, compares node by node nor draws anything again.
  it("an unchanged reply gives the same answer; any change gives a new one", async () => {
    let reply: unknown = { now: "a", all: ["a", "b"] };
    let proxies: unknown = { proxies: { a: { type: "VMess" } } };
    setup({ clash_api_secret_key: "s" }, (r) => ({ status: 200, body: r.url.endsWith("/proxies") ? proxies : reply }));
    const first = await readNodeGroup();
    expect(await readNodeGroup()).toBe(first);
    reply = { now: "b", all: ["a", "b"] };
    const second = await readNodeGroup();
    expect(second).not.toBe(first);
    expect(second).toMatchObject({ now: "b", nodes: ["a", "b"] });
    store.data().show_node_protocol_key = true;
    const third = await readNodeGroup();
    expect(third).toMatchObject({ now: "b", protocols: { a: "vmess" }, showProtocol: true });
    expect(await readNodeGroup()).toBe(third);
    proxies = { proxies: { a: { type: "Trojan" } } };
    expect(await readNodeGroup()).toMatchObject({ protocols: { a: "trojan" } });
  });

  it("a failing full list is a warning and leaves the map empty", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    setup({ clash_api_secret_key: "s", show_node_protocol_key: true }, (r) =>
      r.url.endsWith("/proxies") ? { status: 500, body: {} } : { status: 200, body: group },
    );
    expect(await readNodeGroup()).toMatchObject({ nodes: ["hk 1", "jp/2", "auto"], protocols: {} });
    expect(warn.mock.calls[0][0]).toBe("Failed to fetch proxy protocol metadata:");
  });
});

describe("protocolMap", () => {
  const nodes = ["a", "b", "c", "d", "e", "f", "g"];
  it.each<[string, unknown, Record<string, string>]>([
    ["not an object", "x", {}],
    ["proxies not an object", { proxies: [] }, {}],
    [
      "groups, built-ins, blanks and non-texts have no entry",
      {
        proxies: {
          a: { type: " Trojan " },
          b: { type: "SELECTOR" },
          c: { type: "Direct" },
          d: { type: "  " },
          e: { type: 5 },
          f: { type: "block" },
          unlisted: { type: "vless" },
        },
      },
      { a: "trojan" },
    ],
  ])("%s", (_name, reply, map) => {
    expect(protocolMap(reply, nodes)).toEqual(map);
  });
});

describe("nodeDelay and selectNode", () => {
  it("percent-encodes the node name and the probe address", async () => {
    const requests = setup({ clash_api_secret_key: "s" }, () => ({ status: 200, body: { delay: 42 } }));
    expect(await nodeDelay("hk 1/x")).toBe(42);
    expect(requests[0].url).toBe(
      "http://127.0.0.1:9191/proxies/hk%201%2Fx/delay?url=https%3A%2F%2Fprobe.varnox.invalid%2Fgenerate_204&timeout=5000",
    );
  });

  it.each<[string, FakeReply, string | number, string | null]>([
    ["a 503 gives - and a warning naming the node", { status: 503, body: { message: "x" } }, "-", "HTTP 503"],
    ["a reply without delay gives -", { status: 200, body: {} }, "-", null],
  ])("%s", async (_name, reply, value, warning) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    setup({ clash_api_secret_key: "s" }, () => reply);
    expect(await nodeDelay("n1")).toBe(value);
    if (warning) {
      expect(warn.mock.calls[0][0]).toBe("Failed to fetch proxy delay for n1:");
      expect(String(warn.mock.calls[0][1])).toContain(warning);
    }
  });

  it("sends nothing for an empty name", async () => {
    const requests = setup({ clash_api_secret_key: "s" }, () => ({ status: 200, body: {} }));
    expect(await nodeDelay("")).toBe("-");
    expect(requests).toHaveLength(0);
  });

  it("selects with a PUT of the name", async () => {
    const requests = setup({ clash_api_secret_key: "s" }, () => ({ status: 204 }));
    expect(await selectNode("jp/2")).toBe(true);
    expect(requests[0]).toMatchObject({ method: "PUT", url: "http://127.0.0.1:9191/proxies/DoreRudover", body: { text: '{"name":"jp/2"}' } });
  });
});

describe("readLineStream", () => {
  beforeEach(() => {
    resetSettingsStoreForTests();
    bridge = installFakeBridge();
    installFakeStore(bridge, { "settings.json": { clash_api_secret_key: "abc" } });
  });

  it("opens localhost with only the bearer header, bypassing the cache, and hands over lines across pieces", async () => {
    const { fetch, calls } = fakeStreamFetch(() => ({ body: pieceStream(['{"type":"info","pay', 'load":"a"}\n{"type"', ':"error","payload":"b"}\n']) }));
    const lines: string[][] = [];
    const outcome = await readLineStream("/logs", (l) => lines.push(l), new AbortController().signal, LOG_STREAM_MESSAGES, fetch);
    expect(outcome).toBe("ended");
    expect(calls[0].url).toBe("http://localhost:9191/logs");
    expect(calls[0].init.headers).toEqual({ Authorization: "Bearer abc" });
    // An endless body must not be copied for the cache as it arrives.
    expect(calls[0].init.cache).toBe("no-store");
    expect(lines).toEqual([['{"type":"info","payload":"a"}'], ['{"type":"error","payload":"b"}']]);
  });

  it.each<[string, () => { status?: number; body: ReadableStream<Uint8Array> | null }, string, string]>([
    ["a refused open", () => ({ status: 401, body: null }), "failed", "Fetch failed:"],
    ["a failure while reading", () => ({ body: pieceStream(["{}\n"], new TypeError("network")) }), "failed", "Stream reading failed:"],
  ])("%s is reported and ends the stream", async (_name, respond, outcome, message) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { fetch } = fakeStreamFetch(respond);
    expect(await readLineStream("/logs", () => {}, new AbortController().signal, LOG_STREAM_MESSAGES, fetch)).toBe(outcome);
    expect(error.mock.calls[0][0]).toBe(message);
  });

  it("an abort cancels the reader silently", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    let cancelled = false;
    const body = new ReadableStream<Uint8Array>({
      pull: () => new Promise(() => {}),
      cancel: () => {
        cancelled = true;
      },
    });
    const { fetch } = fakeStreamFetch(() => ({ body }));
    const controller = new AbortController();
    const reading = readLineStream("/traffic", () => {}, controller.signal, LOG_STREAM_MESSAGES, fetch);
    await settle(20);
    controller.abort();
    expect(await reading).toBe("aborted");
    expect(cancelled).toBe(true);
    expect(error).not.toHaveBeenCalled();
  });
});
