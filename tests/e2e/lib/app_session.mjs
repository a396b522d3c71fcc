// The real app driven through WebKitWebDriver by webdriverio. The driver
// starts the app ("--automation", honoured by test builds only) in the run's
// desktop; the app hands the driver its main window's view. Everything the
// app prints goes to the driver's output, which the run keeps as the app's
// output log.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { freePort } from './desktop.mjs';
import { nonLoopback } from './endpoints.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// webdriverio is a devDependency of the interface, installed in ui/.
async function loadWebdriverio() {
  const manifestPath = path.join(repo, 'ui/node_modules/webdriverio/package.json');
  const manifest = JSON.parse(fs.readFileSync(manifestPath, 'utf8'));
  const entry = manifest.exports['.'].import;
  return import(pathToFileURL(path.join(path.dirname(manifestPath), entry)).href);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function driverReady(port, driver, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (driver.exitCode !== null) return false;
    try {
      const reply = await fetch(`http://127.0.0.1:${port}/status`);
      if (reply.ok) return true;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  return false;
}

export class AppSession {
  // app: the executable; outputLog: where the driver's and app's output go.
  static async start(desktop, { app, outputLog, timeoutMs = 90000 }) {
    const { remote } = await loadWebdriverio();
    const session = new AppSession();
    session.desktop = desktop;
    session.outputLog = outputLog;
    fs.mkdirSync(path.dirname(outputLog), { recursive: true });
    const out = fs.openSync(outputLog, 'w');

    // The port is free when chosen; another suite may take it before the
    // driver binds it, so a driver that does not come up is started again.
    for (let attempt = 1; ; attempt++) {
      const port = await freePort();
      const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
        stdio: ['ignore', out, out],
        env: desktop.baseEnv(),
      });
      driver.on('error', () => {});
      if (await driverReady(port, driver, 15000)) {
        session.driver = driver;
        session.port = port;
        break;
      }
      driver.kill('SIGKILL');
      if (attempt === 3) throw new Error(`WebKitWebDriver did not start; see ${outputLog}`);
    }
    fs.closeSync(out);

    session.browser = await remote({
      hostname: '127.0.0.1',
      port: session.port,
      logLevel: 'warn',
      connectionRetryTimeout: timeoutMs,
      connectionRetryCount: 0,
      waitforTimeout: 20000,
      waitforInterval: 100,
      capabilities: {
        'wdio:enforceWebDriverClassic': true,
        'webkitgtk:browserOptions': { binary: app, args: ['--automation'] },
      },
    });
    return session;
  }

  // Calls a command through the page's own bridge, as the interface does;
  // answers {ok} or {err}.
  async invoke(cmd, args = {}) {
    const reply = await this.browser.execute(
      async (c, a) => window.webkit.messageHandlers.varnox.postMessage({ cmd: c, args: a }),
      cmd,
      args,
    );
    return typeof reply === 'string' ? JSON.parse(reply) : reply;
  }

  // The page's table of outside addresses must point only at loopback.
  async checkLoopback() {
    const table = await this.browser.execute(() => window.__VARNOX__?.config?.endpoints ?? null);
    if (!table) throw new Error('the page has no table of outside addresses');
    const bad = nonLoopback(table);
    if (bad.length)
      throw new Error(`outside addresses not pointed at loopback (add them to tests/e2e/lib/endpoints.mjs): ${bad.join(', ')}`);
  }

  // The run's display, taken from the X server and trimmed to its windows:
  // WebKitWebDriver's own screenshot command waits for a frame that an
  // unaccelerated Xvfb view may never paint, and the display also shows
  // native dialogs. ("-screen" reads the screen as shown; the root window
  // alone reads black.)
  async screenshot(file) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    const run = (program, args) => {
      const child = spawn(program, args, { stdio: 'ignore' });
      return Promise.race([
        new Promise((resolve) => child.once('exit', resolve).once('error', () => resolve('not started'))),
        sleep(15000).then(() => (child.kill('SIGKILL'), 'timed out')),
      ]);
    };
    const grabbed = await run('import', ['-display', this.desktop.display, '-window', 'root', '-screen', file]);
    if (grabbed !== 0) throw new Error(`the screenshot was not taken (import: ${grabbed})`);
    await run('convert', [file, '-trim', '+repage', file]);
    return file;
  }

  async stop() {
    if (this.browser) {
      // Ending the session ends the app the driver started.
      await Promise.race([this.browser.deleteSession().catch(() => {}), sleep(10000)]);
      this.browser = null;
    }
    if (this.driver && this.driver.exitCode === null) {
      this.driver.kill('SIGTERM');
      await Promise.race([new Promise((resolve) => this.driver.once('exit', resolve)), sleep(5000)]);
      if (this.driver.exitCode === null) this.driver.kill('SIGKILL');
    }
  }
}
