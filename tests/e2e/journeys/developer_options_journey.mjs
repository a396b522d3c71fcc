// Developer options as a user reaches and works them: from the about sheet;
// a User-Agent preset and then a custom one, which the next subscription
// download sends; the privileged-helper checks; the update channel (with the
// developer channel unlocked through local storage) and the TUN stack; a
// direct DNS server; and the log window.
import fs from 'node:fs';

import { goTo, storeGet } from '../lib/home.mjs';
import { addEndpoints, Provider, seedProfile } from '../lib/provider.mjs';
import { click, gone, pageValue, settled, shown } from '../lib/ui.mjs';

const SFA = 'SFA/1.12.9 (Build 1; sing-box 1.12.12; language zh_CN)';
const CUSTOM = 'JourneyClient/2.0 (loopback)';
const HELPER = '/usr/lib/Varnox/varnox-tun-helper';
const screen = '[data-screen="developer_options"]';
const sheet = '[role="dialog"]';

let provider;

export async function prepare(desktop) {
  provider = await Provider.start(desktop.dir);
  addEndpoints(desktop, { extra_ca_file: provider.caFile });
  seedProfile(desktop, { settings: { proxy_mode_key: 'manual' } });
  return { stop: () => provider.stop() };
}

async function toastShown(browser, text) {
  let seen = [];
  await browser
    .waitUntil(
      async () => {
        seen = await browser.execute(() => [...document.querySelectorAll('[data-sonner-toast]')].map((e) => e.textContent));
        return seen.some((t) => t.includes(text));
      },
      { timeout: 10000 },
    )
    .catch(() => {
      throw new Error(`no toast "${text}"; toasts: ${JSON.stringify(seen)}`);
    });
}

const badge = (browser, row) => browser.execute((r) => document.querySelector(`[data-row="${r}"] .varnox-row-badge`)?.textContent, row);
const options = (browser) => browser.execute((s) => [...document.querySelectorAll(`${s} [data-option]`)].map((e) => e.dataset.option), sheet);
const chosen = (browser) =>
  browser.execute((s) => document.querySelector(`${s} [data-option][aria-checked="true"], ${s} [data-option][aria-selected="true"]`)?.dataset.option ?? null, sheet);

async function storedBecomes(browser, session, key, value) {
  let last;
  await browser
    .waitUntil(async () => (last = await storeGet(session, key)) === value, { timeout: 10000 })
    .catch(() => {
      throw new Error(`${key} is ${JSON.stringify(last)}, not ${JSON.stringify(value)}`);
    });
}

async function confirmSheet(browser) {
  await click(browser, `${sheet} [data-confirm]`);
  await gone(browser, sheet);
}

export const steps = [
  [
    'developer options open from the about sheet',
    async ({ browser, session, keepScreenshot }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await session.checkLoopback();
      await goTo(browser, 'settings');
      await click(browser, '[data-row="about"]');
      await click(browser, '[data-action="developer-options"]');
      await shown(browser, screen);
      await settled(browser, screen);
      await keepScreenshot('developer-options-light');
    },
  ],
  [
    'a User-Agent preset is saved and the sheet reopens on it',
    async ({ browser, session }) => {
      await click(browser, '[data-row="user-agent"]');
      await shown(browser, sheet);
      if ((await chosen(browser)) !== 'default') throw new Error(`the sheet opens on ${await chosen(browser)}`);
      await click(browser, `${sheet} [data-option="sfa_1_12"]`);
      await confirmSheet(browser);
      await toastShown(browser, 'User Agent saved');
      await storedBecomes(browser, session, 'user_agent_key', SFA);
      await click(browser, '[data-row="user-agent"]');
      await shown(browser, sheet);
      await browser.waitUntil(async () => (await chosen(browser)) === 'sfa_1_12', { timeoutMsg: 'the sheet does not reopen on the saved preset' });
    },
  ],
  [
    'a custom User-Agent of blanks is refused; a typed one is saved',
    async ({ browser, session }) => {
      await click(browser, `${sheet} [data-option="custom"]`);
      const field = await shown(browser, `${sheet} input.varnox-textfield`);
      await field.setValue('   ');
      await click(browser, `${sheet} [data-confirm]`);
      await toastShown(browser, 'User Agent cannot be empty');
      await shown(browser, sheet);
      if ((await storeGet(session, 'user_agent_key')) !== SFA) throw new Error('the blank User-Agent was stored');
      await field.clearValue();
      await field.setValue(CUSTOM);
      await confirmSheet(browser);
      await storedBecomes(browser, session, 'user_agent_key', CUSTOM);
    },
  ],
  [
    'the next subscription download sends the custom User-Agent',
    async ({ browser }) => {
      await goTo(browser, 'configuration');
      await click(browser, '.varnox-empty button');
      const form = '[data-testid="add-subscription-form"]';
      await shown(browser, form);
      const [, url] = await browser.$$(`${form} input`);
      await url.setValue(provider.subscriptionUrl());
      await click(browser, `${form} button[type="submit"]`);
      await shown(browser, '[data-testid="deep-link-apply"][data-phase="done"]', { timeout: 30000 });
      await click(browser, '.varnox-modal-close');
      if (provider.userAgents.length === 0) throw new Error('the provider was not asked');
      if (!provider.userAgents.every((agent) => agent === CUSTOM)) throw new Error(`User-Agents sent: ${JSON.stringify(provider.userAgents)}`);
    },
  ],
  [
    'the helper checks report what this system has',
    async ({ browser }) => {
      await goTo(browser, 'settings');
      await click(browser, '[data-row="about"]');
      await click(browser, '[data-action="developer-options"]');
      await shown(browser, screen);
      // The package test of the same suite may install the helper meanwhile:
      // the answer is checked against the file as it was around the press.
      for (const [row, good, bad] of [
        ['helper-install', 'Privileged companion installed', `Install failed: ${HELPER} not found`],
        ['helper-probe', 'Companion replied: available', `Probe failed: ${HELPER} missing`],
      ]) {
        const before = fs.existsSync(HELPER);
        await click(browser, `[data-row="${row}"]`);
        const after = fs.existsSync(HELPER);
        await toastShown(browser, before && after ? good : !before && !after ? bad : '');
      }
    },
  ],
  [
    'the update channel: Dev appears once local storage allows it; Beta is chosen',
    async ({ browser, session }) => {
      await browser.execute(() => window.localStorage.removeItem('allowDev'));
      if ((await badge(browser, 'update-stage')) !== 'Stable') throw new Error(`the stage badge reads ${await badge(browser, 'update-stage')}`);
      await click(browser, '[data-row="update-stage"]');
      await shown(browser, `${sheet} [data-note="allow-dev"]`);
      if (JSON.stringify(await options(browser)) !== '["stable","beta"]') throw new Error(`channels ${JSON.stringify(await options(browser))}`);
      await browser.execute(() => window.localStorage.setItem('allowDev', 'true'));
      await pageValue(browser, (s) => [...document.querySelectorAll(`${s} [data-option]`)].map((e) => e.dataset.option), [sheet], ['stable', 'beta', 'dev'], 'the channels');
      await gone(browser, `${sheet} [data-note="allow-dev"]`);
      await click(browser, `${sheet} [data-option="beta"]`);
      await confirmSheet(browser);
      await storedBecomes(browser, session, 'stage_version_key', 'beta');
      await pageValue(browser, () => document.querySelector('[data-row="update-stage"] .varnox-row-badge')?.textContent, [], 'Beta', 'the stage badge');
      await browser.execute(() => window.localStorage.removeItem('allowDev'));
    },
  ],
  [
    'the TUN stack and the direct DNS server are stored',
    async ({ browser, session }) => {
      await click(browser, '[data-row="tun-stack"]');
      await click(browser, `${sheet} [data-option="gvisor"]`);
      await confirmSheet(browser);
      await storedBecomes(browser, session, 'tun_stack_key', 'gvisor');
      await pageValue(browser, () => document.querySelector('[data-row="tun-stack"] .varnox-row-badge')?.textContent, [], 'gVisor', 'the stack badge');

      await click(browser, '[data-row="direct-dns"]');
      const field = await shown(browser, `${sheet} input.varnox-textfield`);
      await field.clearValue();
      await field.setValue('  9.9.9.9 ');
      await confirmSheet(browser);
      await toastShown(browser, 'DNS saved');
      await storedBecomes(browser, session, 'direct_dns', '9.9.9.9');
    },
  ],
  [
    'the log window row opens the log window',
    async ({ browser }) => {
      const main = await browser.getWindowHandle();
      await click(browser, '[data-row="log-window"]');
      let handles = [];
      await browser.waitUntil(async () => (handles = await browser.getWindowHandles()).length === 2, { timeoutMsg: 'no log window opened' });
      await browser.switchToWindow(handles.find((h) => h !== main));
      await shown(browser, '[data-window="log"] [role="tablist"]', { timeout: 30000 });
      await browser.switchToWindow(main);
    },
  ],
];
