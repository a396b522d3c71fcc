// A deep link handed to a second instance imports a subscription from an
// allowlisted loopback provider and connects with the stand-in core; the home
// screen then shows the core's nodes with their delays, a node is chosen, and
// the power tile disconnects.
import { spawn } from 'node:child_process';
import path from 'node:path';

import { click, pageValue, settled, shown } from '../lib/ui.mjs';
import { Provider, useProviderForChecks, seedProfile } from '../lib/provider.mjs';

export const installWithCore = true;

const home = '[data-interface="live"] [data-screen="home"]';
const tile = 'button.varnox-power-tile';
const modal = '[data-testid="deep-link-apply"]';
const nodeFace = 'button[aria-label="Nodes"]';
// Providers name nodes with flag emoji; the list must draw the flag.
const FLAGGED = '\u{1F1ED}\u{1F1F0} Hong Kong 01';
const NODES = ['Tokyo 01', 'Osaka 02', 'Seoul 03', FLAGGED];

let provider;

export async function prepare(desktop) {
  provider = await Provider.start(desktop.dir, { nodes: NODES });
  useProviderForChecks(desktop, provider);
  seedProfile(desktop, { settings: { proxy_mode_key: 'manual' }, allowHosts: ['127.0.0.1'] });
  return { stop: () => provider.stop() };
}

function deepLink(url) {
  return `quorlet-networktools://config?data=${encodeURIComponent(Buffer.from(url).toString('base64'))}&apply=1`;
}

// A second instance hands its link to the running one and ends.
function secondInstance(desktop, link) {
  return new Promise((resolve, reject) => {
    const child = spawn(path.join(desktop.dir, 'install', 'varnox'), [link], { env: desktop.baseEnv(), stdio: 'ignore' });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error('the second instance did not end'));
    }, 30000);
    child.on('error', reject);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

const status = (browser) => browser.execute(() => document.querySelector('.varnox-status-text')?.textContent ?? null);

export const steps = [
  [
    'the home screen is idle',
    async ({ browser, keepScreenshot }) => {
      await shown(browser, home, { timeout: 60000 });
      await pageValue(browser, () => document.querySelector('.varnox-status-text')?.textContent, [], 'Not connected', 'the status');
      await settled(browser, home);
      await keepScreenshot('home-idle-light');
      await browser.execute(() => (document.documentElement.dataset.theme = 'dark'));
      await settled(browser, home);
      await keepScreenshot('home-idle-dark');
      await browser.execute(() => (document.documentElement.dataset.theme = 'system'));
    },
  ],
  [
    'a deep link to a second instance imports and connects',
    async ({ browser, desktop, keepScreenshot }) => {
      // Watch the modal's phases from the page, as they come.
      await browser.execute(() => {
        window.__phases = [];
        new MutationObserver(() => {
          const phase = document.querySelector('[data-testid="deep-link-apply"]')?.dataset.phase;
          if (phase && window.__phases.at(-1) !== phase) window.__phases.push(phase);
        }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-phase'] });
      });
      await secondInstance(desktop, deepLink(provider.subscriptionUrl()));
      await shown(browser, modal, { timeout: 30000 });
      await keepScreenshot('apply-modal-light');
      await pageValue(browser, () => document.querySelector('button.varnox-power-tile')?.getAttribute('aria-pressed'), [], 'true', 'the tile', { timeout: 60000 });
      // The modal closes by itself once the engine runs.
      await browser.waitUntil(async () => !(await browser.$(modal).isExisting()), { timeout: 10000, timeoutMsg: 'the apply modal stayed open' });
      const phases = await browser.execute(() => window.__phases);
      for (const phase of ['import', 'start', 'done'])
        if (!phases.includes(phase)) throw new Error(`phase ${phase} was not shown: ${JSON.stringify(phases)}`);
      if ((await status(browser)) !== 'Connected') throw new Error(`status ${await status(browser)}`);
    },
  ],
  [
    "the node list shows the core's nodes with delays",
    async ({ browser, keepScreenshot }) => {
      await shown(browser, nodeFace, { timeout: 20000 });
      await browser.waitUntil(
        () => browser.execute((s) => /\d+ms/.test(document.querySelector(s)?.textContent ?? ''), nodeFace),
        { timeout: 30000, timeoutMsg: 'no delay shown for the selected node' },
      );
      await click(browser, nodeFace);
      await shown(browser, '[role="listbox"][aria-label="Nodes"] [role="option"]');
      const names = await browser.execute(() =>
        [...document.querySelectorAll('[role="listbox"][aria-label="Nodes"] .varnox-node-name')].map((e) => e.textContent),
      );
      for (const name of NODES)
        if (!names.includes(name)) throw new Error(`node ${name} missing from ${JSON.stringify(names)}`);
      // The flag is drawn in colour with the node name's own fonts: a box
      // (no emoji font) would be drawn in the one ink colour given.
      const coloured = await browser.execute((flagged) => {
        const name = [...document.querySelectorAll('[role="listbox"][aria-label="Nodes"] .varnox-node-name')].find((e) => e.textContent === flagged);
        const canvas = document.createElement('canvas');
        canvas.width = canvas.height = 64;
        const context = canvas.getContext('2d');
        context.font = `40px ${getComputedStyle(name).fontFamily}`;
        context.fillStyle = '#000';
        context.textBaseline = 'top';
        context.fillText(flagged.split(' ')[0], 4, 4);
        const pixels = context.getImageData(0, 0, 64, 64).data;
        let inked = 0;
        for (let i = 0; i < pixels.length; i += 4) {
          const [r, g, b, a] = pixels.slice(i, i + 4);
          if (a > 128 && Math.max(r, g, b) - Math.min(r, g, b) > 60) inked++;
        }
        return inked;
      }, FLAGGED);
      if (coloured < 50) throw new Error(`the flag of "${FLAGGED}" is not drawn in colour (${coloured} coloured pixels)`);
      await browser.waitUntil(
        () => browser.execute(() => [...document.querySelectorAll('[role="listbox"][aria-label="Nodes"] .varnox-node-latency')].every((e) => /\d+ms/.test(e.textContent))),
        { timeout: 30000, timeoutMsg: 'not every shown node has a delay' },
      );
      await settled(browser, '[role="listbox"][aria-label="Nodes"]');
      await keepScreenshot('home-nodes-open-light');
    },
  ],
  [
    'choosing a node is what the core then reports',
    async ({ browser, keepScreenshot }) => {
      // The node list re-renders as delays arrive, and a menu that closed
      // meanwhile is opened again, as a user would.
      const option = '//div[@role="listbox"][@aria-label="Nodes"]//div[@role="option"][.//span[normalize-space()="Seoul 03"]]';
      for (let attempt = 1; ; attempt++) {
        try {
          await click(browser, option, { timeout: 5000 });
          break;
        } catch (error) {
          if (attempt === 3) throw error;
          const list = await browser.$('[role="listbox"][aria-label="Nodes"]');
          if (!(await list.isDisplayed())) await click(browser, nodeFace);
        }
      }
      await browser.waitUntil(
        () => browser.execute((s) => document.querySelector(s)?.textContent?.includes('Seoul 03') ?? false, nodeFace),
        { timeout: 10000, timeoutMsg: 'the chosen node is not the core\'s selection' },
      );
      await browser.execute(() => (document.documentElement.dataset.theme = 'dark'));
      await settled(browser, home);
      await keepScreenshot('home-connected-dark');
      await browser.execute(() => (document.documentElement.dataset.theme = 'system'));
    },
  ],
  [
    'the power tile disconnects to idle',
    async ({ browser }) => {
      await click(browser, tile);
      await pageValue(browser, () => document.querySelector('.varnox-status-text')?.textContent, [], 'Not connected', 'the status', { timeout: 20000 });
      await pageValue(browser, () => document.querySelector('[data-testid="speed-row"]') === null, [], true, 'no speed row');
    },
  ],
];
