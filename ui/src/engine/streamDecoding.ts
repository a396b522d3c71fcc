// Decoding of the core's streamed replies (/logs and /traffic): one JSON
// object per line, in body pieces that may cut a line, or even a character,
// anywhere. Partial text is kept until its line is complete, and every line
// is parsed on its own.

export class LineDecoder {
  private readonly decoder = new TextDecoder("utf-8");
  private pending = "";

  /** The lines completed by this piece (without their line feeds). */
  push(piece: Uint8Array): string[] {
    return this.split(this.pending + this.decoder.decode(piece, { stream: true }));
  }

  /** What is left when the body ends: a last line without its line feed. */
  end(): string[] {
    const rest = this.pending + this.decoder.decode();
    this.pending = "";
    return rest === "" ? [] : [rest.endsWith("\r") ? rest.slice(0, -1) : rest];
  }

  private split(text: string): string[] {
    const lines = text.split("\n");
    this.pending = lines.pop() ?? "";
    // Most streams have no carriage returns: no second array for them.
    return text.includes("\r") ? lines.map((line) => (line.endsWith("\r") ? line.slice(0, -1) : line)) : lines;
  }
}

const LF = 10;

interface LineBytes {
  /** Whole lines: from a line's start to just after a line feed. */
  bytes: Uint8Array;
  lines: number;
}

/**
 * Bytes of a line stream not yet decoded, kept as whole lines and cut only at
 * line feeds (a UTF-8 character never holds one, so every cut is at a
 * character boundary too). Only the newest `capacity` whole lines are kept:
 * older ones are dropped as bytes and never decoded, so a reader that falls
 * behind a fast stream catches up with work bounded by what it keeps rather
 * than by what arrived, and a read of many megabytes costs a scan of its
 * tail.
 */
export class TailLines {
  private readonly whole: LineBytes[] = [];
  // The unfinished last line, in the pieces it came in.
  private partial: Uint8Array[] = [];
  private count = 0;

  constructor(readonly capacity: number) {
    if (!Number.isInteger(capacity) || capacity < 1) throw new RangeError(`a line queue needs room for a line, not ${capacity}`);
  }

  /** Whole lines held. */
  get lines(): number {
    return this.count;
  }

  /** Queues a piece of the stream; answers the line feeds it held (the lines it ended, kept or not). */
  push(piece: Uint8Array): number {
    const last = piece.lastIndexOf(LF);
    if (last < 0) {
      if (piece.length > 0) this.partial.push(piece);
      return 0;
    }
    // The piece's line feeds, counted from its end and no further back than
    // the capacity: a feed before the newest `capacity` lines ends a line
    // that could not stay, and everything up to it goes unread.
    let found = 0;
    let first = last;
    let cut = -1;
    for (let at = last; at >= 0; ) {
      const feed = piece.lastIndexOf(LF, at);
      if (feed < 0) break;
      if (found === this.capacity) {
        cut = feed;
        break;
      }
      found++;
      first = feed;
      at = feed - 1;
    }
    let feeds = found;
    if (cut >= 0) {
      this.whole.length = 0;
      this.whole.push({ bytes: piece.subarray(cut + 1, last + 1), lines: found });
      this.count = found;
      feeds += countFeeds(piece.subarray(0, cut + 1));
    } else {
      this.count += found;
      let from = 0;
      if (this.partial.length > 0) {
        // The piece's first line completes the unfinished one.
        const head = this.partial.reduce((sum, p) => sum + p.length, 0);
        const line = new Uint8Array(head + first + 1);
        let at = 0;
        for (const p of this.partial) {
          line.set(p, at);
          at += p.length;
        }
        line.set(piece.subarray(0, first + 1), at);
        this.whole.push({ bytes: line, lines: 1 });
        from = first + 1;
        found--;
      }
      if (found > 0) this.whole.push({ bytes: piece.subarray(from, last + 1), lines: found });
      this.trim();
    }
    this.partial = last + 1 < piece.length ? [piece.subarray(last + 1)] : [];
    return feeds;
  }

  /**
   * The oldest whole lines held, at most `maxBytes` of them (or the oldest
   * line alone when it is longer); null when no whole line is held.
   */
  take(maxBytes: number): Uint8Array | null {
    const head = this.whole[0];
    if (!head) return null;
    if (head.bytes.length <= maxBytes) {
      this.whole.shift();
      this.count -= head.lines;
      return head.bytes;
    }
    let end = maxBytes > 0 ? head.bytes.lastIndexOf(LF, maxBytes - 1) : -1;
    if (end < 0) end = head.bytes.indexOf(LF, maxBytes);
    const out = head.bytes.subarray(0, end + 1);
    const lines = countFeeds(out);
    head.bytes = head.bytes.subarray(end + 1);
    head.lines -= lines;
    this.count -= lines;
    return out;
  }

  /** The unfinished last line (once the stream has ended); empties the queue. */
  rest(): Uint8Array {
    const rest = this.partial.length === 1 ? this.partial[0] : concat(this.partial);
    this.partial = [];
    return rest;
  }

  private trim(): void {
    while (this.count > this.capacity) {
      const head = this.whole[0];
      const excess = this.count - this.capacity;
      if (head.lines <= excess) {
        this.whole.shift();
        this.count -= head.lines;
        continue;
      }
      let at = -1;
      for (let i = 0; i < excess; i++) at = head.bytes.indexOf(LF, at + 1);
      head.bytes = head.bytes.subarray(at + 1);
      head.lines -= excess;
      this.count -= excess;
    }
  }
}

function countFeeds(bytes: Uint8Array): number {
  let lines = 0;
  for (let at = bytes.indexOf(LF); at >= 0; at = bytes.indexOf(LF, at + 1)) lines++;
  return lines;
}

function concat(pieces: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(pieces.reduce((sum, p) => sum + p.length, 0));
  let at = 0;
  for (const p of pieces) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export interface LogEntry {
  type: string;
  payload: string;
  message: string;
  timestamp: string;
}

/** Local time as HH:MM:SS (24-hour clock). */
export function timeOfDay(date: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

function text(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === undefined || value === null) return String(value);
  return typeof value === "object" ? JSON.stringify(value) : String(value);
}

/** A log entry from one line of /logs; null for a blank or unparsable line (the latter reported). */
export function parseLogLine(line: string, received: Date = new Date()): LogEntry | null {
  return parseLogLineAt(line, timeOfDay(received));
}

/** As parseLogLine, with the time of reception already written out (lines read together share it). */
export function parseLogLineAt(line: string, timestamp: string): LogEntry | null {
  const record = readLogRecord(line);
  if (!record) return null;
  const type = text(record.type);
  const payload = text(record.payload);
  return { type, payload, message: `[${type}] ${payload}`, timestamp };
}

/**
 * The `type` and `payload` of one line of /logs pushed onto the two columns;
 * false for a blank or unparsable line (the latter reported). For a reader
 * that keeps entries as columns and has no use for each one's message.
 */
export function pushLogFields(line: string, types: string[], payloads: string[]): boolean {
  const record = readLogRecord(line);
  if (!record) return false;
  types.push(text(record.type));
  payloads.push(text(record.payload));
  return true;
}

function readLogRecord(line: string): Record<string, unknown> | null {
  if (line.trim() === "") return null;
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch (error) {
    console.error("Failed to parse log:", error);
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    console.error("Failed to parse log:", line);
    return null;
  }
  return value as Record<string, unknown>;
}

export interface TrafficSample {
  upload: number;
  download: number;
}

export const NO_TRAFFIC: TrafficSample = { upload: 0, download: 0 };

function rate(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** A sample from one line of /traffic; null for a blank or unparsable line (the latter reported). */
export function parseTrafficLine(line: string): TrafficSample | null {
  if (line.trim() === "") return null;
  try {
    const value = JSON.parse(line) as unknown;
    if (value === null || typeof value !== "object" || Array.isArray(value)) throw new Error(`not an object: ${line}`);
    const record = value as Record<string, unknown>;
    return { upload: rate(record.up), download: rate(record.down) };
  } catch (error) {
    console.error("Failed to parse network speed data:", error);
    return null;
  }
}

/** Bytes per second as "1.5 KB/s": one decimal, units up to GB. */
export function formatSpeed(bytesPerSecond: number): string {
  const units = ["B", "KB", "MB", "GB"];
  let value = bytesPerSecond;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(1)} ${units[unit]}/s`;
}
