// A change that the running core cannot take is put back: connected in TUN
// mode, the user presses Global while pkexec refuses the helper's reload.
// The dialog gives the reload's own error beneath its text, and afterwards
// the switch, the stored rule mode and config.json are as the core runs them,
// still connected. Once in English and light, once in Chinese and dark.
import fs from 'node:fs';
import path from 'node:path';

import { Control, useControl } from '../lib/control.mjs';
import { addSubscription, engineKind, goTo, setTheme, statusIs, storeGet, tile } from '../lib/home.mjs';
import { Provider, useProviderForChecks, seedProfile } from '../lib/provider.mjs';
import { StubTools } from '../lib/stubs.mjs';
import { click, pageValue, settled, shown } from '../lib/ui.mjs';

export const installWithCore = true;
export const installWithHelper = true;

const REFUSED = 'Error executing command as another user: Not authorized';

let provider;
let tools;
let controlSocket;
let control;
let configFile;
let helper;

export async function prepare(desktop) {
  provider = await Provider.start(desktop.dir, { nodes: ['Oslo 01', 'Bergen 02'] });
  useProviderForChecks(desktop, provider);
  seedProfile(desktop, { settings: { proxy_mode_key: 'tun', rule_mode_key: 'rules' } });
  tools = new StubTools(desktop);
  helper = path.join(desktop.dir, 'install', 'varnox-tun-helper');
  tools.tunTools(helper);
  controlSocket = useControl(desktop);
  configFile = path.join(desktop.home, '.config/cloud.quorlet.varnox/config.json');
  return {
    stop: async () => {
      control?.close();
      await provider.stop();
    },
  };
}

// The switch's two buttons, in the order rules, global.
const radio = (name) => `.varnox-rule-switch button[role="radio"]:${name === 'rules' ? 'first' : 'last'}-of-type`;
const checkedMode = (browser) =>
  browser.execute(() => document.querySelector('.varnox-rule-switch button[aria-checked="true"]')?.textContent ?? null);

// Presses Global; the reload is refused. Answers the dialog that the user saw.
async function globalRefused(browser, session, keepScreenshot, shot) {
  await goTo(browser, 'home');
  const before = fs.readFileSync(configFile, 'utf8');
  const rulesLabel = await checkedMode(browser);
  await click(browser, radio('global'));
  const dialog = await control.nextDialog();
  // The switch is already back while the dialog is open.
  await pageValue(browser, () => document.querySelector('.varnox-rule-switch button[aria-checked="true"]')?.textContent, [], rulesLabel, 'the rule switch');
  await keepScreenshot(shot);
  await control.op({ op: 'dialog', response: 'ok' });
  if (dialog.messageType !== 'error' || !dialog.text.includes(`helper reload non-zero: ${REFUSED}`))
    throw new Error(`the dialog: ${JSON.stringify(dialog)}`);
  if ((await storeGet(session, 'rule_mode_key')) !== 'rules') throw new Error('the stored rule mode is not rules');
  if (fs.readFileSync(configFile, 'utf8') !== before) throw new Error('config.json is not the one the core runs');
  if ((await engineKind(session)) !== 'running') throw new Error('the engine no longer runs');
  return dialog;
}

export const steps = [
  [
    'connected in TUN mode with the rules',
    async ({ browser, session }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await session.checkLoopback();
      await browser.setWindowSize(320, 600).catch(() => {});
      control = await Control.connect(controlSocket);
      await addSubscription(browser, provider.subscriptionUrl(), 'Loopback Provider.json');
      await click(browser, tile);
      await statusIs(browser, 'Connected', 40000);
      if ((await session.invoke('get_engine_state')).ok?.mode !== 'tun') throw new Error('the engine is not in TUN mode');
    },
  ],
  [
    'pkexec now refuses; Global gives the reload error, and Rules stays as it runs',
    async ({ browser, session, keepScreenshot }) => {
      // pkexec as it answers when the user is not authorised: the helper's
      // reload is refused, everything else still runs.
      tools.tool(
        'pkexec',
        [
          `if [ "$2" = reload ]; then echo '${REFUSED}' >&2; exit 127; fi`,
          'if [ "$1" = /usr/lib/Varnox/varnox-tun-helper ]; then shift; PKEXEC_UID=$(id -u); export PKEXEC_UID;',
          `  exec '${helper}' "$@"; fi`,
          'exec "$@"',
        ].join('\n'),
      );
      const dialog = await globalRefused(browser, session, keepScreenshot, 'failed-reload-en-light');
      if (!dialog.text.startsWith('Reconnect failed, please check network\n')) throw new Error(`the dialog: ${JSON.stringify(dialog.text)}`);
      await statusIs(browser, 'Connected');
      if (!tools.calls().some((call) => call === 'pkexec /usr/lib/Varnox/varnox-tun-helper reload'))
        throw new Error(`no reload was asked: ${JSON.stringify(tools.calls().filter((c) => c.startsWith('pkexec')))}`);
    },
  ],
  [
    'the same in Chinese and dark',
    async ({ browser, session, keepScreenshot }) => {
      await setTheme(browser, 'dark');
      await goTo(browser, 'settings');
      await click(browser, '[data-row="language"]');
      await pageValue(browser, () => document.querySelector('[data-row="language"] input')?.checked, [], true, 'the language switch');
      const dialog = await globalRefused(browser, session, keepScreenshot, 'failed-reload-zh-dark');
      if (!dialog.text.startsWith('重新连接失败，请检查网络\n')) throw new Error(`the dialog: ${JSON.stringify(dialog.text)}`);
      await settled(browser, '[data-screen="home"]');
    },
  ],
];
