// The log window against a running stand-in core: its log lines arrive live,
// the filter keeps the matching ones and highlights the text, core output
// that looks like markup stays text, and the configuration tab shows the
// core's config.json.
import fs from 'node:fs';
import path from 'node:path';

import { interfaceSecret } from '../lib/home.mjs';
import { click, pageValue, settled, shown } from '../lib/ui.mjs';

export const installWithCore = true;

const dockButton = (id) => `nav.varnox-dock button[data-screen-id="${id}"]`;
const LINES = [
  'router: updated default interface lo',
  'outbound/direct[direct]: outbound connection to 127.0.0.1:443',
  'dns: ERROR exchange failed for probe.invalid. IN A: refused',
  '<img src=x onerror="document.title=\'pwned\'"> is only text',
];

async function toWindowWith(browser, selector) {
  let handles = [];
  await browser.waitUntil(
    async () => {
      handles = await browser.getWindowHandles();
      for (const handle of handles) {
        await browser.switchToWindow(handle);
        if (await browser.execute((s) => document.querySelector(s) !== null, selector)) return true;
      }
      return false;
    },
    { timeoutMsg: `no window shows ${selector}` },
  ).catch((error) => {
    throw new Error(`${error.message}; window handles: ${JSON.stringify(handles)}`);
  });
}

async function theme(browser, option) {
  await click(browser, '[data-row="appearance"]');
  await click(browser, `[data-option="${option}"]`);
  await pageValue(browser, () => document.documentElement.dataset.theme, [], option, 'data-theme');
}

export const steps = [
  [
    'the stand-in core runs and writes log lines',
    async ({ browser, session }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      const secret = await interfaceSecret(browser, session);
      const { config_dir: configDir } = (await session.invoke('get_app_paths')).ok;
      fs.mkdirSync(configDir, { recursive: true });
      const configFile = path.join(configDir, 'config.json');
      fs.writeFileSync(
        configFile,
        JSON.stringify({
          log: { level: 'info' },
          inbounds: [{ type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: 16790 }],
          outbounds: [{ type: 'direct', tag: 'direct' }],
          experimental: { clash_api: { external_controller: '127.0.0.1:9191', secret } },
          __test: { log_push_lines: LINES, log_push_interval_ms: 150, log_push_repeat: 0 },
        }),
      );
      const started = await session.invoke('start', { path: configFile, mode: 'ManualProxy' });
      if (started.err) throw new Error(`the core did not start: ${started.err}`);
      await browser.waitUntil(async () => (await session.invoke('get_engine_state')).ok?.kind === 'running', {
        timeoutMsg: 'the engine is not running',
      });
    },
  ],
  [
    'the developer options open the log window',
    async ({ browser }) => {
      await click(browser, dockButton('settings'));
      await click(browser, '[data-row="about"]');
      await click(browser, '[data-action="developer-options"]');
      await click(browser, '[data-row="log-window"]');
      await toWindowWith(browser, '[data-window="log"] [role="tablist"]');
      await browser.setWindowSize(800, 600).catch(() => {});
    },
  ],
  [
    'log lines arrive live and markup stays text',
    async ({ browser }) => {
      await browser.waitUntil(
        () => browser.execute(() => document.querySelectorAll('[data-logrow]').length >= 8),
        { timeoutMsg: 'the log list does not fill' },
      );
      const before = await browser.execute(() => Number(document.querySelector('[data-log-list]')?.dataset.count ?? 0));
      await browser.waitUntil(
        async () => (await browser.execute(() => Number(document.querySelector('[data-log-list]')?.dataset.count ?? 0))) > before,
        { timeoutMsg: 'no new lines arrive' },
      );
      const markup = await browser.execute(() => ({
        images: document.querySelectorAll('[data-log-list] img').length,
        title: document.title,
        text: document.querySelector('[data-log-list]').textContent.includes('<img src=x onerror='),
      }));
      if (markup.images !== 0 || markup.title === 'pwned' || !markup.text) throw new Error(`core output became markup: ${JSON.stringify(markup)}`);
    },
  ],
  [
    'once the lines fill the view, the list follows the newest, in order, row under row',
    async ({ browser, keepScreenshot }) => {
      // Lines keep coming: the list stays at its end, its rows hold
      // consecutive lines in order, each laid out below the last, and the
      // newest line is the last row.
      const view = () =>
        browser.execute(() => {
          const list = document.querySelector('[data-log-list]');
          const rows = [...document.querySelectorAll('[data-logrow]')];
          const boxes = rows.map((row) => row.getBoundingClientRect());
          return {
            count: Number(list.dataset.count),
            overflow: list.scrollHeight - list.clientHeight,
            fromEnd: list.scrollHeight - list.scrollTop - list.clientHeight,
            seqs: rows.map((row) => Number(row.dataset.seq)),
            stacked: boxes.every((box, i) => i === 0 || Math.abs(box.top - boxes[i - 1].bottom) < 1),
            lastBottom: boxes.length ? boxes[boxes.length - 1].bottom : 0,
            listBottom: list.getBoundingClientRect().bottom,
          };
        });
      let last = null;
      await browser.waitUntil(
        async () => {
          last = await view();
          return (
            last.overflow > 200 &&
            last.fromEnd < 5 &&
            last.stacked &&
            last.seqs.length > 0 &&
            last.seqs.every((seq, i) => i === 0 || seq === last.seqs[i - 1] + 1) &&
            last.seqs[last.seqs.length - 1] === last.count - 1 &&
            Math.abs(last.lastBottom - last.listBottom) < 2
          );
        },
        { timeout: 30000, timeoutMsg: 'the list does not follow the newest line' },
      ).catch((error) => {
        throw new Error(`${error.message}: ${JSON.stringify(last)}`);
      });
      await keepScreenshot('log-window-following-light');
    },
  ],
  [
    'the filter keeps matching lines and highlights the text in its own case',
    async ({ browser, keepScreenshot }) => {
      const filter = await shown(browser, '[data-log-filter]');
      await filter.setValue('error');
      await browser.waitUntil(
        () =>
          browser.execute(() => {
            const rows = [...document.querySelectorAll('[data-logrow]')];
            return rows.length > 0 && rows.every((r) => /error/i.test(r.textContent));
          }),
        { timeoutMsg: 'rows without the filter text are shown' },
      );
      // "ERROR" in the dns line and "error" inside "onerror", each in its own case.
      const marks = await browser.execute(() => [...new Set([...document.querySelectorAll('mark.varnox-highlight')].map((m) => m.textContent))].sort());
      if (JSON.stringify(marks) !== JSON.stringify(['ERROR', 'error'])) throw new Error(`highlights: ${JSON.stringify(marks)}`);
      // Cleared as a user clears it: the driver's own clear sets the field's
      // value without the input event that the window listens to.
      await filter.click();
      await browser.keys(['Control', 'a']);
      await browser.keys(['Backspace']);
      await browser.waitUntil(
        () => browser.execute(() => document.querySelector('[data-log-filter]').value === '' && document.querySelectorAll('mark.varnox-highlight').length === 0),
        { timeoutMsg: 'clearing the filter leaves its highlights' },
      );
      await settled(browser, '[data-window="log"]');
      await keepScreenshot('log-window-light');
    },
  ],
  [
    'the configuration tab shows config.json',
    async ({ browser, keepScreenshot }) => {
      await click(browser, '[data-tab="config"]');
      await browser.waitUntil(
        () => browser.execute(() => document.querySelector('[data-config-text]')?.textContent.includes('"listen_port": 16790')),
        { timeoutMsg: 'the configuration tab does not show config.json' },
      );
      await keepScreenshot('log-window-config-light');
      await click(browser, '[data-tab="config-template"]');
      await shown(browser, '[data-template-editor]');
      await keepScreenshot('log-window-template-light');
      await click(browser, '[data-tab="logs"]');
    },
  ],
  [
    'the log window in dark',
    async ({ browser, keepScreenshot }) => {
      // The theme is chosen in the main window and followed by every window.
      await toWindowWith(browser, '[data-screen="developer_options"]');
      await theme(browser, 'dark');
      await toWindowWith(browser, '[data-window="log"] [role="tablist"]');
      await pageValue(browser, () => document.documentElement.dataset.theme, [], 'dark', 'the log window theme');
      await settled(browser, '[data-window="log"]');
      await keepScreenshot('log-window-dark');
      await click(browser, '[data-tab="config-template"]');
      await keepScreenshot('log-window-template-dark');
      await toWindowWith(browser, '[data-screen="developer_options"]');
      await keepScreenshot('developer-options-dark');
      await theme(browser, 'light');
      await keepScreenshot('developer-options-light');
      await theme(browser, 'system');
    },
  ],
];
