// Work on whole subscriptions (tens of megabytes of JSON) that would hold the
// page's main thread for seconds: decoding the bridge's replies, parsing,
// serialising and splicing nodes. It runs in the data worker (offThread.ts),
// or in the page where no worker can start. A parsed subscription stays
// here under a handle, so that it never has to be copied back to the page,
// and long texts cross between page and worker a piece per message, so that
// no single copy holds the page up.
import { decodeReply, splitText } from "../platform/wire";
import { addNodes, holdsNodes, SUBSCRIPTION_CONFIG_MISSING } from "./nodes";

interface Held {
  data: unknown;
  /** The data's JSON text, made once when it is first stored. */
  text?: string;
}

const held = new Map<number, Held>();
let nextHandle = 1;
/** Texts in transit, by a key the page chose: pieces put in, or pieces to be taken. */
const texts = new Map<number, string[]>();

function hold(data: unknown): number {
  const handle = nextHandle++;
  held.set(handle, { data });
  return handle;
}

function entry(handle: number): Held {
  const found = held.get(handle);
  if (!found) throw new Error(`no held subscription ${handle}`);
  return found;
}

/** The whole text put in under `key`, forgotten here. */
function takeText(key: number): string {
  const pieces = texts.get(key) ?? [];
  texts.delete(key);
  return pieces.join("");
}

/** Leaves `text` in pieces under `key`; answers their count. */
function leaveText(key: number, text: string, pieceChars: number): number {
  const pieces = splitText(text, pieceChars);
  texts.set(key, pieces);
  return pieces.length;
}

/** The length of `text` in UTF-8 bytes. */
export function utf8Length(text: string): number {
  let bytes = text.length;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    // A surrogate pair (two units) is four bytes.
    if (unit >= 0x80) bytes += unit < 0x800 || (unit >= 0xd800 && unit <= 0xdfff) ? 1 : 2;
  }
  return bytes;
}

export interface FetchedSummary {
  handle: number;
  status: number;
  headers: Record<string, string>;
  /** The data is a configuration: it holds at least one node the builder would keep. */
  configuration: boolean;
  /** Why a 200 body was not read whole ("too_large", "timeout", "cut_short"), when the backend says. */
  bodyError?: string;
}

export interface StoredSummary {
  rows: number;
  /** The first row's configuration, parsed; absent when there is no row. */
  handle?: number;
}

/**
 * How the configuration is to be written: as the text of `call` (with the
 * configuration as `args.data`) when that is at most `callBytes` of UTF-8,
 * else as the bare text; either in pieces of at most `pieceChars`.
 */
export interface ConfigWrite {
  call: { cmd: string; args: Record<string, unknown> };
  callBytes: number;
  pieceChars: number;
}

/** `prepared`: the pieces are the text of the write call; otherwise of the configuration alone. */
export type SpliceResult = { missing: true } | { missing: false; warnings: string[]; count: number; prepared: boolean };

/** A call prepared as text: the arguments, with the held data's JSON text put in at `values[index]`. */
export interface PreparedCall {
  cmd: string;
  args: { values: unknown[]; [name: string]: unknown };
  index: number;
}

export const heavyWork = {
  /** Adds a piece to the text under `key`. */
  putPiece(key: number, piece: string): void {
    const pieces = texts.get(key);
    if (pieces) pieces.push(piece);
    else texts.set(key, [piece]);
  },

  /** Piece `index` of the text left under `key`; the text is forgotten after its last piece. */
  takePiece(key: number, index: number): string {
    const pieces = texts.get(key);
    if (!pieces || index >= pieces.length) throw new Error(`no piece ${index} of text ${key}`);
    if (index === pieces.length - 1) texts.delete(key);
    return pieces[index];
  },

  /** Forgets a text that is no longer wanted. */
  dropText(key: number): void {
    texts.delete(key);
  },

  /** The reply of fetch_config_with_optimal_dns (its text under `key`); throws the reply's error text. */
  openFetchReply(cmd: string, key: number): FetchedSummary {
    const reply = decodeReply(cmd, takeText(key)) as {
      data?: unknown;
      headers?: Record<string, string> | null;
      status: number;
      bodyError?: unknown;
    };
    const data = reply.data ?? null;
    const summary: FetchedSummary = { handle: hold(data), status: reply.status, headers: reply.headers ?? {}, configuration: holdsNodes(data) };
    if (typeof reply.bodyError === "string") summary.bodyError = reply.bodyError;
    return summary;
  },

  /** The reply of a text-file read, parsed as JSON; throws the read's or the parse's error. */
  openTextFileReply(cmd: string, key: number): { handle: number; configuration: boolean } {
    const text = decodeReply(cmd, takeText(key)) as string;
    const data: unknown = JSON.parse(text);
    return { handle: hold(data), configuration: holdsNodes(data) };
  },

  /** The reply of the select of a stored configuration; throws the read's or the parse's error. */
  openStoredReply(cmd: string, key: number): StoredSummary {
    const rows = decodeReply(cmd, takeText(key)) as { config_content: string }[];
    if (rows.length === 0) return { rows: 0 };
    return { rows: rows.length, handle: hold(JSON.parse(rows[0].config_content)) };
  },

  /**
   * The JSON text of the call, with the held data's JSON text as one of its
   * values, left in pieces under `outKey`; answers their count.
   */
  prepareCall(handle: number, call: PreparedCall, pieceChars: number, outKey: number): number {
    const found = entry(handle);
    found.text ??= JSON.stringify(found.data);
    const values = [...call.args.values];
    values[call.index] = found.text;
    return leaveText(outKey, JSON.stringify({ cmd: call.cmd, args: { ...call.args, values } }), pieceChars);
  },

  /**
   * The configuration with the held subscription's nodes added, as compact
   * JSON left in pieces under `outKey` (within its write call where that
   * fits one call), and the warnings of the nodes refused. `missing` when
   * there is no subscription or it has no outbounds list.
   */
  spliceNodes(handle: number | undefined, config: { outbounds: unknown[] }, write: ConfigWrite, outKey: number): SpliceResult {
    const warnings: string[] = [];
    try {
      addNodes(config, handle === undefined ? undefined : entry(handle).data, (line) => warnings.push(line));
    } catch (error) {
      if (error instanceof Error && error.message === SUBSCRIPTION_CONFIG_MISSING) return { missing: true };
      throw error;
    }
    const text = JSON.stringify(config);
    // UTF-8 is never shorter than UTF-16 counted in units: most texts too long are known at once.
    if (text.length <= write.callBytes) {
      const call = JSON.stringify({ cmd: write.call.cmd, args: { ...write.call.args, data: text } });
      if (utf8Length(call) <= write.callBytes)
        return { missing: false, warnings, count: leaveText(outKey, call, write.pieceChars), prepared: true };
    }
    return { missing: false, warnings, count: leaveText(outKey, text, write.pieceChars), prepared: false };
  },

  /** The held data itself, copied to the caller. */
  take(handle: number): unknown {
    return entry(handle).data;
  },

  release(handle: number): void {
    held.delete(handle);
  },

  /** How many values and texts are held (tests: everything is released). */
  heldCount(): number {
    return held.size + texts.size;
  },
};

export type HeavyWork = typeof heavyWork;
export type HeavyOp = keyof HeavyWork;
