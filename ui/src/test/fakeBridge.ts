// A stand-in for the native side: the "varnox" script message handler with
// reply, answering each command from a table of handlers, and a recorder of
// every message sent. Handlers return the wire reply itself ({ok} / {err}),
// or throw / reject to make WebKit's own Promise reject.

export interface SentMessage {
  cmd: string;
  args: Record<string, unknown>;
}

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  sent: SentMessage[];
  on(cmd: string, handler: CommandHandler): void;
  calls(cmd: string): Record<string, unknown>[];
  /** What the backend does to deliver an event. */
  dispatch(name: string, payload: unknown): void;
  remove(): void;
}

export function installFakeBridge(handlers: Record<string, CommandHandler> = {}): FakeBridge {
  const table = new Map(Object.entries(handlers));
  const sent: SentMessage[] = [];
  window.webkit = {
    messageHandlers: {
      varnox: {
        postMessage(message: { cmd: string; args: unknown }) {
          const record = { cmd: message.cmd, args: message.args as Record<string, unknown> };
          sent.push(record);
          const handler = table.get(record.cmd);
          if (!handler) return Promise.resolve({ err: `command ${record.cmd} not found` });
          try {
            return Promise.resolve(handler(record.args));
          } catch (error) {
            return Promise.reject(error);
          }
        },
      },
    },
  };
  return {
    sent,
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
