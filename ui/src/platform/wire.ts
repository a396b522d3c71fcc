// The bridge's reply format, free of any page global so that a worker can
// decode replies as well as the page (see the protocol in ./index.ts).

/** Turns anything thrown or rejected into the plain error text callers get. */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  return String(error);
}

/** Commands the bridge answers itself, for messages and replies too large for one message. */
export const PIECE_COMMANDS = { take: "bridge:take", append: "bridge:append", send: "bridge:send" } as const;

/** How the backend announces a reply that is taken in pieces: {"pieces": {"id", "count"}}. */
export interface PiecesHeader {
  id: string;
  count: number;
}

/** A reply undecoded: its JSON text, in the pieces it crossed the bridge in. */
export interface ReplyText {
  cmd: string;
  pieces: string[];
}

/** A reply undecoded, its pieces read as they arrive (each is taken from the backend when asked for). */
export interface ReplyStream {
  cmd: string;
  pieces: AsyncIterable<string>;
}

const HEADER_START = '{"pieces":';

/** The announcement of a reply in pieces, or undefined for any other reply. */
export function piecesHeader(reply: unknown): PiecesHeader | undefined {
  let value: unknown = reply;
  if (typeof reply === "string") {
    // Only the short announcement is parsed here, never a whole large reply.
    if (!reply.startsWith(HEADER_START) || reply.length > 200) return undefined;
    try {
      value = JSON.parse(reply);
    } catch {
      return undefined;
    }
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return undefined;
  const header = (value as { pieces?: unknown }).pieces;
  if (header === null || typeof header !== "object") return undefined;
  const { id, count } = header as { id?: unknown; count?: unknown };
  return typeof id === "string" && typeof count === "number" && Number.isInteger(count) && count > 0
    ? { id, count }
    : undefined;
}

/** The "ok" value of a reply (the object or its JSON text); throws the "err" text. */
export function decodeReply(cmd: string, reply: unknown): unknown {
  // The reply is the object itself; its JSON text is accepted too so the
  // backend may answer with either kind of JSC value.
  if (typeof reply === "string") {
    try {
      reply = JSON.parse(reply);
    } catch {
      throw `invalid reply to \`${cmd}\`: not JSON`;
    }
  }
  if (reply !== null && typeof reply === "object" && !Array.isArray(reply)) {
    const record = reply as Record<string, unknown>;
    if ("err" in record) throw typeof record.err === "string" ? record.err : JSON.stringify(record.err);
    if ("ok" in record) return record.ok === undefined ? null : record.ok;
  }
  throw `invalid reply to \`${cmd}\`: expected {"ok": ...} or {"err": ...}`;
}

/**
 * `text` cut into pieces of at most `pieceChars` UTF-16 units (a pair more
 * only when `pieceChars` is 1), never inside a surrogate pair, so that each
 * piece is valid text on its own.
 */
export function splitText(text: string, pieceChars: number): string[] {
  if (text.length <= pieceChars) return [text];
  const pieces: string[] = [];
  for (let start = 0; start < text.length; ) {
    let end = Math.min(text.length, start + pieceChars);
    const last = text.charCodeAt(end - 1);
    // A pair cut in two: end before it, or, in a piece of one unit, after it.
    if (end < text.length && last >= 0xd800 && last <= 0xdbff) end += end - 1 > start ? -1 : 1;
    pieces.push(text.slice(start, end));
    start = end;
  }
  return pieces;
}
