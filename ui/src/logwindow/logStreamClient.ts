// The page's side of the log stream worker: one worker for the window, a
// stream in it per engine run. Where no worker can start (tests under jsdom,
// or a worker that fails to load or later fails) each stream is told so and
// is read on the page instead.
import type { EntryColumns, FromLogReader, ToLogReader } from "./logStreamReader";

export interface LogStreamHandlers {
  /** Entries wait to be taken. */
  waiting(): void;
  /** Entries wait, and the stream has been quiet for the quiet time. */
  quiet(): void;
  /** A piece of a take (`last`: the take's last one). */
  entries(columns: EntryColumns, last: boolean): void;
  end(outcome: "ended" | "failed", stage?: "open" | "read", error?: string): void;
  /** The worker is gone: the stream is to be read on the page. */
  unavailable(): void;
}

let worker: Worker | null = null;
let state: "starting" | "running" | "unavailable" | null = null;
const streams = new Map<number, LogStreamHandlers>();
let nextId = 1;

function fail(reason: string): void {
  if (state === "unavailable") return;
  state = "unavailable";
  console.error(`[logs] stream worker unavailable, reading on the page: ${reason}`);
  worker?.terminate();
  worker = null;
  const orphans = [...streams.values()];
  streams.clear();
  for (const handlers of orphans) handlers.unavailable();
}

function dispatch(message: FromLogReader): void {
  if (message.kind === "ready") {
    state = "running";
    return;
  }
  const handlers = streams.get(message.id);
  if (!handlers) return;
  switch (message.kind) {
    case "opened":
      return;
    case "waiting":
      return handlers.waiting();
    case "quiet":
      return handlers.quiet();
    case "entries":
      return handlers.entries(message, message.last);
    case "end":
      return handlers.end(message.outcome, message.stage, message.error);
    case "closed":
      // Nothing more comes for the stream.
      streams.delete(message.id);
      return;
  }
}

function start(): void {
  if (typeof Worker === "undefined") {
    state = "unavailable";
    return;
  }
  state = "starting";
  try {
    worker = new Worker(new URL("./logStreamWorker.ts", import.meta.url), { type: "module", name: "varnox-logs" });
  } catch (error) {
    fail(String(error));
    return;
  }
  worker.onmessage = (event: MessageEvent<FromLogReader>) => dispatch(event.data);
  worker.onerror = (event) => {
    event.preventDefault();
    fail(event.message || (state === "starting" ? "the worker did not load" : "the worker failed"));
  };
}

function send(message: ToLogReader): void {
  worker?.postMessage(message);
}

/** Whether streams can be read off the page's thread (starts the worker on first use). */
export function logStreamWorkerAvailable(): boolean {
  if (state === null) start();
  return state !== "unavailable";
}

/** Starts reading `url` in the worker; answers the stream's id. */
export function openLogStream(url: string, secret: string, capacity: number, quietMs: number, handlers: LogStreamHandlers): number {
  const id = nextId++;
  if (!logStreamWorkerAvailable()) {
    queueMicrotask(() => handlers.unavailable());
    return id;
  }
  streams.set(id, handlers);
  send({ kind: "open", id, url, secret, capacity, quietMs });
  return id;
}

/** Asks for the entries parsed since the last take (they come to `entries`). */
export function takeLogEntries(id: number): void {
  if (streams.has(id)) send({ kind: "take", id });
}

/** Stops a stream; the entries not taken yet still come to `entries`. */
export function closeLogStream(id: number): void {
  if (streams.has(id)) send({ kind: "close", id });
}

/** Tests only: forgets the worker, so the next stream starts one again. */
export function resetLogStreamWorkerForTests(): void {
  worker?.terminate();
  worker = null;
  state = null;
  streams.clear();
}
