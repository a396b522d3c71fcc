// Subscriptions as a user keeps them: one added by address from a loopback
// HTTPS provider (userinfo, website and file-name headers), renamed, its link
// copied, updated and deleted with two presses; then a local configuration
// file dropped onto the window becomes a local subscription. Then providers
// that misbehave: one without the usage header, one whose refresh answers
// {}, and imports that fail, each telling its cause.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { click, gone, pageValue, settled, shown } from '../lib/ui.mjs';
import { addEndpoints, appDataDir, DAY_MS, nodeConfiguration, Provider, seedProfile } from '../lib/provider.mjs';

const dockButton = (id) => `nav.varnox-dock button[data-screen-id="${id}"]`;
const screen = '[data-screen="configuration"]';
const form = '[data-testid="add-subscription-form"]';
const sheet = '[data-testid="subscription-details"]';
const rowNamed = (name) => `//div[contains(@class,"varnox-sub-row")][.//span[contains(@class,"varnox-sub-name")][normalize-space()="${name}"]]`;

let provider;
let odd;

// Providers that answer oddly, on plain HTTP: no usage header, a reply of {}
// after a first good one, {} from the start, and a missing page.
const oddProvider = {
  flipped: false,
  start() {
    this.server = http.createServer((req, res) => {
      const name = (file) => ({ 'content-type': 'application/json', 'content-disposition': `attachment; filename="${file}"` });
      const usage = { 'subscription-userinfo': `upload=1048576; download=1048576; total=${10 * 1024 ** 3}; expire=${Math.floor((Date.now() + 20.5 * DAY_MS) / 1000)}` };
      if (req.url === '/nousage') {
        res.writeHead(200, name('No Usage.json'));
        return res.end(JSON.stringify(nodeConfiguration(['plain-node'])));
      }
      if (req.url === '/flip') {
        res.writeHead(200, { ...name('Flipping.json'), ...usage });
        return res.end(JSON.stringify(this.flipped ? {} : nodeConfiguration(['flip-node'])));
      }
      // Never answers: the import hangs until it is cancelled.
      if (req.url === '/hang') return;
      if (req.url === '/empty') {
        res.writeHead(200, name('Empty.json'));
        return res.end('{}');
      }
      res.writeHead(404, { 'content-type': 'text/html' });
      res.end('<html><body>Not found</body></html>');
    });
    return new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve)).then(() => this);
  },
  url(route) {
    return `http://127.0.0.1:${this.server.address().port}${route}`;
  },
  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(() => resolve()));
  },
};

export async function prepare(desktop) {
  provider = await Provider.start(desktop.dir, {
    usage: { upload: 1024 ** 2, download: 2 * 1024 ** 2, total: 10 * 1024 ** 3, expireMs: Date.now() + 30.5 * DAY_MS },
  });
  odd = await oddProvider.start();
  addEndpoints(desktop, { extra_ca_file: provider.caFile });
  seedProfile(desktop, { settings: { support_local_file_key: true, proxy_mode_key: 'manual' } });
  return { stop: () => Promise.all([provider.stop(), odd.stop()]) };
}

// Adds an address through the form; the apply modal is left open, in its end phase.
async function addByForm(browser, address, phase) {
  await click(browser, `${screen} .varnox-actions-card button:nth-child(2)`);
  await shown(browser, form);
  const [, url] = await browser.$$(`${form} input`);
  await url.setValue(address);
  await click(browser, `${form} button[type="submit"]`);
  await shown(browser, `[data-testid="deep-link-apply"][data-phase="${phase}"]`);
}

async function closeApply(browser) {
  await click(browser, '.varnox-modal-close');
  await gone(browser, '[data-testid="deep-link-apply"]');
}

async function setTheme(browser, theme) {
  await browser.execute((t) => (document.documentElement.dataset.theme = t), theme);
}

async function switchLanguage(browser, lang) {
  await click(browser, dockButton('settings'));
  await click(browser, '[data-row="language"]');
  await pageValue(browser, () => document.documentElement.lang, [], lang, 'the interface language');
  await click(browser, dockButton('configuration'));
  await shown(browser, screen);
}

const applyCause = () => document.querySelector('[data-testid="deep-link-apply"] [data-error-cause]')?.textContent ?? null;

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
  [
    'a provider without the usage header shows neither usage nor expiry',
    async ({ browser, keepScreenshot }) => {
      await addByForm(browser, odd.url('/nousage'), 'done');
      await closeApply(browser);
      await shown(browser, rowNamed('No Usage.json'));
      const meta = await browser.execute(
        (xp) => document.evaluate(`${xp}//span[contains(@class,"varnox-sub-meta")]`, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue?.textContent,
        rowNamed('No Usage.json'),
      );
      if (meta !== '') throw new Error(`the row reads ${JSON.stringify(meta)}`);
      const exhausted = await browser.execute(
        (xp) => document.evaluate(`${xp}//*[@data-exhausted]`, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue !== null,
        rowNamed('No Usage.json'),
      );
      if (exhausted) throw new Error('a row without a usage header shows as exhausted');
      await settled(browser, screen);
      await keepScreenshot('subscriptions-no-usage-light');
      await setTheme(browser, 'dark');
      await settled(browser, screen);
      await keepScreenshot('subscriptions-no-usage-dark');
      await setTheme(browser, 'system');
      // The home screen's picker gives no expiry date made from zero.
      await click(browser, dockButton('home'));
      await click(browser, 'button[aria-label="Current config"]');
      const listbox = '[role="listbox"][aria-label="Current config"]';
      await shown(browser, listbox);
      await settled(browser, listbox);
      const text = await browser.execute((s) => document.querySelector(s).textContent, listbox);
      if (!text.includes('No Usage.json') || text.includes('1970')) throw new Error(`the picker reads ${JSON.stringify(text)}`);
      await keepScreenshot('picker-no-usage-light');
      await browser.keys('Escape');
      await gone(browser, '[role="listbox"][aria-label="Current config"]');
      await click(browser, dockButton('configuration'));
      await shown(browser, screen);
    },
  ],
  [
    'a refresh that answers {} keeps the subscription and says it failed',
    async ({ browser, session, keepScreenshot }) => {
      await addByForm(browser, odd.url('/flip'), 'done');
      await closeApply(browser);
      await shown(browser, rowNamed('Flipping.json'));
      odd.flipped = true;
      await click(browser, `${rowNamed('Flipping.json')}//button[@aria-expanded]`);
      await click(browser, `${rowNamed('Flipping.json')}//div[contains(@class,"varnox-sub-actions-inner")]/button[2]`);
      await shown(browser, `${rowNamed('Flipping.json')}//span[contains(@class,"varnox-chip")][@data-tone="error"][normalize-space()="Update config failed"]`);
      const stored = await session.invoke('plugin:sql|select', {
        db: 'sqlite:data.db',
        query: 'SELECT c.config_content FROM subscription_configs c JOIN subscriptions s ON s.identifier = c.identifier WHERE s.name = ?',
        values: ['Flipping.json'],
      });
      const outbounds = JSON.parse(stored.ok?.[0]?.config_content ?? 'null')?.outbounds ?? [];
      if (!outbounds.some((o) => o.tag === 'flip-node')) throw new Error(`the stored configuration was replaced: ${JSON.stringify(stored)}`);
      const text = await rowText(browser, 'Flipping.json');
      if (!text.includes('2MB / 10GB · 20 Days')) throw new Error(`the row reads ${JSON.stringify(text)}`);
      await settled(browser, screen);
      await keepScreenshot('subscriptions-refresh-empty-light');
      await setTheme(browser, 'dark');
      await settled(browser, screen);
      await keepScreenshot('subscriptions-refresh-empty-dark');
      await setTheme(browser, 'system');
    },
  ],
  [
    'a failed import tells its cause beneath the failure, in English and Chinese, light and dark',
    async ({ browser, keepScreenshot }) => {
      const rowsBefore = await browser.execute(() => document.querySelectorAll('.varnox-sub-row').length);
      await addByForm(browser, odd.url('/missing'), 'error');
      await pageValue(browser, applyCause, [], 'The server answered with HTTP status 404', 'the cause');
      await settled(browser, '[data-testid="deep-link-apply"]');
      await keepScreenshot('import-failed-404-light');
      await closeApply(browser);
      await addByForm(browser, odd.url('/empty'), 'error');
      await pageValue(browser, applyCause, [], 'The reply is not a config with nodes', 'the cause');
      await setTheme(browser, 'dark');
      await settled(browser, '[data-testid="deep-link-apply"]');
      await keepScreenshot('import-failed-not-config-dark');
      await closeApply(browser);
      await pageValue(browser, () => document.querySelectorAll('.varnox-sub-row').length, [], rowsBefore, 'rows (nothing added)');

      await switchLanguage(browser, 'zh');
      await addByForm(browser, odd.url('/missing'), 'error');
      await pageValue(browser, applyCause, [], '服务器返回 HTTP 状态码 404', 'the cause in Chinese');
      await settled(browser, '[data-testid="deep-link-apply"]');
      await keepScreenshot('import-failed-404-zh-dark');
      await closeApply(browser);
      await setTheme(browser, 'light');
      await addByForm(browser, odd.url('/empty'), 'error');
      await pageValue(browser, applyCause, [], '返回的内容不是含节点的配置', 'the cause in Chinese');
      await settled(browser, '[data-testid="deep-link-apply"]');
      await keepScreenshot('import-failed-not-config-zh-light');
      await closeApply(browser);
      await setTheme(browser, 'system');
      await switchLanguage(browser, 'en');
    },
  ],
  [
    'an import that hangs can be cancelled, and adds nothing',
    async ({ browser, keepScreenshot }) => {
      const rowsBefore = await browser.execute(() => document.querySelectorAll('.varnox-sub-row').length);
      await addByForm(browser, odd.url('/hang'), 'import');
      // The dots run while it waits: no settled screen, only the shown button.
      await shown(browser, '[data-testid="deep-link-apply"] [data-action="cancel"]', { clickable: true });
      await keepScreenshot('import-hanging-cancel-light');
      await click(browser, '[data-testid="deep-link-apply"] [data-action="cancel"]');
      await gone(browser, '[data-testid="deep-link-apply"]');
      await pageValue(browser, () => document.querySelectorAll('.varnox-sub-row').length, [], rowsBefore, 'rows (nothing added)');
    },
  ],
];
