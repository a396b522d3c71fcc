// The log window's entries: a fixed number of slots used in a circle, so a
// flush of new lines costs what it adds, not a copy of the whole list, and an
// entry keeps one sequence number (its place in the stream since the window
// opened) while it stays, which keys its row and its measured height.
import { useCallback, useEffect, useRef, useState } from "react";
import { LOG_STREAM_MESSAGES, MAX_LOG_ENTRIES, parseLogLine, readLineStream, runningEpochOf, type EngineState, type LogEntry, type StreamFetch } from "../engine";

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
export const LOG_FLUSH_MS = 50;
// Lines are parsed in slices of about this long, so a read of tens of
// thousands of lines at once does not hold the page.
export const PARSE_SLICE_MS = 8;

/**
 * The body with a turn of the event loop after every PARSE_SLICE_MS of
 * reading. Pieces that have already arrived are handed over as promise
 * callbacks, which run back to back: a fast stream would otherwise split
 * tens of thousands of lines before the page could paint or parse a slice.
 */
export function pacedBody(body: ReadableStream<Uint8Array>, sliceMs = PARSE_SLICE_MS): ReadableStream<Uint8Array> {
  const reader = body.getReader();
  let since = performance.now();
  return new ReadableStream<Uint8Array>({
    async pull(controller) {
      if (performance.now() - since >= sliceMs) {
        await new Promise((resolve) => setTimeout(resolve, 0));
        since = performance.now();
      }
      const { value, done } = await reader.read();
      if (done) controller.close();
      else controller.enqueue(value);
    },
    cancel: (reason) => reader.cancel(reason),
  });
}

const pacedFetch: StreamFetch = async (input, init) => {
  const response = await window.fetch(input, init);
  if (!response.ok || !response.body) return response;
  return new Response(pacedBody(response.body), { status: response.status, statusText: response.statusText, headers: response.headers });
};

interface Received {
  lines: string[];
  from: number;
  at: Date;
}

/**
 * Lines as they were read, waiting to be parsed. Lines beyond the newest
 * `capacity` could only be dropped again at once, so they are dropped
 * unparsed.
 */
export class LineQueue {
  private readonly pieces: Received[] = [];
  private count = 0;

  constructor(readonly capacity: number) {}

  get length(): number {
    return this.count;
  }

  push(lines: string[], at: Date): void {
    if (lines.length === 0) return;
    this.pieces.push({ lines, from: 0, at });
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
        const entry = parseLogLine(head.lines[head.from++], head.at);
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
 * The core's log lines since the window opened (the newest MAX_LOG_ENTRIES)
 * in one ring, with a version that changes on every flush or clear: the
 * engine's log stream with its bounded list held in place.
 */
export function useLogRing(engineState: EngineState, streamFetch?: StreamFetch) {
  const ring = useRef<LogRing<LogEntry> | null>(null);
  ring.current ??= new LogRing<LogEntry>(MAX_LOG_ENTRIES);
  const [version, setVersion] = useState(0);
  const epoch = runningEpochOf(engineState);
  useEffect(() => {
    if (epoch === null) return;
    const controller = new AbortController();
    const queue = new LineQueue(MAX_LOG_ENTRIES);
    let batch: LogEntry[] = [];
    let flushTimer: ReturnType<typeof setTimeout> | null = null;
    let parseTimer: ReturnType<typeof setTimeout> | null = null;
    const flush = () => {
      flushTimer = null;
      ring.current!.append(batch);
      batch = [];
      setVersion((v) => v + 1);
    };
    const parse = () => {
      parseTimer = null;
      const end = performance.now() + PARSE_SLICE_MS;
      queue.parseInto(batch, () => performance.now() >= end);
      if (queue.length > 0) parseTimer = setTimeout(parse, 0);
      if (batch.length > 0 && flushTimer === null) flushTimer = setTimeout(flush, LOG_FLUSH_MS);
    };
    const onLines = (lines: string[]) => {
      queue.push(lines, new Date());
      if (parseTimer === null) parseTimer = setTimeout(parse, 0);
    };
    void readLineStream("/logs", onLines, controller.signal, LOG_STREAM_MESSAGES, streamFetch ?? pacedFetch);
    return () => {
      controller.abort();
      if (parseTimer !== null) clearTimeout(parseTimer);
      if (flushTimer !== null) clearTimeout(flushTimer);
      queue.parseInto(batch);
      if (batch.length > 0) flush();
    };
  }, [epoch, streamFetch]);
  const clearLogs = useCallback(() => {
    ring.current!.clear();
    setVersion((v) => v + 1);
  }, []);
  return { ring: ring.current, version, clearLogs };
}
