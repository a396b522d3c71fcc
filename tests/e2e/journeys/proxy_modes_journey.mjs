// The two other ways of connecting, as a user switches between them: in
// system-proxy mode the desktop's proxy (GNOME's settings, kept by the real
// gsettings in the profile) points at our port while connected and is off
// again after disconnecting; in TUN mode the connection goes through pkexec
// and the privileged helper, which gets the interface's DNS servers back when
// the user disconnects.
import path from 'node:path';

import { freePort, until, listening } from '../lib/desktop.mjs';
import { addSubscription, engineKind, goTo, statusIs, tile } from '../lib/home.mjs';
import { Provider, useProviderForChecks, seedProfile } from '../lib/provider.mjs';
import { gnomeSetting, StubTools } from '../lib/stubs.mjs';
import { click, gone, pageValue, shown } from '../lib/ui.mjs';

export const installWithCore = true;
export const installWithHelper = true;

let provider;
let tools;
let port;

export async function prepare(desktop) {
  provider = await Provider.start(desktop.dir, { nodes: ['Oslo 01', 'Bergen 02'] });
  useProviderForChecks(desktop, provider);
  port = await freePort();
  seedProfile(desktop, { settings: { proxy_mode_key: 'system', proxy_port_key: port } });
  tools = new StubTools(desktop);
  tools.desktopProxyTools();
  tools.tunTools(path.join(desktop.dir, 'install', 'varnox-tun-helper'));
  return { stop: () => provider.stop() };
}

const proxyMode = (desktop) => gnomeSetting(desktop, 'org.gnome.system.proxy', 'mode');

export const steps = [
  [
    'a subscription is added; the desktop proxy is off',
    async ({ browser, session, desktop }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await session.checkLoopback();
      await addSubscription(browser, provider.subscriptionUrl(), 'Loopback Provider.json');
      const mode = proxyMode(desktop);
      if (mode !== "'none'") throw new Error(`the desktop proxy is ${mode} before connecting`);
    },
  ],
  [
    'connecting in system-proxy mode points the desktop proxy at our port',
    async ({ browser, session, desktop }) => {
      await click(browser, tile);
      await statusIs(browser, 'Connected', 40000);
      if ((await session.invoke('get_engine_state')).ok?.mode !== 'mixed') throw new Error('the engine does not run the mixed inbound');
      await until(() => proxyMode(desktop) === "'manual'", 'the desktop proxy switched on');
      for (const scheme of ['http', 'https', 'socks']) {
        const host = gnomeSetting(desktop, `org.gnome.system.proxy.${scheme}`, 'host');
        const p = gnomeSetting(desktop, `org.gnome.system.proxy.${scheme}`, 'port');
        if (host !== "'127.0.0.1'" || p !== String(port)) throw new Error(`the ${scheme} proxy is ${host}:${p}`);
      }
      const sets = tools.calls().filter((call) => call.startsWith('gsettings set org.gnome.system.proxy'));
      if (!sets.some((call) => /^gsettings set org\.gnome\.system\.proxy mode '?manual'?$/.test(call)))
        throw new Error(`no call switched the proxy on: ${JSON.stringify(sets)}`);
      if (!(await listening(port))) throw new Error(`the core does not listen on ${port}`);
    },
  ],
  [
    'disconnecting switches the desktop proxy off',
    async ({ browser, desktop }) => {
      const before = tools.calls().length;
      await click(browser, tile);
      await statusIs(browser, 'Not connected', 20000);
      await until(() => proxyMode(desktop) === "'none'", 'the desktop proxy switched off');
      const calls = tools.calls().slice(before);
      if (!calls.some((call) => /^gsettings set org\.gnome\.system\.proxy mode '?none'?$/.test(call)))
        throw new Error(`no call switched the proxy off: ${JSON.stringify(calls)}`);
    },
  ],
  [
    'the settings screen switches the mode to TUN',
    async ({ browser, session }) => {
      await goTo(browser, 'settings');
      await click(browser, '[data-row="proxy-mode"]');
      await click(browser, '[role="dialog"] [data-option="tun"]');
      await click(browser, '[role="dialog"] [data-confirm]');
      await gone(browser, '[role="dialog"]');
      await browser.waitUntil(
        async () => (await session.invoke('plugin:store|get', { path: 'settings.json', key: 'proxy_mode_key' })).ok?.value === 'tun',
        { timeoutMsg: 'proxy_mode_key is not "tun"' },
      );
      await goTo(browser, 'home');
    },
  ],
  [
    'connecting in TUN mode runs the core through pkexec and the helper',
    async ({ browser, session, desktop }) => {
      await click(browser, tile);
      await statusIs(browser, 'Connected', 40000);
      await pageValue(browser, () => document.querySelector('button.varnox-power-tile')?.getAttribute('aria-pressed'), [], 'true', 'the tile');
      if ((await session.invoke('get_engine_state')).ok?.mode !== 'tun') throw new Error('the engine is not in TUN mode');
      const starts = tools.calls().filter((call) => call.startsWith('pkexec /usr/lib/Varnox/varnox-tun-helper start-tun'));
      if (starts.length !== 1) throw new Error(`pkexec calls: ${JSON.stringify(tools.calls().filter((c) => c.startsWith('pkexec')))}`);
      // TUN mode leaves the desktop proxy alone.
      if (proxyMode(desktop) !== "'none'") throw new Error(`the desktop proxy is ${proxyMode(desktop)} in TUN mode`);
    },
  ],
  [
    'disconnecting stops the helper with the DNS servers from before',
    async ({ browser, session }) => {
      await click(browser, tile);
      await statusIs(browser, 'Not connected', 30000);
      await until(
        () => tools.calls().includes('pkexec /usr/lib/Varnox/varnox-tun-helper stop-tun eth0 192.168.1.1 8.8.8.8'),
        'the helper asked to stop with the captured DNS servers',
      ).catch((error) => {
        throw new Error(`${error.message}; pkexec calls: ${JSON.stringify(tools.calls().filter((c) => c.startsWith('pkexec')))}`);
      });
      await until(async () => (await engineKind(session)) === 'idle', 'the engine idle');
      await until(async () => !(await listening(9191)), 'the core ended');
    },
  ],
];
