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
    let batch: LogEntry[] = [];
    let timer: ReturnType<typeof setTimeout> | null = null;
    const flush = () => {
      timer = null;
      ring.current!.append(batch);
      batch = [];
      setVersion((v) => v + 1);
    };
    const onLines = (lines: string[]) => {
      const received = new Date();
      for (const line of lines) {
        const entry = parseLogLine(line, received);
        if (entry) batch.push(entry);
      }
      if (batch.length > 0 && timer === null) timer = setTimeout(flush, LOG_FLUSH_MS);
    };
    void readLineStream("/logs", onLines, controller.signal, LOG_STREAM_MESSAGES, streamFetch);
    return () => {
      controller.abort();
      if (timer !== null) {
        clearTimeout(timer);
        flush();
      }
    };
  }, [epoch, streamFetch]);
  const clearLogs = useCallback(() => {
    ring.current!.clear();
    setVersion((v) => v + 1);
  }, []);
  return { ring: ring.current, version, clearLogs };
}
