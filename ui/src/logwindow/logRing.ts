// The log window's entries: a fixed number of slots used in a circle, so a
// flush of new lines costs what it adds, not a copy of the whole list, and an
// entry keeps one sequence number (its place in the stream since the window
// opened) while it stays, which keys its row and its measured height.
import { useEffect, useRef } from "react";
import { LOG_STREAM_MESSAGES, MAX_LOG_ENTRIES, parseLogLineAt, readLineStream, runningEpochOf, STREAM_BASE, TailLines, timeOfDay, type EngineState, type LogEntry, type StreamFetch } from "../engine";
import { getClashApiSecret } from "../settings";
import { closeLogStream, logStreamWorkerAvailable, openLogStream, takeLogEntries, type LogStreamHandlers } from "./logStreamClient";
import type { EntryColumns } from "./logStreamReader";

export class LogRing<T> {
  private readonly slots: (T | undefined)[];
  private start = 0;
  private size = 0;
  private appended = 0;

  constructor(readonly capacity: number) {
    if (!Number.isInteger(capacity) || capacity < 1) throw new RangeError(`a ring needs at least one slot, not ${capacity}`);
    this.slots = new Array<T | undefined>(capacity);
  }

  get length(): number {
    return this.size;
  }

  /** The sequence number of the oldest entry kept (of the next one when empty). */
  get firstSeq(): number {
    return this.appended - this.size;
  }

  /** The entry `index` places after the oldest kept one. */
  at(index: number): T {
    if (!Number.isInteger(index) || index < 0 || index >= this.size) throw new RangeError(`no entry ${index} of ${this.size}`);
    return this.slots[(this.start + index) % this.capacity] as T;
  }

  /** Adds at the end; the oldest entries make room once every slot is taken. */
  append(items: readonly T[]): void {
    // More than fit at once: only the newest `capacity` of them could stay.
    const from = Math.max(0, items.length - this.capacity);
    this.appended += from;
    for (let i = from; i < items.length; i++) {
      const end = (this.start + this.size) % this.capacity;
      this.slots[end] = items[i];
      if (this.size < this.capacity) this.size++;
      else this.start = (this.start + 1) % this.capacity;
      this.appended++;
    }
  }

  /** The sequence number the next entry appended will get. */
  get endSeq(): number {
    return this.appended;
  }

  /** The entry numbered `seq`, which must still be kept. */
  bySeq(seq: number): T {
    return this.at(seq - this.firstSeq);
  }

  /** Drops every entry; numbering goes on from where it was. */
  clear(): void {
    this.slots.fill(undefined);
    this.start = 0;
    this.size = 0;
  }

  toArray(): T[] {
    return Array.from({ length: this.size }, (_, i) => this.at(i));
  }
}

// Log lines can arrive by the thousand; the list is updated at most this often.
// Ten updates a second keep a flood moving on screen, and every update costs
// the page thread its script, layout and painting, the thread through which
// the engine delivers the stream reader's bytes as well: at 20 a second a
// flood of 100,000 lines took a tenth longer to come through.
export const LOG_FLUSH_MS = 100;
// ...and, when showing an update takes long (a slow or busy machine), at most
// so often that showing takes about a fifth of the time, leaving the rest
// to reading and to the user.
export const RENDER_SHARE = 0.2;
// ...but never less often than this, so that a flood still moves on screen.
export const LOG_FLUSH_MAX_MS = 500;
// Lines that wait while no more arrive for this long (a frame) are shown at
// once, however long the last update took: the spacing above is for a
// flood, and the end of one (or a line on its own) shows without waiting
// for it...
export const LOG_IDLE_FLUSH_MS = 16;
// ...though never sooner than this after the last update: lines that
// trickle in with pauses between them (the core's usual pace, a few dozen a
// second) are shown together at most ten times a second, as a flood's are.
// Each update lays out and paints the list's view again whatever it brings,
// so an update per line made a steady log cost the window a fifth of a core.
export const LOG_MIN_FLUSH_MS = LOG_FLUSH_MS;
// Reading, splitting and parsing go on in slices of about this long, with a
// turn of the event loop between them, so a flood of lines never holds the page.
export const PARSE_SLICE_MS = 8;
// The most bytes of whole lines handed on to be split at once (some 400 lines).
export const READ_SLICE_BYTES = 64 * 1024;

/**
 * The body cut at line feeds into slices of at most `sliceBytes`, keeping
 * only the newest `capacity` whole lines not yet handed on, with a turn of
 * the event loop after every `sliceMs` of handing on.
 *
 * The source is read on its own as fast as it delivers, so while the page
 * splits and parses, what arrives meanwhile queues as bytes; lines the
 * list could not keep anyway are dropped there, unread. Pieces that have
 * already arrived are otherwise handed over as promise callbacks, which run
 * back to back: a fast stream would split tens of thousands of lines before
 * the page could paint or parse a slice.
 */
export function tailBody(
  body: ReadableStream<Uint8Array>,
  capacity: number,
  sliceBytes = READ_SLICE_BYTES,
  sliceMs = PARSE_SLICE_MS,
): ReadableStream<Uint8Array> {
  const reader = body.getReader();
  const queue = new TailLines(capacity);
  let state: "reading" | "ended" | "failed" = "reading";
  let failure: unknown;
  let wake: (() => void) | null = null;
  const woken = () => {
    const resume = wake;
    wake = null;
    resume?.();
  };
  let pumping = false;
  const pump = async () => {
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        queue.push(value);
        woken();
      }
      state = "ended";
    } catch (error) {
      failure = error;
      state = "failed";
    }
    woken();
  };
  let since = performance.now();
  return new ReadableStream<Uint8Array>({
    async pull(controller) {
      if (!pumping) {
        pumping = true;
        void pump();
      }
      if (performance.now() - since >= sliceMs) {
        await new Promise((resolve) => setTimeout(resolve, 0));
        since = performance.now();
      }
      while (queue.lines === 0 && state === "reading") await new Promise<void>((resolve) => (wake = resolve));
      const lines = queue.take(sliceBytes);
      if (lines) controller.enqueue(lines);
      else if (state === "failed") controller.error(failure);
      else {
        const rest = queue.rest();
        if (rest.length > 0) controller.enqueue(rest);
        controller.close();
      }
    },
    cancel: (reason) => reader.cancel(reason),
  });
}

const tailFetch: StreamFetch = async (input, init) => {
  const response = await window.fetch(input, init);
  if (!response.ok || !response.body) return response;
  return new Response(tailBody(response.body, MAX_LOG_ENTRIES), { status: response.status, statusText: response.statusText, headers: response.headers });
};

interface Received {
  lines: string[];
  from: number;
  timestamp: string;
}

/**
 * Lines as they were read, waiting to be parsed. Lines beyond the newest
 * `capacity` could only be dropped again at once, so they are dropped
 * unparsed.
 */
export class LineQueue {
  private readonly pieces: Received[] = [];
  private count = 0;
  // Lines read within the same second share one written-out time.
  private lastSecond = NaN;
  private lastStamp = "";

  constructor(readonly capacity: number) {}

  get length(): number {
    return this.count;
  }

  push(lines: string[], at: Date): void {
    if (lines.length === 0) return;
    const second = Math.floor(at.getTime() / 1000);
    if (second !== this.lastSecond) {
      this.lastSecond = second;
      this.lastStamp = timeOfDay(at);
    }
    this.pieces.push({ lines, from: 0, timestamp: this.lastStamp });
    this.count += lines.length;
    while (this.count > this.capacity) {
      const head = this.pieces[0];
      const drop = Math.min(head.lines.length - head.from, this.count - this.capacity);
      head.from += drop;
      this.count -= drop;
      if (head.from === head.lines.length) this.pieces.shift();
    }
  }

  /** Parses the oldest lines into `out` until the queue is empty or `until()` says stop. */
  parseInto(out: LogEntry[], until: () => boolean = () => false): void {
    let parsed = 0;
    while (this.pieces.length > 0) {
      const head = this.pieces[0];
      while (head.from < head.lines.length) {
        const entry = parseLogLineAt(head.lines[head.from++], head.timestamp);
        this.count--;
        if (entry) out.push(entry);
        if ((++parsed & 63) === 0 && until()) {
          if (head.from === head.lines.length) this.pieces.shift();
          return;
        }
      }
      this.pieces.shift();
    }
  }
}

/**
 * The log window's entries and a version that changes on every flush or
 * clear. Only what subscribes (the list) renders again on a flush, not the
 * window around it.
 */
export class LogFeed {
  readonly ring = new LogRing<LogEntry>(MAX_LOG_ENTRIES);
  private version = 0;
  private readonly listeners = new Set<() => void>();

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getVersion = (): number => this.version;

  // What showing a flush cost lately, smoothed, in milliseconds.
  private renderMs = 0;

  /** The time the list took to show a change. */
  reportRender(ms: number): void {
    this.renderMs = this.renderMs === 0 ? ms : 0.7 * this.renderMs + 0.3 * ms;
  }

  /** The least time between two updates of the list. */
  get flushInterval(): number {
    return Math.min(LOG_FLUSH_MAX_MS, Math.max(LOG_FLUSH_MS, this.renderMs / RENDER_SHARE));
  }

  append(entries: readonly LogEntry[]): void {
    if (entries.length === 0) return;
    this.ring.append(entries);
    this.changed();
  }

  readonly clear = (): void => {
    this.ring.clear();
    this.changed();
  };

  private changed(): void {
    this.version++;
    for (const listener of this.listeners) listener();
  }
}

/** If the window draws no frame (a hidden window draws none), the stream opens after this. */
export const STREAM_OPEN_FALLBACK_MS = 200;

/**
 * Runs `task` once the next frame has been drawn (a timer queued from an
 * animation frame runs after it), or after STREAM_OPEN_FALLBACK_MS; answers
 * a function that cancels it.
 */
function afterNextFrame(task: () => void): () => void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    clearTimeout(fallback);
    task();
  };
  const fallback = setTimeout(run, STREAM_OPEN_FALLBACK_MS);
  let timer: ReturnType<typeof setTimeout> | null = null;
  const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => (timer = setTimeout(run, 0))) : null;
  return () => {
    done = true;
    clearTimeout(fallback);
    if (timer !== null) clearTimeout(timer);
    if (frame !== null) cancelAnimationFrame(frame);
  };
}

/**
 * Follows the engine's log stream into `target` on the page itself: lines
 * are parsed in slices; the list is updated at most every flush interval, at once when
 * the last update is older than that. Answers a function that stops it
 * (what was read is shown).
 */
function followLogStream(target: LogFeed, streamFetch: StreamFetch): () => void {
  const controller = new AbortController();
  const queue = new LineQueue(MAX_LOG_ENTRIES);
  let batch: LogEntry[] = [];
  let flushTimer: ReturnType<typeof setTimeout> | null = null;
  let parseTimer: ReturnType<typeof setTimeout> | null = null;
  let idleTimer: ReturnType<typeof setTimeout> | null = null;
  let flushedAt = -Infinity;
  let linesAt = -Infinity;
  const flush = () => {
    if (flushTimer !== null) clearTimeout(flushTimer);
    flushTimer = null;
    flushedAt = performance.now();
    const added = batch;
    batch = [];
    target.append(added);
  };
  // Everything read is parsed: once no lines have come for a while, what
  // waits is shown.
  const idle = () => {
    idleTimer = null;
    if (batch.length === 0 || queue.length > 0) return;
    const wait = Math.max(linesAt + LOG_IDLE_FLUSH_MS, flushedAt + LOG_MIN_FLUSH_MS) - performance.now();
    if (wait <= 0) flush();
    else idleTimer = setTimeout(idle, wait);
  };
  const parse = () => {
    parseTimer = null;
    const end = performance.now() + PARSE_SLICE_MS;
    queue.parseInto(batch, () => performance.now() >= end);
    if (queue.length > 0) parseTimer = setTimeout(parse, 0);
    if (batch.length === 0) return;
    if (flushTimer === null) flushTimer = setTimeout(flush, Math.max(0, flushedAt + target.flushInterval - performance.now()));
    if (queue.length === 0 && idleTimer === null) idleTimer = setTimeout(idle, LOG_IDLE_FLUSH_MS);
  };
  const onLines = (lines: string[]) => {
    linesAt = performance.now();
    queue.push(lines, new Date());
    if (parseTimer === null) parseTimer = setTimeout(parse, 0);
  };
  void readLineStream("/logs", onLines, controller.signal, LOG_STREAM_MESSAGES, streamFetch);
  return () => {
    controller.abort();
    if (parseTimer !== null) clearTimeout(parseTimer);
    if (idleTimer !== null) clearTimeout(idleTimer);
    queue.parseInto(batch);
    flush();
  };
}

/** Entries from the columns the stream worker sends. */
function entriesOf({ types, payloads, timestamps }: EntryColumns): LogEntry[] {
  const entries = new Array<LogEntry>(types.length);
  for (let i = 0; i < types.length; i++) {
    entries[i] = { type: types[i], payload: payloads[i], message: `[${types[i]}] ${payloads[i]}`, timestamp: timestamps[i] };
  }
  return entries;
}

/**
 * The stream read and parsed in the stream worker: the page takes the
 * entries parsed so far once per flush interval (at once when the stream
 * goes quiet), never more than the list keeps. When the worker is not
 * available, `fallBack` reads the stream on the page instead.
 */
function followOffThread(target: LogFeed, fallBack: () => () => void): () => void {
  let stopped = false;
  let id: number | null = null;
  let instead: (() => void) | null = null;
  let takeTimer: ReturnType<typeof setTimeout> | null = null;
  let taking = false;
  let again = false;
  let flushedAt = -Infinity;
  const take = () => {
    if (takeTimer !== null) clearTimeout(takeTimer);
    takeTimer = null;
    if (id === null) return;
    if (taking) {
      again = true;
      return;
    }
    taking = true;
    takeLogEntries(id);
  };
  const handlers: LogStreamHandlers = {
    waiting() {
      if (takeTimer === null && !taking) takeTimer = setTimeout(take, Math.max(0, flushedAt + target.flushInterval - performance.now()));
    },
    quiet() {
      const wait = flushedAt + LOG_MIN_FLUSH_MS - performance.now();
      if (wait <= 0 || taking) return take();
      if (takeTimer !== null) clearTimeout(takeTimer);
      takeTimer = setTimeout(take, wait);
    },
    entries(columns, last) {
      target.append(entriesOf(columns));
      if (!last) return;
      taking = false;
      flushedAt = performance.now();
      if (again && !stopped) {
        again = false;
        take();
      }
    },
    end(outcome, stage, error) {
      if (outcome === "failed") console.error(stage === "open" ? LOG_STREAM_MESSAGES.openFailed : LOG_STREAM_MESSAGES.readFailed, error);
    },
    unavailable() {
      if (!stopped && instead === null) instead = fallBack();
    },
  };
  void (async () => {
    let secret: string;
    try {
      secret = await getClashApiSecret();
    } catch (error) {
      console.error(LOG_STREAM_MESSAGES.openFailed, error);
      return;
    }
    if (!stopped) id = openLogStream(`${STREAM_BASE}/logs`, secret, MAX_LOG_ENTRIES, LOG_IDLE_FLUSH_MS, handlers);
  })();
  return () => {
    stopped = true;
    if (takeTimer !== null) clearTimeout(takeTimer);
    // The entries not taken yet still come, and are shown.
    if (id !== null) closeLogStream(id);
    instead?.();
  };
}

/**
 * The core's log lines since the window opened (the newest MAX_LOG_ENTRIES):
 * the engine's log stream with its bounded list held in place, read and
 * parsed in the stream worker where one runs, on the page otherwise (and
 * with the `streamFetch` given, which tests use).
 */
export function useLogFeed(engineState: EngineState, streamFetch?: StreamFetch): LogFeed {
  const feed = useRef<LogFeed | null>(null);
  feed.current ??= new LogFeed();
  const epoch = runningEpochOf(engineState);
  useEffect(() => {
    if (epoch === null) return;
    const target = feed.current!;
    // The stream opens once the window has drawn what it shows: a flood of
    // lines that arrives while the window lays itself out and paints for
    // the first time would hold that first frame back, and the frame the
    // lines' first update.
    let stop: (() => void) | null = null;
    const onPage = () => followLogStream(target, streamFetch ?? tailFetch);
    const cancel = afterNextFrame(() => (stop = streamFetch === undefined && logStreamWorkerAvailable() ? followOffThread(target, onPage) : onPage()));
    return () => {
      cancel();
      stop?.();
    };
  }, [epoch, streamFetch]);
  return feed.current;
}
