// The installed package as a user lives with it, driven through the
// WebDriver harness (run by installed_journey_test.sh after `dpkg -i`, with
// the stand-in core at /usr/lib/Varnox/sing-box): a deep link opened with
// xdg-open reaches the app through the desktop entry's scheme handler,
// imports and connects in SystemProxy; the desktop proxy is set; TUN starts
// through pkexec, the installed helper and its polkit policy (a private
// system bus and polkitd, started by the wrapper); disconnecting and quitting
// leave the desktop proxy off. DNS is not observed: in the loopback-only
// namespace there is no default interface, so the engine captures no DNS and
// the helper changes none (the app logs "no default interface").
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { tunRunning } from '../../tests/e2e/lib/home.mjs';
import { click, pageValue, shown } from '../../tests/e2e/lib/ui.mjs';
import { Provider, useProviderForChecks, seedProfile } from '../../tests/e2e/lib/provider.mjs';

const home = '[data-screen="home"]';
const tile = 'button.varnox-power-tile';
const statusText = () => document.querySelector('.varnox-status-text')?.textContent;

let provider;

export async function prepare(desktop) {
  // The desktop proxy lives in gsettings' keyfile in the profile, so the
  // app's gsettings runs and ours read the same place; the private system
  // bus reaches pkexec through the app's environment.
  const base = desktop.baseEnv.bind(desktop);
  desktop.baseEnv = () => ({
    ...base(),
    GSETTINGS_BACKEND: 'keyfile',
    XDG_CURRENT_DESKTOP: 'GNOME',
    DBUS_SYSTEM_BUS_ADDRESS: process.env.DBUS_SYSTEM_BUS_ADDRESS ?? '',
  });
  provider = await Provider.start(desktop.dir, { nodes: ['Tokyo 01', 'Osaka 02'] });
  useProviderForChecks(desktop, provider);
  seedProfile(desktop, { settings: { proxy_mode_key: 'system' }, allowHosts: ['127.0.0.1'] });
  return { stop: () => provider.stop() };
}

function gsettings(desktop, ...args) {
  return execFileSync('gsettings', args, { env: desktop.baseEnv(), encoding: 'utf8' }).trim();
}

function run(file, args, env, timeoutMs = 30000) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${file} did not end: ${output}`));
    }, timeoutMs);
    child.on('error', reject);
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, output });
    });
  });
}

// Processes whose executable is one of the package's.
export function packageProcesses() {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const exe = fs.readlinkSync(`/proc/${name}/exe`);
      if (exe.startsWith('/usr/lib/Varnox/')) found.push(`${name} ${exe}`);
    } catch {
      // gone, or a kernel thread
    }
  }
  return found;
}

const deepLink = (url) =>
  `quorlet-networktools://config?data=${encodeURIComponent(Buffer.from(url).toString('base64'))}&apply=1`;

export const steps = [
  [
    'the installed app starts on its home screen',
    async ({ browser }) => {
      await shown(browser, home, { timeout: 60000 });
      await pageValue(browser, statusText, [], 'Not connected', 'the status');
    },
  ],
  [
    'xdg-open hands a deep link to the app through the desktop entry',
    async ({ browser, desktop }) => {
      const env = desktop.baseEnv();
      const handler = await run('xdg-mime', ['query', 'default', 'x-scheme-handler/quorlet-networktools'], env);
      if (handler.output.trim() !== 'cloud.quorlet.varnox.desktop')
        throw new Error(`the MIME database names ${JSON.stringify(handler.output.trim())} for the scheme`);
      const opened = await run('xdg-open', [deepLink(provider.subscriptionUrl())], env);
      if (opened.code !== 0) throw new Error(`xdg-open failed (${opened.code}): ${opened.output}`);
      await pageValue(browser, statusText, [], 'Connected', 'the status', { timeout: 60000 });
      if (!provider.hits.some((hit) => hit.startsWith('GET /')))
        throw new Error(`the provider was not asked: ${JSON.stringify(provider.hits)}`);
    },
  ],
  [
    'SystemProxy points the desktop proxy at the core',
    async ({ desktop }) => {
      const deadline = Date.now() + 10000;
      while (gsettings(desktop, 'get', 'org.gnome.system.proxy', 'mode') !== "'manual'") {
        if (Date.now() > deadline) throw new Error(`desktop proxy mode ${gsettings(desktop, 'get', 'org.gnome.system.proxy', 'mode')}`);
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      const host = gsettings(desktop, 'get', 'org.gnome.system.proxy.http', 'host');
      if (host !== "'127.0.0.1'") throw new Error(`desktop proxy host ${host}`);
    },
  ],
  [
    'TUN starts through pkexec and the installed helper',
    async ({ browser, session, desktop }) => {
      await click(browser, tile);
      await pageValue(browser, statusText, [], 'Not connected', 'the status', { timeout: 30000 });
      await session.invoke('plugin:store|set', { path: 'settings.json', key: 'proxy_mode_key', value: 'tun' });
      await session.invoke('plugin:store|save', { path: 'settings.json' });
      await click(browser, tile);
      await tunRunning(browser, session);
      const log = fs.readFileSync(desktop.appLogFile(), 'utf8');
      if (!/\(pkexec\) mode=TunProxy/.test(log)) throw new Error('the app log does not show the start through pkexec');
      const running = packageProcesses();
      if (!running.some((p) => p.endsWith(' /usr/lib/Varnox/sing-box')))
        throw new Error(`the installed core is not running: ${JSON.stringify(running)}`);
      if (gsettings(desktop, 'get', 'org.gnome.system.proxy', 'mode') !== "'none'")
        throw new Error('TUN left the desktop proxy set');
    },
  ],
  [
    'disconnect and quit leave the desktop proxy off and nothing running',
    async ({ browser, session, desktop }) => {
      await click(browser, tile);
      await pageValue(browser, statusText, [], 'Not connected', 'the status', { timeout: 30000 });
      // Destroying the main window runs the quit sequence, as the tray's Quit does.
      await session.invoke('plugin:window|destroy', { label: 'main' }).catch(() => {});
      const deadline = Date.now() + 20000;
      while (packageProcesses().length) {
        if (Date.now() > deadline) throw new Error(`still running after quit: ${packageProcesses().join(', ')}`);
        await new Promise((resolve) => setTimeout(resolve, 200));
      }
      const mode = gsettings(desktop, 'get', 'org.gnome.system.proxy', 'mode');
      if (mode !== "'none'") throw new Error(`desktop proxy mode after quit: ${mode}`);
      const log = fs.readFileSync(desktop.appLogFile(), 'utf8');
      if (!log.includes('[exit] RunEvent::Exit fired')) throw new Error('the app log shows no exit: the quit sequence did not run');
    },
  ],
];
