// HTTP requests performed by the backend (libcurl), for addresses the webview
// itself must not or cannot reach (no CORS, explicit proxy control). The
// answer is a Response-like object whose body streams in pieces.
//
// Wire protocol (binary data is base64 text; header lists keep order and
// repeats as [name, value] pairs):
//
//   plugin:http|fetch {clientConfig: {
//       method: string,                        upper case, e.g. "GET"
//       url: string,                           only http:// and https:// are allowed
//       headers: [string, string][],
//       body: {text: string} | {base64: string} | null,
//       connectTimeout?: number,               milliseconds
//       maxRedirections?: number,              0 = do not follow; absent = the client's default
//       proxy?: {all?|http?|https?: string | {url: string, noProxy?: string,
//                                             basicAuth?: {username: string, password: string}}}
//     }}
//     -> number: the request's rid. Nothing is sent yet.
//
//   plugin:http|fetch {clientConfig, cancelKey: number}
//     Sends the request at once and answers as fetch_send does: one call per
//     request. `cancelKey`, unique among this page's requests in flight,
//     names it for fetch_cancel until the head has answered.
//
//   plugin:http|fetch {requests: string (JSON of {clientConfig, cancelKey}[]), channel}  -> null
//     The same for many requests in one call. Each answer goes to the
//     channel as [cancelKey, {ok: <fetch_send's answer>} | {err: text}];
//     answers that complete together come as one message (an array of them).
//
//   plugin:http|fetch_send {rid}
//     -> {status: number, statusText: string, url: string (after redirects),
//         headers: [string, string][], rid: number (the response body's rid),
//         body?: {data: string (base64), done: boolean}}
//     Performs the request up to the end of the response headers. `body` is
//     what arrived with the head; with done true it is the whole body, the
//     body's rid is already released and nothing is left to read. Fails with
//     the transport's error text, or "Request cancelled" after fetch_cancel.
//
//   plugin:http|fetch_read_body {rid: body rid}
//     -> {data: string (base64, may be ""), done: boolean}
//     Waits for the next piece of the body. After an answer with done true the
//     rid is released; reading again fails.
//
//   plugin:http|fetch_cancel {rid: request rid} | {cancelKey}   -> null
//     Abandons a request whose fetch_send (or keyed fetch) has not answered
//     yet (or never ran).
//
//   plugin:http|fetch_cancel_body {rid: body rid}     -> null
//     Drops the rest of a body and releases the rid; a pending read answers
//     {data: "", done: true}.
//
// Failures reject with an Error carrying the backend's text; an abort through
// the request's AbortSignal rejects with the signal's reason.
import { Channel, invoke, errorText } from "./core";
import { base64ToBytes, bytesToBase64 } from "./bytes";

export type ProxyTarget = string | { url: string; noProxy?: string; basicAuth?: { username: string; password: string } };

export interface ProxyConfig {
  all?: ProxyTarget;
  http?: ProxyTarget;
  https?: ProxyTarget;
}

export type FetchBody = string | Uint8Array | ArrayBuffer | URLSearchParams | null;

export interface FetchOptions {
  method?: string;
  headers?: HeadersInit;
  body?: FetchBody;
  signal?: AbortSignal | null;
  connectTimeout?: number;
  maxRedirections?: number;
  proxy?: ProxyConfig;
}

interface ReadReply {
  data: string;
  done: boolean;
}

interface SendReply {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
  body?: ReadReply;
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException("The operation was aborted.", "AbortError");
}

// Backend failures arrive as plain texts; like window.fetch, this module
// rejects with Error objects, and with the signal's own reason after an abort.
function failure(error: unknown, signal: AbortSignal | null | undefined): unknown {
  if (signal?.aborted) return abortReason(signal);
  return error instanceof Error ? error : new Error(errorText(error));
}

function encodeBody(body: FetchBody | undefined, headers: Headers): { text: string } | { base64: string } | null {
  if (body === null || body === undefined) return null;
  if (typeof body === "string") return { text: body };
  if (body instanceof URLSearchParams) {
    if (!headers.has("content-type")) headers.set("content-type", "application/x-www-form-urlencoded;charset=UTF-8");
    return { text: body.toString() };
  }
  if (body instanceof Uint8Array || body instanceof ArrayBuffer) return { base64: bytesToBase64(body) };
  throw new TypeError("unsupported request body: use text, bytes or URLSearchParams");
}

/** Races a backend call against the abort signal. */
function untilAborted<T>(promise: Promise<T>, signal: AbortSignal | null | undefined): Promise<T> {
  if (!signal) return promise;
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(abortReason(signal));
    if (signal.aborted) return onAbort();
    signal.addEventListener("abort", onAbort, { once: true });
    promise.then(
      (value) => {
        signal.removeEventListener("abort", onAbort);
        resolve(value);
      },
      (error) => {
        signal.removeEventListener("abort", onAbort);
        reject(error);
      },
    );
  });
}

/** A body that arrived whole with the head: nothing to read or release on the backend. */
function wholeBodyStream(bytes: Uint8Array): ReadableStream<Uint8Array> {
  return new ReadableStream<Uint8Array>({
    start(controller) {
      if (bytes.length > 0) controller.enqueue(bytes);
      controller.close();
    },
  });
}

function bodyStream(rid: number, signal: AbortSignal | null | undefined, first: Uint8Array | null): ReadableStream<Uint8Array> {
  let finished = false;
  const release = () => {
    if (finished) return;
    finished = true;
    void invoke("plugin:http|fetch_cancel_body", { rid }).catch(() => {});
  };
  // An abort also drops a body nobody is reading, so the backend frees it.
  signal?.addEventListener("abort", release, { once: true });
  return new ReadableStream<Uint8Array>({
    async pull(controller) {
      // What came with the head is the first piece.
      if (first !== null && first.length > 0) {
        controller.enqueue(first);
        first = null;
        return;
      }
      // Empty pieces are skipped so each read of the stream yields data or the end.
      for (;;) {
        let reply: ReadReply;
        try {
          reply = await untilAborted(invoke<ReadReply>("plugin:http|fetch_read_body", { rid }), signal);
        } catch (error) {
          release();
          controller.error(failure(error, signal));
          return;
        }
        const bytes = reply.data ? base64ToBytes(reply.data) : new Uint8Array(0);
        if (reply.done) {
          finished = true;
          if (bytes.length > 0) controller.enqueue(bytes);
          controller.close();
          return;
        }
        if (bytes.length > 0) {
          controller.enqueue(bytes);
          return;
        }
      }
    },
    cancel() {
      release();
    },
  });
}

export class HttpResponse {
  readonly status: number;
  readonly statusText: string;
  readonly url: string;
  readonly headers: Headers;
  readonly redirected: boolean;
  private stream: ReadableStream<Uint8Array> | null = null;
  private readonly openStream: () => ReadableStream<Uint8Array>;
  // A body that came whole with the head, while nobody has asked for its stream.
  private whole: Uint8Array | null;
  private used = false;

  constructor(reply: SendReply, requestUrl: string, body: Uint8Array | (() => ReadableStream<Uint8Array>)) {
    this.status = reply.status;
    this.statusText = reply.statusText ?? "";
    this.url = reply.url || requestUrl;
    this.redirected = this.url !== requestUrl;
    this.headers = new Headers();
    for (const [name, value] of reply.headers ?? []) this.headers.append(name, value);
    if (body instanceof Uint8Array) {
      this.whole = body;
      this.openStream = () => wholeBodyStream(body);
    } else {
      this.whole = null;
      this.openStream = body;
    }
  }

  /** The body as a stream, made on first use: most replies are read whole and never need one. */
  get body(): ReadableStream<Uint8Array> {
    if (this.stream === null) {
      this.stream = this.openStream();
      this.whole = null;
    }
    return this.stream;
  }

  get ok(): boolean {
    return this.status >= 200 && this.status < 300;
  }

  get bodyUsed(): boolean {
    return this.used;
  }

  async bytes(): Promise<Uint8Array> {
    if (this.used) throw new TypeError("body already used");
    this.used = true;
    if (this.whole !== null) return this.whole;
    const reader = this.body.getReader();
    const parts: Uint8Array[] = [];
    let total = 0;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      parts.push(value);
      total += value.length;
    }
    const all = new Uint8Array(total);
    let offset = 0;
    for (const part of parts) {
      all.set(part, offset);
      offset += part.length;
    }
    return all;
  }

  async arrayBuffer(): Promise<ArrayBuffer> {
    const bytes = await this.bytes();
    return bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer;
  }

  async text(): Promise<string> {
    return new TextDecoder().decode(await this.bytes());
  }

  async json<T = unknown>(): Promise<T> {
    return JSON.parse(await this.text()) as T;
  }
}

type BatchAnswer = [number, { ok?: SendReply; err?: unknown }];

interface QueuedRequest {
  clientConfig: Record<string, unknown>;
  cancelKey: number;
  resolve: (reply: SendReply) => void;
  reject: (error: unknown) => void;
}

let queued: QueuedRequest[] = [];

// Requests started in the same turn of the page (a fan-out of delay tests)
// go to the backend in one call, and their answers come back in a few
// deliveries: each bridge message costs the page's main thread far more
// than the request's own work, and hundreds at once would freeze it.
function sendQueued(): void {
  const batch = queued;
  queued = [];
  if (batch.length === 0) return;
  if (batch.length === 1) {
    const [one] = batch;
    invoke<SendReply>("plugin:http|fetch", { clientConfig: one.clientConfig, cancelKey: one.cancelKey }).then(one.resolve, one.reject);
    return;
  }
  const waiting = new Map(batch.map((request) => [request.cancelKey, request]));
  const channel = new Channel<BatchAnswer[]>((answers) => {
    for (const [key, answer] of answers) {
      const request = waiting.get(key);
      if (!request) continue;
      waiting.delete(key);
      if (answer.ok !== undefined) request.resolve(answer.ok);
      else request.reject(errorText(answer.err));
    }
    if (waiting.size === 0) channel.close();
  });
  // As one text: WebKit copies a message's value object by object on this
  // thread, which for hundreds of requests would itself be the stall.
  const requests = JSON.stringify(batch.map(({ clientConfig, cancelKey }) => ({ clientConfig, cancelKey })));
  invoke("plugin:http|fetch", { requests, channel }).catch((error: unknown) => {
    channel.close();
    for (const request of waiting.values()) request.reject(error);
    waiting.clear();
  });
}

/** Takes a request out of the turn's batch before it is sent; false when it has gone already. */
function dropQueued(cancelKey: number): boolean {
  const index = queued.findIndex((request) => request.cancelKey === cancelKey);
  if (index < 0) return false;
  queued.splice(index, 1);
  return true;
}

/** Sends one request with those of the same turn; resolves with its head. */
function sendKeyed(clientConfig: Record<string, unknown>, cancelKey: number): Promise<SendReply> {
  return new Promise<SendReply>((resolve, reject) => {
    queued.push({ clientConfig, cancelKey, resolve, reject });
    if (queued.length === 1) queueMicrotask(sendQueued);
  });
}

// Keys of this page's requests; a random start keeps a reloaded page's keys
// apart from those of requests its previous document left in flight.
let nextCancelKey = 1 + Math.floor(Math.random() * 2 ** 40);

export async function fetch(input: string | URL, options: FetchOptions = {}): Promise<HttpResponse> {
  const { signal } = options;
  if (signal?.aborted) throw abortReason(signal);

  const url = String(input);
  const headers = new Headers(options.headers ?? {});
  const clientConfig: Record<string, unknown> = {
    method: (options.method ?? "GET").toUpperCase(),
    url,
    body: encodeBody(options.body, headers),
    headers: [] as [string, string][],
    connectTimeout: options.connectTimeout,
    maxRedirections: options.maxRedirections,
    proxy: options.proxy,
  };
  clientConfig.headers = [...headers.entries()];

  // The request goes out with its first call; the key lets an abort reach it
  // before its rid is known. Calls from one page arrive in order, so a
  // cancel never overtakes its request.
  const cancelKey = nextCancelKey++;
  const cancel = () => {
    if (dropQueued(cancelKey)) return;
    void invoke("plugin:http|fetch_cancel", { cancelKey }).catch(() => {});
  };
  signal?.addEventListener("abort", cancel, { once: true });
  let reply: SendReply;
  try {
    reply = await untilAborted(sendKeyed(clientConfig, cancelKey), signal);
  } catch (error) {
    throw failure(error, signal);
  } finally {
    signal?.removeEventListener("abort", cancel);
  }
  const first = reply.body?.data ? base64ToBytes(reply.body.data) : new Uint8Array(0);
  if (reply.body?.done) return new HttpResponse(reply, url, first);
  // Made now, not on first use, so that an abort releases a body nobody reads.
  const stream = bodyStream(reply.rid, signal, first);
  return new HttpResponse(reply, url, () => stream);
}
