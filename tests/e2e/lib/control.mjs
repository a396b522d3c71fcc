// The app's test-control socket (test builds only): what WebDriver cannot
// reach, above all the native message dialogs that a user reads and
// answers. A journey that uses it calls `useControl(desktop)` in its prepare(),
// which names the socket in the app's environment, and `Control.connect`
// once the app runs.
import net from 'node:net';
import path from 'node:path';

import { until } from './desktop.mjs';

export function useControl(desktop) {
  const socket = path.join(desktop.dir, 'control.sock');
  desktop.extraEnv.VARNOX_TEST_CONTROL = socket;
  return socket;
}

export class Control {
  static async connect(socketPath, timeoutMs = 30000) {
    const control = new Control();
    await until(
      () =>
        new Promise((resolve) => {
          const socket = net.connect(socketPath, () => {
            control.#attach(socket);
            resolve(true);
          });
          socket.on('error', () => resolve(false));
        }),
      `the control socket ${socketPath}`,
      timeoutMs,
    );
    return control;
  }

  #socket;
  #buffer = '';
  #next = 1;
  #waiting = new Map();

  #attach(socket) {
    this.#socket = socket;
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      this.#buffer += chunk;
      for (let newline; (newline = this.#buffer.indexOf('\n')) >= 0; ) {
        const reply = JSON.parse(this.#buffer.slice(0, newline));
        this.#buffer = this.#buffer.slice(newline + 1);
        const settle = this.#waiting.get(reply.id);
        this.#waiting.delete(reply.id);
        settle?.(reply);
      }
    });
    socket.on('close', () => {
      for (const settle of this.#waiting.values()) settle({ err: 'the control socket closed' });
      this.#waiting.clear();
    });
  }

  // One request; answers its "ok" value or throws its "err".
  op(request) {
    const id = this.#next++;
    return new Promise((resolve, reject) => {
      this.#waiting.set(id, (reply) => ('err' in reply ? reject(new Error(reply.err)) : resolve(reply.ok)));
      this.#socket.write(`${JSON.stringify({ ...request, id })}\n`);
    });
  }

  // The newest native dialog ({kind, title, text, messageType, buttons...}), or null.
  dialog() {
    return this.op({ op: 'dialog' });
  }

  // Waits for a native dialog and answers what it shows, leaving it open
  // (for a screenshot, or for a second look at what else is shown).
  async nextDialog({ timeoutMs = 30000 } = {}) {
    let shown = null;
    await until(async () => (shown = await this.dialog()) !== null, 'a dialog', timeoutMs);
    return shown;
  }

  // Waits for a native dialog and answers it as the user would ("ok",
  // "cancel", "yes", "no", "close"); answers what the dialog showed.
  async answerDialog(response, { timeoutMs = 20000 } = {}) {
    const shown = await this.nextDialog({ timeoutMs });
    await this.op({ op: 'dialog', response });
    return shown;
  }

  close() {
    this.#socket?.destroy();
  }
}
