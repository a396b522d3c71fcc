// The desktop of one end-to-end run: a display of its own (Xvfb) with a
// window manager (openbox), a private session bus, a fresh profile (HOME and
// the XDG directories) and the outside addresses pointed at loopback. The run
// never touches the display or bus that other suites share.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { loopbackEndpoints } from './endpoints.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resolves with the first line a child writes to `stream`.
function firstLine(stream, what, timeoutMs) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`${what} gave no answer in ${timeoutMs} ms`)), timeoutMs);
    stream.on('data', (chunk) => {
      text += chunk;
      const newline = text.indexOf('\n');
      if (newline >= 0) {
        clearTimeout(timer);
        resolve(text.slice(0, newline).trim());
      }
    });
    stream.on('end', () => {
      clearTimeout(timer);
      reject(new Error(`${what} ended without an answer`));
    });
  });
}

// Polls `condition` every 50 ms until it holds; the wait helper of code
// that has no page to poll through.
export async function until(condition, what, timeoutMs = 20000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}`);
    await sleep(50);
  }
}

// A free port on 127.0.0.1 (the listener closes before the caller binds it).
// Whether something accepts connections on host:port.
export function listening(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export class Desktop {
  constructor() {
    this.children = [];
    // What a journey adds to the environment of the app (stub tools first on
    // PATH, a desktop's settings backend...), set in its prepare().
    this.extraEnv = {};
  }

  static async start({ withWindowManager = true } = {}) {
    const desktop = new Desktop();
    try {
      await desktop.#start(withWindowManager);
    } catch (error) {
      await desktop.stop();
      throw error;
    }
    return desktop;
  }

  async #start(withWindowManager) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'varnox-e2e-'));
    this.home = path.join(this.dir, 'home');
    for (const sub of ['.config', '.local/share', '.cache', 'runtime']) {
      fs.mkdirSync(path.join(this.home, sub), { recursive: true, mode: 0o700 });
    }
    this.endpointsFile = path.join(this.dir, 'endpoints.json');
    fs.writeFileSync(this.endpointsFile, JSON.stringify(loopbackEndpoints, null, 2));

    // Xvfb picks a free display number and writes it to the pipe.
    // Its own words go to a file: when it ends early, the wait for the
    // window manager says why. It listens on the abstract socket only, which
    // belongs to the network namespace: runs in namespaces of their own all
    // pick display 0, and a socket file in the shared /tmp would be replaced
    // by the next run's server, so that a client falling back to it (a window
    // manager among them) joins another run's display.
    this.xvfbLog = path.join(this.dir, 'xvfb.log');
    const xvfbOut = fs.openSync(this.xvfbLog, 'w');
    const xvfb = this.#spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp', '-nolisten', 'unix'], {
      stdio: ['ignore', xvfbOut, xvfbOut, 'pipe'],
    });
    fs.closeSync(xvfbOut);
    this.display = `:${await firstLine(xvfb.stdio[3], 'Xvfb', 15000)}`;

    const bus = this.#spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    this.busAddress = await firstLine(bus.stdout, 'dbus-daemon', 15000);

    if (withWindowManager) {
      const openbox = this.#spawn('openbox', ['--sm-disable'], {
        stdio: 'ignore',
        env: { ...this.baseEnv(), DISPLAY: this.display },
      });
      const ended = (child) => child.exitCode !== null || child.signalCode !== null;
      // Until openbox manages windows, a window would be mapped unmanaged. A
      // hang guard: on a loaded machine openbox can take well over 15 s.
      await until(async () => {
        if (ended(xvfb)) throw new Error(`Xvfb ${this.display} ended (${xvfb.exitCode ?? xvfb.signalCode}): ${fs.readFileSync(this.xvfbLog, 'utf8').trim().slice(-2000)}`);
        if (ended(openbox)) throw new Error(`openbox ended (${openbox.exitCode ?? openbox.signalCode}) on ${this.display}`);
        return this.#windowManagerReady();
      }, 'the window manager', 60000);
    }
  }

  // The environment of every program of the run: the profile, the display,
  // the bus and the loopback addresses, and nothing of the caller's desktop.
  baseEnv() {
    const env = {
      PATH: process.env.PATH,
      LANG: process.env.LANG ?? 'C.UTF-8',
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.home, '.config'),
      XDG_DATA_HOME: path.join(this.home, '.local/share'),
      XDG_CACHE_HOME: path.join(this.home, '.cache'),
      XDG_RUNTIME_DIR: path.join(this.home, 'runtime'),
      GSETTINGS_BACKEND: 'memory',
      NO_AT_BRIDGE: '1',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      VARNOX_ENDPOINTS_FILE: this.endpointsFile,
      VARNOX_WEBVIEW_CONSOLE: '1',
    };
    if (this.display) env.DISPLAY = this.display;
    if (this.busAddress) env.DBUS_SESSION_BUS_ADDRESS = this.busAddress;
    return { ...env, ...this.extraEnv };
  }

  // The app's own log file in the profile.
  appLogFile() {
    return path.join(this.home, '.local/share/cloud.quorlet.varnox/logs/Varnox.log');
  }

  // EWMH managers name their check window on the root window.
  async #windowManagerReady() {
    return new Promise((resolve) => {
      const probe = spawn('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], {
        stdio: ['ignore', 'pipe', 'ignore'],
        env: { PATH: process.env.PATH, DISPLAY: this.display },
      });
      let out = '';
      // A probe that never answers would hold the wait past its deadline
      // (until() looks at the clock only between probes): it counts as "not
      // yet".
      const timer = setTimeout(() => {
        probe.kill('SIGKILL');
        resolve(false);
      }, 10000);
      probe.stdout.on('data', (chunk) => (out += chunk));
      probe.on('error', () => {
        clearTimeout(timer);
        resolve(false);
      });
      probe.on('close', () => {
        clearTimeout(timer);
        resolve(/window id #/.test(out));
      });
    });
  }

  #spawn(command, args, options) {
    const child = spawn(command, args, { detached: false, ...options });
    child.on('error', () => {});
    this.children.push(child);
    return child;
  }

  async stop() {
    for (const child of this.children.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const exited = await Promise.race([
          new Promise((resolve) => child.once('exit', () => resolve(true))),
          sleep(5000).then(() => false),
        ]);
        if (!exited) child.kill('SIGKILL');
      }
    }
    this.children = [];
    if (this.dir) this.#endLeftovers();
    if (this.dir && !process.env.VARNOX_E2E_KEEP_PROFILE) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // A program of this run's own directory that is still running (the
  // stand-in core outlives an app that the driver ended without its quit
  // sequence) would otherwise keep running after the run.
  #endLeftovers() {
    const prefix = `${this.dir}/`;
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      let exe;
      try {
        exe = fs.readlinkSync(`/proc/${entry}/exe`);
      } catch {
        continue;
      }
      if (!exe.startsWith(prefix)) continue;
      try {
        process.kill(Number(entry), 'SIGKILL');
      } catch {
        // ended meanwhile
      }
    }
  }
}
