import { afterEach, describe, expect, it } from "vitest";
import { fetch } from "./http";
import { bytesToBase64 } from "./bytes";
import { installFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { fetchHandler } from "../test/fakeHttpBatch";

afterEach(() => {
  delete window.webkit;
});

interface FakeResponse {
  status?: number;
  statusText?: string;
  url?: string;
  headers?: [string, string][];
  chunks?: Uint8Array[];
  /** The body that comes with the head, whole when `done`. */
  withHead?: { bytes: Uint8Array; done: boolean };
}

// A backend that answers the keyed fetch with the head, and serves the body
// pieces one per fetch_read_body, then done.
function httpBackend(response: FakeResponse): FakeBridge {
  const chunks = [...(response.chunks ?? [])];
  const head = () => ({
    ok: {
      status: response.status ?? 200,
      statusText: response.statusText ?? "OK",
      url: response.url ?? "",
      headers: response.headers ?? [],
      rid: 12,
      ...(response.withHead ? { body: { data: bytesToBase64(response.withHead.bytes), done: response.withHead.done } } : {}),
    },
  });
  const bridge = installFakeBridge({
    "plugin:http|fetch_send": () => ({ err: "not used: the keyed fetch sends at once" }),
    "plugin:http|fetch_read_body": () => {
      const next = chunks.shift();
      return { ok: next ? { data: bytesToBase64(next), done: false } : { data: "", done: true } };
    },
    "plugin:http|fetch_cancel": () => ({ ok: null }),
    "plugin:http|fetch_cancel_body": () => ({ ok: null }),
  });
  bridge.on("plugin:http|fetch", fetchHandler(bridge, head));
  return bridge;
}

const utf8 = (text: string) => new TextEncoder().encode(text);

describe("request", () => {
  it("describes the request to the backend", async () => {
    const bridge = httpBackend({});
    await fetch("http://127.0.0.1:9191/proxies/DoreRudover", {
      method: "put",
      headers: { Authorization: "Bearer s3cret", "Content-Type": "application/json" },
      body: JSON.stringify({ name: "node a" }),
      proxy: { all: { url: "http://127.0.0.1:1", noProxy: "127.0.0.1, ::1, localhost" } },
      connectTimeout: 3000,
    });
    expect(bridge.calls("plugin:http|fetch")).toEqual([
      {
        cancelKey: expect.any(Number),
        clientConfig: {
          method: "PUT",
          url: "http://127.0.0.1:9191/proxies/DoreRudover",
          headers: [
            ["authorization", "Bearer s3cret"],
            ["content-type", "application/json"],
          ],
          body: { text: '{"name":"node a"}' },
          connectTimeout: 3000,
          proxy: { all: { url: "http://127.0.0.1:1", noProxy: "127.0.0.1, ::1, localhost" } },
        },
      },
    ]);
    // One call per request: the fetch itself sends it.
    expect(bridge.calls("plugin:http|fetch_send")).toEqual([]);
  });

  it("sends the requests of one turn in one call, each with its own cancel key, and answers each from the channel", async () => {
    const bridge = httpBackend({ withHead: { bytes: utf8("{}"), done: true } });
    const urls = ["a", "b", "c"].map((n) => `http://127.0.0.1:9191/proxies/${n}/delay`);
    const responses = await Promise.all(urls.map((url) => fetch(url)));
    expect(await Promise.all(responses.map((r) => r.text()))).toEqual(["{}", "{}", "{}"]);
    const calls = bridge.calls("plugin:http|fetch");
    expect(calls).toHaveLength(1);
    const requests = JSON.parse(calls[0].requests as string) as { clientConfig: { url: string }; cancelKey: number }[];
    expect(requests.map((r) => r.clientConfig.url)).toEqual(urls);
    expect(new Set(requests.map((r) => r.cancelKey)).size).toBe(3);
    expect(requests.every((r) => Number.isSafeInteger(r.cancelKey) && r.cancelKey > 0)).toBe(true);
    expect(typeof calls[0].channel).toBe("number");
  });

  it("a batch answer's failure rejects only its own request", async () => {
    const bridge = httpBackend({});
    bridge.on(
      "plugin:http|fetch",
      fetchHandler(bridge, (args) =>
        String((args.clientConfig as { url: string }).url).endsWith("/bad") ? { err: "error sending request: refused" } : { ok: { status: 204, statusText: "", url: "", headers: [], rid: 1, body: { data: "", done: true } } },
      ),
    );
    const [good, bad] = await Promise.allSettled([fetch("http://127.0.0.1:9191/good"), fetch("http://127.0.0.1:9191/bad")]);
    expect(good).toMatchObject({ status: "fulfilled", value: { status: 204 } });
    expect(bad).toMatchObject({ status: "rejected", reason: { message: "error sending request: refused" } });
  });

  it("a batch the backend refuses rejects every request in it", async () => {
    const bridge = httpBackend({});
    bridge.on("plugin:http|fetch", () => ({ err: "plugin:http|fetch not allowed" }));
    const results = await Promise.allSettled([fetch("http://127.0.0.1:9191/a"), fetch("http://127.0.0.1:9191/b")]);
    expect(results.map((r) => r.status)).toEqual(["rejected", "rejected"]);
  });

  it("a request aborted before its turn ends is never sent", async () => {
    const bridge = httpBackend({});
    const controller = new AbortController();
    const aborted = fetch("http://127.0.0.1:9191/a", { signal: controller.signal });
    const kept = fetch("http://127.0.0.1:9191/b");
    controller.abort();
    await expect(aborted).rejects.toMatchObject({ name: "AbortError" });
    await kept;
    const sent = bridge.calls("plugin:http|fetch");
    expect(sent).toHaveLength(1);
    expect((sent[0].clientConfig as { url: string }).url).toBe("http://127.0.0.1:9191/b");
    expect(bridge.calls("plugin:http|fetch_cancel")).toEqual([]);
  });

  it.each([
    ["bytes", new Uint8Array([0, 255, 10]), { base64: "AP8K" }],
    ["no body", undefined, null],
    ["form parameters", new URLSearchParams({ a: "1 2" }), { text: "a=1+2" }],
  ])("encodes a body of %s", async (_name, body, expected) => {
    const bridge = httpBackend({});
    await fetch("https://example.test/", { method: "POST", body });
    expect(bridge.calls("plugin:http|fetch")[0].clientConfig).toMatchObject({ body: expected });
  });
});

describe("response", () => {
  it("exposes status, headers and the final URL", async () => {
    httpBackend({
      status: 503,
      statusText: "Service Unavailable",
      url: "https://example.test/after",
      headers: [
        ["Subscription-Userinfo", "upload=1; download=2"],
        ["x-a", "1"],
        ["x-a", "2"],
      ],
    });
    const res = await fetch("https://example.test/before");
    expect(res.ok).toBe(false);
    expect(res.status).toBe(503);
    expect(res.statusText).toBe("Service Unavailable");
    expect(res.url).toBe("https://example.test/after");
    expect(res.redirected).toBe(true);
    expect(res.headers.get("subscription-userinfo")).toBe("upload=1; download=2");
    expect(res.headers.get("x-a")).toBe("1, 2");
  });

  it("streams body pieces in order, skipping empty ones", async () => {
    const bridge = httpBackend({ chunks: [utf8('{"up":1}'), new Uint8Array(0), utf8('{"up":2}')] });
    const res = await fetch("http://localhost:9191/traffic");
    const reader = res.body.getReader();
    const decoder = new TextDecoder();
    const pieces: string[] = [];
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pieces.push(decoder.decode(value));
    }
    expect(pieces).toEqual(['{"up":1}', '{"up":2}']);
    expect(bridge.calls("plugin:http|fetch_read_body").every((a) => a.rid === 12)).toBe(true);
  });

  it("text() joins pieces before decoding, so a character split across pieces survives", async () => {
    const bytes = utf8("节点 ✓");
    httpBackend({ chunks: [bytes.slice(0, 2), bytes.slice(2, 5), bytes.slice(5)] });
    const res = await fetch("https://example.test/");
    expect(await res.text()).toBe("节点 ✓");
    expect(res.bodyUsed).toBe(true);
    await expect(res.text()).rejects.toThrow(/already used/);
  });

  it("json() parses the whole body", async () => {
    httpBackend({ chunks: [utf8('{"all":["a",'), utf8('"b"],"now":"a"}')] });
    const res = await fetch("https://example.test/");
    expect(await res.json()).toEqual({ all: ["a", "b"], now: "a" });
  });

  it.each<[string, "text" | "stream"]>([
    ["text()", "text"],
    ["the body stream", "stream"],
  ])("a body that came whole with the head is read through %s without asking the backend", async (_name, how) => {
    const bridge = httpBackend({ withHead: { bytes: utf8('{"delay":182}'), done: true }, chunks: [utf8("never read")] });
    const controller = new AbortController();
    const res = await fetch("http://127.0.0.1:9191/proxies/a/delay", { signal: controller.signal });
    let text = "";
    if (how === "text") {
      text = await res.text();
    } else {
      const reader = res.body.getReader();
      for (let r = await reader.read(); !r.done; r = await reader.read()) text += new TextDecoder().decode(r.value);
    }
    expect(text).toBe('{"delay":182}');
    // The backend released the body with the head: nothing to read or to cancel.
    controller.abort();
    expect(bridge.calls("plugin:http|fetch_read_body")).toEqual([]);
    expect(bridge.calls("plugin:http|fetch_cancel_body")).toEqual([]);
  });

  it("the part of a body that came with the head is its first piece", async () => {
    const bridge = httpBackend({ withHead: { bytes: utf8("line 1\n"), done: false }, chunks: [utf8("line 2\n")] });
    const res = await fetch("http://localhost:9191/logs");
    expect(await res.text()).toBe("line 1\nline 2\n");
    expect(bridge.calls("plugin:http|fetch_read_body").length).toBeGreaterThan(0);
  });

  it("cancelling the reader releases the body on the backend", async () => {
    const bridge = httpBackend({ chunks: [utf8("a"), utf8("b")] });
    const res = await fetch("http://localhost:9191/logs");
    const reader = res.body.getReader();
    await reader.read();
    await reader.cancel();
    expect(bridge.calls("plugin:http|fetch_cancel_body")).toEqual([{ rid: 12 }]);
  });
});

describe("failures", () => {
  it("rejects with an Error carrying the backend's text", async () => {
    const bridge = httpBackend({});
    bridge.on("plugin:http|fetch", () => ({ err: "error sending request: connection refused" }));
    const error = await fetch("http://127.0.0.1:9191/proxies").catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).message).toBe("error sending request: connection refused");
  });

  it("an already aborted signal sends nothing", async () => {
    const bridge = httpBackend({});
    const controller = new AbortController();
    controller.abort();
    await expect(fetch("https://example.test/", { signal: controller.signal })).rejects.toMatchObject({ name: "AbortError" });
    expect(bridge.sent).toHaveLength(0);
  });

  it("an abort while waiting for the reply cancels the request on the backend", async () => {
    const bridge = httpBackend({});
    bridge.on("plugin:http|fetch", () => new Promise(() => {}));
    const controller = new AbortController();
    const pending = fetch("https://example.test/slow", { signal: controller.signal });
    await settle();
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    const [{ cancelKey }] = bridge.calls("plugin:http|fetch");
    expect(bridge.calls("plugin:http|fetch_cancel")).toEqual([{ cancelKey }]);
  });

  it("an abort after the response releases a body nobody reads", async () => {
    const bridge = httpBackend({ chunks: [utf8("unread")] });
    const controller = new AbortController();
    const res = await fetch("http://localhost:9191/traffic", { signal: controller.signal });
    controller.abort();
    expect(bridge.calls("plugin:http|fetch_cancel_body")).toEqual([{ rid: 12 }]);
    await expect(res.text()).rejects.toMatchObject({ name: "AbortError" });
  });

  it("an abort while reading the body errors the stream and releases the body", async () => {
    const bridge = httpBackend({ chunks: [utf8("first")] });
    const controller = new AbortController();
    const res = await fetch("http://localhost:9191/logs", { signal: controller.signal });
    const reader = res.body.getReader();
    await reader.read();
    bridge.on("plugin:http|fetch_read_body", () => new Promise(() => {}));
    const next = reader.read();
    await settle();
    controller.abort();
    await expect(next).rejects.toMatchObject({ name: "AbortError" });
    expect(bridge.calls("plugin:http|fetch_cancel_body")).toEqual([{ rid: 12 }]);
  });
});
