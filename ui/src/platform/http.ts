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
//   plugin:http|fetch_send {rid}
//     -> {status: number, statusText: string, url: string (after redirects),
//         headers: [string, string][], rid: number (the response body's rid)}
//     Performs the request up to the end of the response headers. Fails with
//     the transport's error text, or "Request cancelled" after fetch_cancel.
//
//   plugin:http|fetch_read_body {rid: body rid}
//     -> {data: string (base64, may be ""), done: boolean}
//     Waits for the next piece of the body. After an answer with done true the
//     rid is released; reading again fails.
//
//   plugin:http|fetch_cancel {rid: request rid}       -> null
//     Abandons a request whose fetch_send has not answered yet (or never ran).
//
//   plugin:http|fetch_cancel_body {rid: body rid}     -> null
//     Drops the rest of a body and releases the rid; a pending read answers
//     {data: "", done: true}.
//
// Failures reject with an Error carrying the backend's text; an abort through
// the request's AbortSignal rejects with the signal's reason.
import { invoke, errorText } from "./core";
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

interface SendReply {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

interface ReadReply {
  data: string;
  done: boolean;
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

function bodyStream(rid: number, signal: AbortSignal | null | undefined): ReadableStream<Uint8Array> {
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
  readonly body: ReadableStream<Uint8Array>;
  private used = false;

  constructor(reply: SendReply, requestUrl: string, body: ReadableStream<Uint8Array>) {
    this.status = reply.status;
    this.statusText = reply.statusText ?? "";
    this.url = reply.url || requestUrl;
    this.redirected = this.url !== requestUrl;
    this.headers = new Headers();
    for (const [name, value] of reply.headers ?? []) this.headers.append(name, value);
    this.body = body;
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

  let rid: number;
  try {
    rid = await invoke<number>("plugin:http|fetch", { clientConfig });
  } catch (error) {
    throw failure(error, signal);
  }

  const cancel = () => void invoke("plugin:http|fetch_cancel", { rid }).catch(() => {});
  if (signal?.aborted) {
    cancel();
    throw abortReason(signal);
  }
  signal?.addEventListener("abort", cancel, { once: true });

  let reply: SendReply;
  try {
    reply = await untilAborted(invoke<SendReply>("plugin:http|fetch_send", { rid }), signal);
  } catch (error) {
    throw failure(error, signal);
  } finally {
    signal?.removeEventListener("abort", cancel);
  }
  return new HttpResponse(reply, url, bodyStream(reply.rid, signal));
}
