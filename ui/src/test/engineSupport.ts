// Test helpers: the backend's HTTP service as the fake bridge answers it, and
// a webview fetch whose body arrives in the pieces a test gives.
import type { FakeBridge } from "./fakeBridge";
import { fetchHandler } from "./fakeHttpBatch";

export interface FakeReply {
  status: number;
  body?: unknown;
  /** Never answer fetch_send (a core that accepts and says nothing). */
  hang?: boolean;
}

export interface RecordedRequest {
  method: string;
  url: string;
  headers: Record<string, string>;
  body: unknown;
  proxy: unknown;
}

/** Answers plugin:http|fetch* from `route`; records every request. */
export function installFakeHttp(bridge: FakeBridge, route: (request: RecordedRequest) => FakeReply) {
  const requests: RecordedRequest[] = [];
  const pending = new Map<number, RecordedRequest>();
  let nextRid = 1;
  bridge.on("plugin:http|fetch", fetchHandler(bridge, (args) => {
    const config = args.clientConfig as Record<string, unknown>;
    const headers: Record<string, string> = {};
    for (const [name, value] of config.headers as [string, string][]) headers[name.toLowerCase()] = value;
    const request: RecordedRequest = {
      method: String(config.method),
      url: String(config.url),
      headers,
      body: config.body,
      proxy: config.proxy,
    };
    requests.push(request);
    const rid = nextRid++;
    pending.set(rid, request);
    // With a cancel key the request is sent at once and answered with its head.
    return args.cancelKey === undefined ? { ok: rid } : send(rid);
  }));
  bridge.on("plugin:http|fetch_send", (args) => send(Number(args.rid)));
  const send = (sent: number) => {
    const request = pending.get(sent)!;
    const reply = route(request);
    if (reply.hang) return new Promise(() => {});
    const rid = nextRid++;
    const text = reply.body === undefined ? "" : typeof reply.body === "string" ? reply.body : JSON.stringify(reply.body);
    // As the backend does with a small reply, the whole body comes with the head.
    const body = { data: Buffer.from(text, "utf8").toString("base64"), done: true };
    return { ok: { status: reply.status, statusText: "", url: request.url, headers: [], rid, body } };
  };
  bridge.on("plugin:http|fetch_read_body", () => ({ err: "invalid response body id" }));
  bridge.on("plugin:http|fetch_cancel", () => ({ ok: null }));
  bridge.on("plugin:http|fetch_cancel_body", () => ({ ok: null }));
  return requests;
}

/** A stream body that yields the given pieces (text or bytes), then ends or fails. */
export function pieceStream(pieces: (string | Uint8Array)[], end: "close" | Error = "close"): ReadableStream<Uint8Array> {
  const encoder = new TextEncoder();
  let index = 0;
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      if (index < pieces.length) {
        const piece = pieces[index++];
        controller.enqueue(typeof piece === "string" ? encoder.encode(piece) : piece);
      } else if (end === "close") {
        controller.close();
      } else {
        controller.error(end);
      }
    },
  });
}

/** A webview fetch answering every request with `body`; records the calls. */
export function fakeStreamFetch(respond: () => { status?: number; body: ReadableStream<Uint8Array> | null }) {
  const calls: { url: string; init: RequestInit }[] = [];
  const fetch = async (url: string, init: RequestInit) => {
    calls.push({ url, init });
    const { status = 200, body } = respond();
    return { ok: status >= 200 && status < 300, status, body } as unknown as Response;
  };
  return { fetch, calls };
}
