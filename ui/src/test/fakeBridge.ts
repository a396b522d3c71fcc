// A stand-in for the native side: the "varnox" script message handler with
// reply, answering each command from a table of handlers, and a recorder of
// every message sent. Handlers return the wire reply itself ({ok} / {err}),
// or throw / reject to make WebKit's own Promise reject. Like the backend, it
// assembles calls sent in pieces and, when asked to, hands out long replies
// in pieces.
import { PIECE_COMMANDS } from "../platform/wire";

export interface SentMessage {
  cmd: string;
  args: Record<string, unknown>;
}

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  /** Every call, a call sent in pieces once it is assembled. */
  sent: SentMessage[];
  /** The messages of the piece protocol themselves. */
  pieceMessages: SentMessage[];
  on(cmd: string, handler: CommandHandler): void;
  calls(cmd: string): Record<string, unknown>[];
  /** What the backend does to deliver an event. */
  dispatch(name: string, payload: unknown): void;
  remove(): void;
}

export interface FakeBridgeOptions {
  /** Replies whose JSON text is longer than this are handed out in pieces of this length. */
  replyPieceChars?: number;
}

export function installFakeBridge(handlers: Record<string, CommandHandler> = {}, options: FakeBridgeOptions = {}): FakeBridge {
  const table = new Map(Object.entries(handlers));
  const sent: SentMessage[] = [];
  const pieceMessages: SentMessage[] = [];
  const assembling = new Map<string, string>();
  const replies = new Map<string, string[]>();
  let nextReply = 1;

  function answer(record: SentMessage): Promise<unknown> {
    sent.push(record);
    const handler = table.get(record.cmd);
    if (!handler) return Promise.resolve({ err: `command ${record.cmd} not found` });
    let reply: Promise<unknown>;
    try {
      reply = Promise.resolve(handler(record.args));
    } catch (error) {
      return Promise.reject(error);
    }
    const limit = options.replyPieceChars;
    if (limit === undefined) return reply;
    return reply.then((value) => {
      const text = typeof value === "string" ? value : JSON.stringify(value);
      if (text.length <= limit) return value;
      const id = `r${nextReply++}`;
      const pieces: string[] = [];
      for (let i = 0; i < text.length; i += limit) pieces.push(text.slice(i, i + limit));
      replies.set(id, pieces);
      return JSON.stringify({ pieces: { id, count: pieces.length } });
    });
  }

  window.webkit = {
    messageHandlers: {
      varnox: {
        postMessage(message: { cmd: string; args: unknown }) {
          const record = { cmd: message.cmd, args: message.args as Record<string, unknown> };
          const { id, text, index } = record.args as { id: string; text: string; index: number };
          switch (record.cmd) {
            case PIECE_COMMANDS.append:
              pieceMessages.push(record);
              assembling.set(id, (assembling.get(id) ?? "") + text);
              return Promise.resolve({ ok: null });
            case PIECE_COMMANDS.send: {
              pieceMessages.push(record);
              const whole = assembling.get(id);
              assembling.delete(id);
              if (whole === undefined) return Promise.resolve({ err: "invalid message: no pieces" });
              const call = JSON.parse(whole) as { cmd: string; args: Record<string, unknown> };
              return answer({ cmd: call.cmd, args: call.args });
            }
            case PIECE_COMMANDS.take: {
              pieceMessages.push(record);
              const pieces = replies.get(id);
              const piece = pieces?.[index];
              if (pieces && index === pieces.length - 1) replies.delete(id);
              return Promise.resolve(piece ?? null);
            }
            default:
              return answer(record);
          }
        },
      },
    },
  };
  return {
    sent,
    pieceMessages,
    on: (cmd, handler) => void table.set(cmd, handler),
    calls: (cmd) => sent.filter((m) => m.cmd === cmd).map((m) => m.args),
    dispatch: (name, payload) => window.__VARNOX__!.dispatchEvent(name, payload),
    remove: () => {
      delete window.webkit;
    },
  };
}

/** Lets queued promise callbacks run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}
