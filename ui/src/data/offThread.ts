// The page's side of the data worker: each heavyWork operation as a promise.
// Where no worker can start (tests under jsdom, or a worker that failed to
// load) the same operations run on the page, with the same results.
import { pieceLimits } from "../platform/core";
import { splitText } from "../platform/wire";
import { heavyWork, type HeavyWork, type HeavyOp } from "./heavyWork";

export interface WorkRequest {
  id: number;
  op: HeavyOp;
  args: unknown[];
}

export type WorkReply = { id: number; ok: unknown } | { id: number; err: string; errorObject: boolean };

interface Pending {
  op: HeavyOp;
  args: unknown[];
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

/** Where the operations run: "worker", "page" (no worker available), or "starting". */
export type OffThreadMode = "worker" | "page" | "starting";

let worker: Worker | null = null;
let mode: OffThreadMode | null = null;
const pending = new Map<number, Pending>();
let nextId = 1;

function runOnPage(op: HeavyOp, args: unknown[]): Promise<unknown> {
  // A turn first, as a worker's answer would arrive.
  return Promise.resolve().then(() => (heavyWork[op] as (...a: unknown[]) => unknown)(...args));
}

// A worker that cannot load (a blocked script, an engine without module
// workers) gives its queued work to the page rather than leaving it waiting.
function fallBackToPage(reason: string): void {
  if (mode === "page") return;
  mode = "page";
  console.error(`[data] worker unavailable, working on the page: ${reason}`);
  worker?.terminate();
  worker = null;
  const queued = [...pending.values()];
  pending.clear();
  for (const work of queued) runOnPage(work.op, work.args).then(work.resolve, work.reject);
}

function startWorker(): void {
  if (typeof Worker === "undefined") {
    mode = "page";
    return;
  }
  mode = "starting";
  try {
    worker = new Worker(new URL("./dataWorker.ts", import.meta.url), { type: "module", name: "varnox-data" });
  } catch (error) {
    fallBackToPage(String(error));
    return;
  }
  worker.onmessage = (event: MessageEvent<WorkReply>) => {
    const reply = event.data;
    if (reply.id === 0) {
      if (mode === "starting") mode = "worker";
      return;
    }
    const work = pending.get(reply.id);
    if (!work) return;
    pending.delete(reply.id);
    if ("err" in reply) work.reject(reply.errorObject ? new Error(reply.err) : reply.err);
    else work.resolve(reply.ok);
  };
  worker.onerror = (event) => {
    event.preventDefault();
    // An error after the worker started fails only the work at hand.
    if (mode === "worker") {
      const message = event.message || "the data worker failed";
      for (const work of pending.values()) work.reject(new Error(message));
      pending.clear();
      return;
    }
    fallBackToPage(event.message || "the worker did not load");
  };
}

/** Runs one heavyWork operation off the page's main thread where it can. */
export function offThread<K extends HeavyOp>(op: K, ...args: Parameters<HeavyWork[K]>): Promise<ReturnType<HeavyWork[K]>> {
  if (mode === null) startWorker();
  if (mode === "page" || !worker) return runOnPage(op, args) as Promise<ReturnType<HeavyWork[K]>>;
  const id = nextId++;
  const target = worker;
  return new Promise((resolve, reject) => {
    pending.set(id, { op, args, resolve: resolve as (value: unknown) => void, reject });
    target.postMessage({ id, op, args } satisfies WorkRequest);
  });
}

let nextTextKey = 1;

/** A key for a text the worker is to leave in pieces (prepareCall, spliceNodes). */
export function newTextKey(): number {
  return nextTextKey++;
}

/**
 * Puts a text (a reply in the pieces it crosses the bridge in) into the
 * worker, a piece per message as each arrives, the page getting a turn
 * between them; answers its key there.
 */
export async function textToWorker(pieces: Iterable<string> | AsyncIterable<string>): Promise<number> {
  const key = nextTextKey++;
  try {
    for await (const piece of pieces) {
      // Cutting a piece into smaller ones costs nothing; copying it to the worker does.
      for (const part of splitText(piece, pieceLimits.chars)) await offThread("putPiece", key, part);
    }
  } catch (error) {
    offThread("dropText", key).catch(() => undefined);
    throw error;
  }
  return key;
}

/** The `count` pieces of a text the worker left under `key`, a piece per message. */
export async function* textFromWorker(key: number, count: number): AsyncGenerator<string> {
  let taken = 0;
  try {
    for (; taken < count; taken++) yield await offThread("takePiece", key, taken);
  } finally {
    // A reader that stopped early leaves nothing behind in the worker.
    if (taken < count) offThread("dropText", key).catch(() => undefined);
  }
}

/** Where the data layer's heavy work runs (display tests check it is the worker). */
export function offThreadMode(): OffThreadMode {
  if (mode === null) startWorker();
  return mode ?? "page";
}
