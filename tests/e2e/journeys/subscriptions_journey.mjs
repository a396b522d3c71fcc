// Subscriptions as a user keeps them: one added by address from a loopback
// HTTPS provider (userinfo, website and file-name headers), renamed, its link
// copied, updated and deleted with two presses; then a local configuration
// file dropped onto the window becomes a local subscription.
import fs from 'node:fs';
import path from 'node:path';

import { click, gone, pageValue, settled, shown } from '../lib/ui.mjs';
import { addEndpoints, appDataDir, DAY_MS, Provider, seedProfile } from '../lib/provider.mjs';

const dockButton = (id) => `nav.varnox-dock button[data-screen-id="${id}"]`;
const screen = '[data-screen="configuration"]';
const form = '[data-testid="add-subscription-form"]';
const sheet = '[data-testid="subscription-details"]';
const rowNamed = (name) => `//div[contains(@class,"varnox-sub-row")][.//span[contains(@class,"varnox-sub-name")][normalize-space()="${name}"]]`;

let provider;

export async function prepare(desktop) {
  provider = await Provider.start(desktop.dir, {
    usage: { upload: 1024 ** 2, download: 2 * 1024 ** 2, total: 10 * 1024 ** 3, expireMs: Date.now() + 30.5 * DAY_MS },
  });
  addEndpoints(desktop, { extra_ca_file: provider.caFile });
  seedProfile(desktop, { settings: { support_local_file_key: true, proxy_mode_key: 'manual' } });
  return { stop: () => provider.stop() };
}

async function rowText(browser, name) {
  return browser.execute(
    (xp) => document.evaluate(xp, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue?.textContent ?? '',
    rowNamed(name),
  );
}

async function toastShown(browser, text) {
  await browser.waitUntil(
    () => browser.execute((t) => [...document.querySelectorAll('[data-sonner-toast]')].some((e) => e.textContent.includes(t)), text),
    { timeoutMsg: `no toast "${text}"` },
  );
}

export const steps = [
  [
    'the subscriptions screen starts empty',
    async ({ browser, keepScreenshot }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await click(browser, dockButton('configuration'));
      await shown(browser, '.varnox-empty');
      await settled(browser, screen);
      await keepScreenshot('subscriptions-empty-light');
    },
  ],
  [
    'a typed address is added with the provider name, traffic and expiry',
    async ({ browser, keepScreenshot }) => {
      await click(browser, '.varnox-empty button');
      await shown(browser, form);
      const [, url] = await browser.$$(`${form} input`);
      await url.setValue(provider.subscriptionUrl());
      await click(browser, `${form} button[type="submit"]`);
      await shown(browser, '[data-testid="deep-link-apply"][data-phase="done"]');
      await keepScreenshot('apply-manual-done-light');
      await click(browser, '.varnox-modal-close');
      await gone(browser, '[data-testid="deep-link-apply"]');
      await shown(browser, rowNamed('Loopback Provider.json'));
      const text = await rowText(browser, 'Loopback Provider.json');
      if (!text.includes('3MB / 10GB · 30 Days')) throw new Error(`row reads ${JSON.stringify(text)}`);
      // The provider's icon came through the backend as a blob: image.
      await browser.waitUntil(
        () => browser.execute((xp) => {
          const row = document.evaluate(xp, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
          return row?.querySelector('img')?.src.startsWith('blob:') ?? false;
        }, rowNamed('Loopback Provider.json')),
        { timeoutMsg: 'the provider icon is not shown' },
      );
      await settled(browser, screen);
      await keepScreenshot('subscriptions-list-light');
    },
  ],
  [
    'the details sheet renames, copies the link and updates',
    async ({ browser, keepScreenshot }) => {
      await click(browser, `${rowNamed('Loopback Provider.json')}//button[@aria-expanded]`);
      await click(browser, `${rowNamed('Loopback Provider.json')}//div[contains(@class,"varnox-sub-actions-inner")]/button[1]`);
      await shown(browser, sheet);
      await settled(browser, sheet);
      await keepScreenshot('subscription-details-light');
      await click(browser, `${sheet} .varnox-details-name`);
      // The field opens focused with its text selected: typing replaces it.
      // (WebDriver's clear would blur the field, which ends the edit.)
      await shown(browser, `${sheet} input.varnox-textfield`);
      await browser.keys([...'Renamed provider']);
      await browser.keys('Enter');
      await toastShown(browser, 'Name updated');
      await shown(browser, rowNamed('Renamed provider'));

      await click(browser, `//div[@data-testid="subscription-details"]//button[normalize-space()="Copy link"]`);
      await toastShown(browser, 'Link copied');

      const before = provider.fetches();
      await click(browser, `//div[@data-testid="subscription-details"]//button[normalize-space()="Refresh now"]`);
      await browser.waitUntil(() => provider.fetches() > before, { timeoutMsg: 'the provider was not asked again' });
      await shown(browser, `//div[@data-testid="subscription-details"]//button[normalize-space()="Refresh now"]`);
    },
  ],
  [
    'delete needs two presses',
    async ({ browser }) => {
      const del = `${sheet} .varnox-details-delete`;
      await click(browser, del);
      await pageValue(browser, (s) => document.querySelector(s)?.textContent, [del], 'Confirm Delete?', 'the delete button');
      await click(browser, del);
      await gone(browser, sheet);
      await shown(browser, '.varnox-empty');
    },
  ],
  [
    'a dropped local file becomes a local subscription',
    async ({ browser, desktop, keepScreenshot }) => {
      // Native drag and drop cannot be driven through WebDriver: the window's
      // drop events are delivered as the backend delivers them, for a file in
      // a place the app may read.
      const file = path.join(appDataDir(desktop), 'dropped-config.json');
      fs.writeFileSync(file, JSON.stringify({ outbounds: [{ tag: 'local-node', type: 'shadowsocks', server: '127.0.0.1', server_port: 9, method: 'aes-128-gcm', password: 'x' }] }));
      await browser.execute((p) => {
        for (const type of ['enter', 'over', 'drop', 'leave'])
          window.__VARNOX__.dispatchEvent('varnox://drag-drop', { type, paths: type === 'enter' || type === 'drop' ? [p] : [], position: { x: 10, y: 10 } });
      }, file);
      await shown(browser, rowNamed('dropped-config.json'));
      const text = await rowText(browser, 'dropped-config.json');
      if (!text.includes('Local file, no expire') || text.includes('·')) throw new Error(`local row reads ${JSON.stringify(text)}`);
      // One drop, one row.
      await pageValue(browser, () => document.querySelectorAll('.varnox-sub-row').length, [], 1, 'rows');
      await browser.execute(() => (document.documentElement.dataset.theme = 'dark'));
      await settled(browser, screen);
      await keepScreenshot('subscriptions-local-dark');
      await browser.execute(() => (document.documentElement.dataset.theme = 'system'));
    },
  ],
];
