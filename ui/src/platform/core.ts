// The transport between the page and the native backend. Everything else in
// src/platform is built on invoke/listen/emit from here; screens never touch
// window.webkit or window.__VARNOX__ themselves. The protocol is described at
// the top of ./index.ts.
import { decodeReply, errorText, PIECE_COMMANDS, piecesHeader, type PiecesHeader, type ReplyStream, type ReplyText } from "./wire";

export { errorText };
export type { ReplyStream, ReplyText };

export type UnlistenFn = () => void;

/** What a listener receives for every delivery of an event. */
export interface EventMessage<T> {
  event: string;
  payload: T;
}

export type EventHandler<T> = (message: EventMessage<T>) => void;

/** Run-time settings injected by the backend before any page script runs. */
export interface VarnoxConfig {
  /** Label of the window this page lives in ("main", "sing-box-log", ...). */
  windowLabel?: string;
  [key: string]: unknown;
}

export interface VarnoxGlobal {
  dispatchEvent(name: string, payload: unknown): void;
  dispatchEventJson(name: string, payloadJson: string): void;
  config?: VarnoxConfig;
}

interface ReplyHandler {
  postMessage(message: { cmd: string; args: unknown }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { varnox?: ReplyHandler } };
    __VARNOX__?: VarnoxGlobal;
  }
}

// Deeper than any argument a command takes; past it (or round a cycle) a value
// takes the JSON round trip, which gives its form or the JSON error.
const PLAIN_DEPTH_LIMIT = 64;

/** True when JSON would give `value` back unchanged: no member needs its JSON form. */
function isPlainJson(value: unknown, depth: number): boolean {
  switch (typeof value) {
    case "string":
    case "boolean":
      return true;
    case "number":
      return Number.isFinite(value) && !Object.is(value, -0);
    case "object": {
      if (value === null) return true;
      if (depth >= PLAIN_DEPTH_LIMIT) return false;
      if (Array.isArray(value)) {
        if (Object.getPrototypeOf(value) !== Array.prototype) return false;
        for (let i = 0; i < value.length; i++) {
          if (!(i in value) || !isPlainJson(value[i], depth + 1)) return false;
        }
        return true;
      }
      const proto: unknown = Object.getPrototypeOf(value);
      if (proto !== Object.prototype && proto !== null) return false;
      if (Object.prototype.hasOwnProperty.call(value, "toJSON")) return false;
      for (const key in value) {
        if (!Object.prototype.hasOwnProperty.call(value, key)) continue;
        if (!isPlainJson((value as Record<string, unknown>)[key], depth + 1)) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

/**
 * The arguments as the bridge carries them: their JSON form. WebKit copies
 * what postMessage is given with its own cloner, which keeps undefined
 * members, refuses functions and loses prototypes (and toJSON with them), so
 * a value with such members goes through JSON text first: Dates become their
 * text, a Channel its id, undefined members vanish, and values with no JSON
 * form (BigInt, cycles) throw the JSON error before anything is sent. Plain
 * JSON data, nearly every call and the multi-megabyte texts among them, needs
 * no change and goes as it is: a walk over its members instead of printing
 * and re-reading the whole text.
 */
function wireForm(args: unknown): unknown {
  return isPlainJson(args, 0) ? args : JSON.parse(JSON.stringify(args));
}

/**
 * Calls a backend command. Resolves with the reply's "ok" value and rejects
 * with the reply's "err" text (a plain string). Arguments travel as JSON:
 * undefined members are dropped and values without a JSON form fail here,
 * before anything is sent.
 */
// Wall-clock time (ms) of the page's first call, for start-up measurements.
let firstCallRecorded = false;
function recordFirstCall(): void {
  if (firstCallRecorded) return;
  firstCallRecorded = true;
  const host = (window as unknown as { __VARNOX__?: Record<string, unknown> }).__VARNOX__;
  if (host) host.firstCallAt = Date.now();
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.varnox;
  if (!handler) return Promise.reject(`the native bridge is not available (command \`${cmd}\`)`);
  recordFirstCall();
  let wireArgs: unknown;
  let sent: Promise<unknown>;
  try {
    wireArgs = wireForm(args ?? {});
    sent = Promise.resolve(handler.postMessage({ cmd, args: wireArgs }));
  } catch (error) {
    return Promise.reject(errorText(error));
  }
  return sent.then(
    async (reply) => {
      const header = piecesHeader(reply);
      if (header) reply = (await takePieces(handler, cmd, header)).join("");
      return decodeReply(cmd, reply) as T;
    },
    (error) => {
      throw errorText(error);
    },
  );
}

// ---- messages and replies in pieces ---------------------------------------
//
// A reply or an argument of many megabytes held up the page for as long as
// WebKit took to copy it in one message. The backend answers a large reply
// with {"pieces": {"id", "count"}} and hands out its JSON text piece by piece
// ("bridge:take" {id, index} answers the text of one piece); a large call is
// sent as its JSON text in pieces ("bridge:append" {id, text}) and then run
// as one call ("bridge:send" {id}). The page gets a turn between pieces.

/**
 * Pieces of a text handed between page, worker and backend, in UTF-16 units.
 * WebKit copies a message's text on the page's main thread at some tens of
 * milliseconds per million units on a busy machine. (A knob for tests.)
 */
export const pieceLimits = { chars: 256 * 1024 };

async function post(handler: ReplyHandler, cmd: string, args: Record<string, unknown>): Promise<unknown> {
  try {
    return await handler.postMessage({ cmd, args });
  } catch (error) {
    throw errorText(error);
  }
}

async function takePieces(handler: ReplyHandler, cmd: string, header: PiecesHeader): Promise<string[]> {
  const pieces: string[] = [];
  for (let index = 0; index < header.count; index++) {
    const piece = await post(handler, PIECE_COMMANDS.take, { id: header.id, index });
    if (typeof piece !== "string") throw `the reply to \`${cmd}\` was lost (piece ${index + 1} of ${header.count})`;
    pieces.push(piece);
  }
  return pieces;
}

function bridgeHandler(cmd: string): ReplyHandler {
  const handler = window.webkit?.messageHandlers?.varnox;
  if (!handler) throw `the native bridge is not available (command \`${cmd}\`)`;
  recordFirstCall();
  return handler;
}

/**
 * Calls a command and answers its reply undecoded: the reply's JSON text in
 * the pieces it crossed the bridge in, for a reply of many megabytes that is
 * decoded off the page's main thread (decodeReply of ./wire gives what
 * invoke would have answered, or throws what it would have rejected with).
 */
export async function invokeText(cmd: string, args: Record<string, unknown> = {}): Promise<ReplyText> {
  const pieces: string[] = [];
  for await (const piece of invokeTextPieces(cmd, args)) pieces.push(piece);
  return { cmd, pieces };
}

/**
 * invokeText as the pieces arrive, each taken from the backend only when the
 * reader asks for it: a reader that passes each on (to the data worker)
 * never holds the whole reply on the page.
 */
export async function* invokeTextPieces(cmd: string, args: Record<string, unknown> = {}): AsyncGenerator<string> {
  const handler = bridgeHandler(cmd);
  let wireArgs: unknown;
  try {
    wireArgs = wireForm(args ?? {});
  } catch (error) {
    throw errorText(error);
  }
  const reply = await post(handler, cmd, wireArgs as Record<string, unknown>);
  const header = piecesHeader(reply);
  if (!header) {
    yield typeof reply === "string" ? reply : JSON.stringify(reply);
    return;
  }
  for (let index = 0; index < header.count; index++) {
    const piece = await post(handler, PIECE_COMMANDS.take, { id: header.id, index });
    if (typeof piece !== "string") throw `the reply to \`${cmd}\` was lost (piece ${index + 1} of ${header.count})`;
    yield piece;
  }
}

/** invokeTextPieces with its command name: the call is made when its pieces are first read. */
export function invokeTextStream(cmd: string, args: Record<string, unknown> = {}): ReplyStream {
  return { cmd, pieces: { [Symbol.asyncIterator]: () => invokeTextPieces(cmd, args) } };
}

let pieceIds = 0;

/**
 * Runs a call prepared as JSON text, {"cmd": ..., "args": ...}, given in
 * pieces of valid text (splitText of ./wire): for arguments of many
 * megabytes written off the page's main thread. Each piece is a message of
 * its own; the backend assembles them and runs the call. Answers as invoke.
 */
export async function invokePrepared<T = unknown>(cmd: string, pieces: Iterable<string> | AsyncIterable<string>): Promise<T> {
  const handler = bridgeHandler(cmd);
  const id = `${crypto.randomUUID()}-${++pieceIds}`;
  for await (const text of pieces) decodeReply(PIECE_COMMANDS.append, await post(handler, PIECE_COMMANDS.append, { id, text }));
  let reply = await post(handler, PIECE_COMMANDS.send, { id });
  const header = piecesHeader(reply);
  if (header) reply = (await takePieces(handler, cmd, header)).join("");
  return decodeReply(cmd, reply) as T;
}

// ---- events -------------------------------------------------------------

const listeners = new Map<string, Map<number, EventHandler<unknown>>>();
let nextListenerId = 1;

function deliver(name: string, payload: unknown): void {
  const handlers = listeners.get(name);
  if (!handlers) return;
  const message: EventMessage<unknown> = { event: name, payload: payload === undefined ? null : payload };
  // Over a snapshot, so a handler added during delivery waits for the next
  // one; a handler removed during delivery is skipped, as after unlisten a
  // torn-down screen must not be called.
  for (const [id, handler] of [...handlers.entries()]) {
    if (!handlers.has(id)) continue;
    try {
      handler(message);
    } catch (error) {
      console.error(`[event] listener of "${name}" failed:`, error);
    }
  }
}

function install(): VarnoxGlobal {
  // The backend's user script may have set `config` already; keep it.
  const existing = (window.__VARNOX__ ?? {}) as Partial<VarnoxGlobal>;
  existing.dispatchEvent = (name: string, payload: unknown) => deliver(String(name), payload);
  existing.dispatchEventJson = (name: string, payloadJson: string) => {
    let payload: unknown = null;
    if (typeof payloadJson === "string" && payloadJson !== "") {
      try {
        payload = JSON.parse(payloadJson);
      } catch (error) {
        console.error(`[event] dropped "${name}": payload is not JSON`, error);
        return;
      }
    }
    deliver(String(name), payload);
  };
  window.__VARNOX__ = existing as VarnoxGlobal;
  return window.__VARNOX__;
}

install();

/**
 * Registers a page-side handler at once and returns its remover. Modules use
 * it where a delivery may follow immediately (channels, once).
 */
export function addListener<T = unknown>(event: string, handler: EventHandler<T>): UnlistenFn {
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Map();
    listeners.set(event, handlers);
  }
  const id = nextListenerId++;
  handlers.set(id, handler as EventHandler<unknown>);
  const unlisten: UnlistenFn = () => {
    const current = listeners.get(event);
    if (!current) return;
    current.delete(id);
    if (current.size === 0) listeners.delete(event);
  };
  return unlisten;
}

/** Registers a page-side handler for an event; resolves with its remover. */
export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return Promise.resolve(addListener(event, handler));
}

/** Like listen, but removes itself after the first delivery. */
export function once<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  const unlisten = addListener<T>(event, (message) => {
    unlisten();
    handler(message);
  });
  return Promise.resolve(unlisten);
}

/** Sends an application-wide event: every window's page and the backend's listeners get it. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<null>("plugin:event|emit", { event, payload: payload ?? null }).then(() => undefined);
}

/** Sends an event to the page of one window (by label) and the backend's listeners. */
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke<null>("plugin:event|emit_to", { target, event, payload: payload ?? null }).then(() => undefined);
}

/** The backend's run-time settings for this page, read when asked (may be absent). */
export function getConfig(): VarnoxConfig | undefined {
  return window.__VARNOX__?.config;
}

// ---- channels -----------------------------------------------------------

let nextChannelId = 1;

/**
 * A stream of messages from one backend call back to this page only (download
 * progress and the like). It is passed to a command as its numeric `id`; the
 * backend delivers each message to the calling window as the event
 * "varnox://channel/<id>".
 */
export class Channel<T> {
  readonly id: number;
  private unlisten: UnlistenFn | null;

  constructor(onMessage: (message: T) => void) {
    this.id = nextChannelId++;
    this.unlisten = addListener<T>(Channel.eventName(this.id), (m) => onMessage(m.payload));
  }

  static eventName(id: number): string {
    return `varnox://channel/${id}`;
  }

  close(): void {
    this.unlisten?.();
    this.unlisten = null;
  }

  toJSON(): number {
    return this.id;
  }
}
