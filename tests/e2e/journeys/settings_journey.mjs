// The settings screen as a user works it: a new proxy port while connected
// stops the core (which then no longer listens on the old port), LAN access
// withdrawn without a LAN address, start at login written and removed, and
// the screen and its proxy sheet in light and dark.
import fs from 'node:fs';
import path from 'node:path';

import { listening } from '../lib/desktop.mjs';
import { engineKind, goTo, interfaceSecret, setTheme, storeGet } from '../lib/home.mjs';
import { click, gone, pageValue, settled, shown } from '../lib/ui.mjs';

export const installWithCore = true;

const OLD_PORT = 16789;
const NEW_PORT = 17891;

async function storeSet(session, key, value) {
  await session.invoke('plugin:store|set', { path: 'settings.json', key, value });
  await session.invoke('plugin:store|save', { path: 'settings.json' });
}

export const steps = [
  [
    'the main window opens with LAN access stored as on',
    async ({ browser, session }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await session.checkLoopback();
      await browser.setWindowSize(320, 600).catch(() => {});
      await storeSet(session, 'allow_lan_key', true);
      await storeSet(session, 'proxy_port_key', OLD_PORT);
    },
  ],
  [
    'the settings screen and the proxy sheet, light and dark',
    async ({ browser, keepScreenshot }) => {
      for (const theme of ['light', 'dark']) {
        await setTheme(browser, theme);
        await goTo(browser, 'settings');
        await settled(browser, '[data-screen="settings"]');
        await keepScreenshot(`settings-${theme}`);
        await click(browser, '[data-row="proxy-mode"]');
        await shown(browser, '[role="dialog"]');
        await settled(browser, '[role="dialog"]');
        await keepScreenshot(`settings-proxy-sheet-${theme}`);
        await browser.keys('Escape');
        await gone(browser, '[role="dialog"]');
        await click(browser, '[data-row="about"]');
        await shown(browser, '[data-user-agent]');
        await settled(browser, '[role="dialog"]');
        await keepScreenshot(`settings-about-${theme}`);
        await browser.keys('Escape');
        await gone(browser, '[role="dialog"]');
      }
      await setTheme(browser, 'system');
    },
  ],
  [
    'LAN access is withdrawn without asking for a LAN address',
    async ({ browser, session }) => {
      await goTo(browser, 'settings');
      const lanSwitch = '[data-row="lan"] input[role="switch"]';
      await pageValue(browser, (s) => document.querySelector(s)?.checked, [lanSwitch], true, 'the LAN switch');
      await click(browser, '[data-row="lan"]');
      await pageValue(browser, (s) => document.querySelector(s)?.checked, [lanSwitch], false, 'the LAN switch');
      await browser.waitUntil(async () => (await storeGet(session, 'allow_lan_key')) === false, {
        timeoutMsg: 'allow_lan_key was not stored as false',
      });
    },
  ],
  [
    'a new port while connected stops the core; the port is stored as a number',
    async ({ browser, session }) => {
      const secret = await interfaceSecret(browser, session);
      const { config_dir: configDir } = (await session.invoke('get_app_paths')).ok;
      const configFile = path.join(configDir, 'config.json');
      fs.mkdirSync(configDir, { recursive: true });
      fs.writeFileSync(
        configFile,
        JSON.stringify({
          log: { level: 'info' },
          inbounds: [{ type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: OLD_PORT }],
          outbounds: [{ type: 'direct', tag: 'direct' }],
          experimental: { clash_api: { external_controller: '127.0.0.1:9191', secret } },
        }),
      );
      const started = await session.invoke('start', { path: configFile, mode: 'ManualProxy' });
      if (started.err) throw new Error(`the core did not start: ${started.err}`);
      await browser.waitUntil(async () => (await engineKind(session)) === 'running', { timeoutMsg: 'the engine is not running' });
      await browser.waitUntil(() => listening(OLD_PORT), { timeoutMsg: `nothing listens on ${OLD_PORT}` });

      await goTo(browser, 'settings');
      await pageValue(browser, () => document.querySelector('[data-lan-address]')?.textContent?.split(':').pop(), [], String(OLD_PORT), 'the LAN row port');
      await click(browser, '[data-row="proxy-mode"]');
      const field = await shown(browser, '[role="dialog"] input.varnox-textfield');
      await field.clearValue();
      await field.setValue(`0${NEW_PORT}`);
      await click(browser, '[role="dialog"] [data-confirm]');
      await gone(browser, '[role="dialog"]');

      await browser.waitUntil(async () => (await engineKind(session)) !== 'running', { timeoutMsg: 'the engine was not stopped' });
      await browser.waitUntil(async () => !(await listening(OLD_PORT)), { timeoutMsg: `the core still listens on ${OLD_PORT}` });
      await browser.waitUntil(async () => (await storeGet(session, 'proxy_port_key')) === NEW_PORT, {
        timeoutMsg: `proxy_port_key is not the number ${NEW_PORT}`,
      });
      await pageValue(browser, () => document.querySelector('[data-lan-address]')?.textContent?.split(':').pop(), [], String(NEW_PORT), 'the LAN row port');
    },
  ],
  [
    'start at login writes the autostart entry and removes it',
    async ({ browser, desktop }) => {
      const entry = path.join(desktop.home, '.config', 'autostart', 'Varnox.desktop');
      const entries = () => {
        const dir = path.dirname(entry);
        return fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith('.desktop')) : [];
      };
      await goTo(browser, 'settings');
      await click(browser, '[data-row="autostart"]');
      const autostartSwitch = '[data-row="autostart-switch"] input[role="switch"]';
      await click(browser, '[data-row="autostart-switch"]');
      await pageValue(browser, (s) => document.querySelector(s)?.checked, [autostartSwitch], true, 'the autostart switch');
      await browser.waitUntil(async () => entries().length === 1, { timeoutMsg: 'no autostart entry was written' });
      const text = fs.readFileSync(path.join(path.dirname(entry), entries()[0]), 'utf8');
      if (!/^Exec=.*--silent/m.test(text)) throw new Error(`the autostart entry does not start silently:\n${text}`);

      await click(browser, '[data-row="autostart-switch"]');
      await pageValue(browser, (s) => document.querySelector(s)?.checked, [autostartSwitch], false, 'the autostart switch');
      await browser.waitUntil(async () => entries().length === 0, { timeoutMsg: 'the autostart entry was not removed' });
      await browser.keys('Escape');
      await gone(browser, '[role="dialog"]');
      await pageValue(browser, () => document.querySelector('[data-row="autostart"] .varnox-row-badge')?.textContent, [], 'Off', 'the autostart badge');
    },
  ],
];
