// Another program holds the proxy port when the user connects: the power
// tile brings up the repair modal naming that program's process, the repair
// ends it and frees the port, and the connection then comes up on that port.
import { spawn } from 'node:child_process';

import { freePort, until, listening } from '../lib/desktop.mjs';
import { addSubscription, engineKind, statusIs, tile } from '../lib/home.mjs';
import { Provider, useProviderForChecks, seedProfile } from '../lib/provider.mjs';
import { click, settled, shown } from '../lib/ui.mjs';

export const installWithCore = true;

const repair = '[data-testid="prestart-repair"]';
let provider;
let squatter;
let port;

export async function prepare(desktop) {
  provider = await Provider.start(desktop.dir, { nodes: ['Lisbon 01', 'Porto 02'] });
  useProviderForChecks(desktop, provider);
  port = await freePort();
  seedProfile(desktop, { settings: { proxy_mode_key: 'manual', proxy_port_key: port } });
  // A program of the user's that happens to listen on the proxy port.
  squatter = spawn(process.execPath, ['-e', `require('net').createServer().listen(${port}, '127.0.0.1', () => console.log('up'))`], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  squatter.exited = new Promise((resolve) => squatter.once('exit', (code, signal) => resolve({ code, signal })));
  await new Promise((resolve, reject) => {
    squatter.stdout.once('data', resolve);
    squatter.once('exit', () => reject(new Error('the listener on the proxy port did not start')));
  });
  return {
    stop: async () => {
      if (squatter.exitCode === null && squatter.signalCode === null) squatter.kill('SIGKILL');
      await provider.stop();
    },
  };
}

export const steps = [
  [
    'a subscription is added while another program holds the proxy port',
    async ({ browser, session }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await session.checkLoopback();
      await addSubscription(browser, provider.subscriptionUrl(), 'Loopback Provider.json');
      if (!(await listening(port))) throw new Error(`nothing listens on ${port}`);
    },
  ],
  [
    "the power tile shows the repair with the program's process, which it ends",
    async ({ browser, keepScreenshot }) => {
      await browser.execute((s) => {
        // The modal's phases and the process chips it shows, as they come
        // (the chips go once the repair has finished).
        window.__repairPhases = [];
        window.__repairChips = new Set();
        new MutationObserver(() => {
          const modal = document.querySelector(s);
          const phase = modal?.dataset.phase;
          if (phase && window.__repairPhases.at(-1) !== phase) window.__repairPhases.push(phase);
          for (const chip of modal?.querySelectorAll('[role="dialog"] span') ?? []) window.__repairChips.add(chip.textContent);
        }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      }, repair);
      await click(browser, tile);
      await shown(browser, repair, { timeout: 20000 });
      let chips = [];
      await browser
        .waitUntil(
          async () => {
            chips = await browser.execute(() => [...window.__repairChips]);
            return chips.some((text) => text.endsWith(` ${squatter.pid}`));
          },
          { timeout: 10000 },
        )
        .catch(() => {
          throw new Error(`the repair does not name process ${squatter.pid}: ${JSON.stringify(chips)}`);
        });
      await keepScreenshot('prestart-repair-light');
      const ended = await Promise.race([squatter.exited, new Promise((resolve) => setTimeout(() => resolve(null), 20000))]);
      if (ended?.signal !== 'SIGKILL') throw new Error(`the program was not killed: ${JSON.stringify(ended)}`);
    },
  ],
  [
    'the repair succeeds and the connection comes up on the freed port',
    async ({ browser, session }) => {
      await statusIs(browser, 'Connected', 40000);
      await browser.waitUntil(async () => !(await browser.$(repair).isExisting()), { timeoutMsg: 'the repair modal stayed open' });
      const phases = await browser.execute(() => window.__repairPhases);
      for (const phase of ['detecting', 'killing', 'verifying', 'success'])
        if (!phases.includes(phase)) throw new Error(`phase ${phase} was not shown: ${JSON.stringify(phases)}`);
      if ((await engineKind(session)) !== 'running') throw new Error('the engine is not running');
      // The stand-in core now holds the port.
      await until(() => listening(port), `the core listening on ${port}`);
      await settled(browser, '[data-interface="live"] [data-screen="home"]');
    },
  ],
  [
    'the power tile disconnects and the port is free again',
    async ({ browser }) => {
      await click(browser, tile);
      await statusIs(browser, 'Not connected', 20000);
      await until(async () => !(await listening(port)), `port ${port} released`);
    },
  ],
];
