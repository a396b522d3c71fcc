// The reading of the core's /logs stream for the log window, made to run in
// a worker of its own: the fetch, the cutting into lines and the parsing of
// each line happen there, and the page only takes the newest entries when
// it is ready to show them. A flood of lines (tens of megabytes a minute)
// then costs the page's thread no more than the entries it shows.
//
// Imports stay within the stream decoding, so the worker's script holds no
// part of the interface.
import { pushLogFields, TailLines, timeOfDay } from "../engine/streamDecoding";

/** What the page asks of the reader. Each stream is named by the page's id. */
export type ToLogReader =
  | { kind: "open"; id: number; url: string; secret: string; capacity: number; quietMs: number }
  /** The entries parsed since the last take. */
  | { kind: "take"; id: number }
  /** Stops reading; the entries not taken yet come back first. */
  | { kind: "close"; id: number };

/** Entries as columns: arrays of strings cost the page far less to receive than objects. */
export interface EntryColumns {
  types: string[];
  payloads: string[];
  timestamps: string[];
}

export type FromLogReader =
  | { kind: "ready" }
  /** The stream's reply came: lines are on their way. */
  | { kind: "opened"; id: number }
  /** Entries wait to be taken (said once after each take). */
  | { kind: "waiting"; id: number }
  /** Entries wait, and no line has come for the quiet time: the end of a flood, or a line on its own. */
  | { kind: "quiet"; id: number }
  /**
   * Entries parsed since the last take, in pieces of at most TAKE_PIECE
   * (`last` marks the take's last piece), and how many lines the stream has
   * brought in all (kept or not).
   */
  | ({ kind: "entries"; id: number; read: number; last: boolean } & EntryColumns)
  | { kind: "end"; id: number; outcome: "ended" | "failed"; stage?: "open" | "read"; error?: string }
  /** The stream is closed and nothing more comes for it. */
  | { kind: "closed"; id: number };

export type ReaderFetch = (input: string, init: RequestInit) => Promise<Response>;

/**
 * Entries per message of a take. The page shows each piece as it comes, a
 * task of its own: a take of a full list (ten thousand entries) in one
 * message held the page's thread for tens of milliseconds at once.
 */
export const TAKE_PIECE = 1500;
// Whole lines decoded at a time.
const PARSE_BYTES = 256 * 1024;

class Stream {
  readonly controller = new AbortController();
  readonly queue: TailLines;
  private readonly decoder = new TextDecoder("utf-8");
  // Parsed (on a take, when the stream pauses, and when a second ends) and
  // not yet taken: the newest `capacity` of them, from `start` on, kept as
  // the columns they are sent in.
  private pending: EntryColumns = noEntries();
  private start = 0;
  private notified = false;
  // One timer for the quiet time, set again from where it stands rather than
  // for every piece of a flood.
  private quietTimer: ReturnType<typeof setTimeout> | null = null;
  private lastPieceAt = 0;
  // The second the queued lines came in, written out: a line shows the time
  // it was received, however long it waits to be taken.
  private second = Number.NaN;
  private stamp = "";
  closed = false;
  /** Lines the stream has brought, those dropped unread included. */
  read = 0;

  constructor(
    readonly id: number,
    readonly capacity: number,
    private readonly quietMs: number,
    private readonly post: (message: FromLogReader) => void,
  ) {
    this.queue = new TailLines(capacity);
  }

  get waiting(): number {
    return this.pending.types.length - this.start + this.queue.lines;
  }

  /** A piece of the body, queued as bytes until taken. */
  received(piece: Uint8Array): void {
    const now = Date.now();
    if (Math.floor(now / 1000) !== this.second) {
      // The lines of the second that ended are parsed with its time.
      this.parse();
      this.second = Math.floor(now / 1000);
      this.stamp = timeOfDay(new Date(now));
    }
    // Lines that a flood pushes out of the newest `capacity` before the next
    // take are dropped as bytes, never decoded or parsed.
    this.read += this.queue.push(piece);
    this.settle();
    this.lastPieceAt = performance.now();
    this.quietTimer ??= setTimeout(this.checkQuiet, this.quietMs);
  }

  /** The body ended: its last line, even without a line feed, is parsed too. */
  ended(): void {
    this.parse();
    this.add(this.decoder.decode(this.queue.rest()));
    this.settle();
    this.quiet();
  }

  parse(): void {
    for (let bytes = this.queue.take(PARSE_BYTES); bytes; bytes = this.queue.take(PARSE_BYTES)) {
      // Whole lines, cut at line feeds: never a character split in two.
      const text = this.decoder.decode(bytes);
      this.add(text.slice(0, -1));
    }
    this.settle();
  }

  /** The entries waiting (lines still queued parsed first), in pieces of at most `piece`; at least one piece, perhaps empty. */
  take(piece: number): EntryColumns[] {
    this.parse();
    const count = this.pending.types.length;
    const pieces: EntryColumns[] = [];
    if (this.start === 0 && count <= piece) pieces.push(this.pending);
    else for (let from = this.start; from < count; from += piece) pieces.push(sliceColumns(this.pending, from, from + piece));
    this.pending = noEntries();
    this.start = 0;
    this.notified = false;
    return pieces;
  }

  stop(): void {
    this.closed = true;
    this.clearQuietTimer();
    this.controller.abort();
  }

  // Lines separated by line feeds (carriage returns before them dropped).
  private add(text: string): void {
    if (text === "") return;
    const { types, payloads, timestamps } = this.pending;
    for (const line of text.split("\n")) {
      if (pushLogFields(line.endsWith("\r") ? line.slice(0, -1) : line, types, payloads)) timestamps.push(this.stamp);
    }
    // Only the newest `capacity` could be shown: older ones go untaken.
    if (types.length - this.start > this.capacity) this.start = types.length - this.capacity;
    if (this.start > this.capacity) {
      this.pending = sliceColumns(this.pending, this.start);
      this.start = 0;
    }
  }

  private settle(): void {
    if (this.waiting > 0 && !this.notified && !this.closed) {
      this.notified = true;
      this.post({ kind: "waiting", id: this.id });
    }
  }

  private readonly checkQuiet = (): void => {
    this.quietTimer = null;
    const pause = performance.now() - this.lastPieceAt;
    if (pause >= this.quietMs) this.quiet();
    else this.quietTimer = setTimeout(this.checkQuiet, this.quietMs - pause);
  };

  private clearQuietTimer(): void {
    if (this.quietTimer !== null) clearTimeout(this.quietTimer);
    this.quietTimer = null;
  }

  private quiet(): void {
    this.clearQuietTimer();
    this.parse();
    if (this.waiting > 0 && !this.closed) this.post({ kind: "quiet", id: this.id });
  }
}

/**
 * The reader's side: streams by id, each read as fast as it arrives, its
 * lines kept as bytes until parsed and as entries until taken, never more
 * than the list could keep of either.
 */
export class LogStreamReader {
  private readonly streams = new Map<number, Stream>();

  constructor(
    private readonly post: (message: FromLogReader) => void,
    private readonly fetchBody: ReaderFetch = (input, init) => fetch(input, init),
  ) {}

  handle(message: ToLogReader): void {
    switch (message.kind) {
      case "open":
        return void this.open(message);
      case "take": {
        const stream = this.streams.get(message.id);
        if (!stream) return;
        return this.send(stream);
      }
      case "close": {
        const stream = this.streams.get(message.id);
        if (!stream) return this.post({ kind: "closed", id: message.id });
        this.streams.delete(message.id);
        stream.stop();
        if (stream.waiting > 0) this.send(stream);
        return this.post({ kind: "closed", id: message.id });
      }
    }
  }

  private send(stream: Stream): void {
    const pieces = stream.take(TAKE_PIECE);
    pieces.forEach((columns, i) => this.post({ kind: "entries", id: stream.id, read: stream.read, last: i === pieces.length - 1, ...columns }));
  }

  private async open({ id, url, secret, capacity, quietMs }: Extract<ToLogReader, { kind: "open" }>): Promise<void> {
    const stream = new Stream(id, capacity, quietMs, this.post);
    this.streams.set(id, stream);
    const end = (outcome: "ended" | "failed", stage?: "open" | "read", error?: unknown) => {
      if (stream.closed) return;
      this.post(error === undefined ? { kind: "end", id, outcome } : { kind: "end", id, outcome, stage, error: describe(error) });
    };
    let reader: ReadableStreamDefaultReader<Uint8Array>;
    try {
      // "no-store": the network process would otherwise keep a copy of the
      // endless body for its disk cache as it arrives.
      const response = await this.fetchBody(url, {
        headers: { Authorization: `Bearer ${secret}` },
        cache: "no-store",
        signal: stream.controller.signal,
      });
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      if (!response.body) throw new Error("the response has no body");
      reader = response.body.getReader();
    } catch (error) {
      return end("failed", "open", error);
    }
    if (!stream.closed) this.post({ kind: "opened", id });
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (stream.closed) return void reader.cancel().catch(() => {});
        if (done) break;
        stream.received(value);
      }
    } catch (error) {
      return end("failed", "read", error);
    }
    stream.ended();
    end("ended");
  }
}

function noEntries(): EntryColumns {
  return { types: [], payloads: [], timestamps: [] };
}

function sliceColumns({ types, payloads, timestamps }: EntryColumns, from: number, to?: number): EntryColumns {
  return { types: types.slice(from, to), payloads: payloads.slice(from, to), timestamps: timestamps.slice(from, to) };
}

function describe(error: unknown): string {
  return error instanceof Error ? `${error.name}: ${error.message}` : String(error);
}
