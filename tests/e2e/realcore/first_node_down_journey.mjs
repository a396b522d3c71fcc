// A fresh install whose provider's first node is down, with the real core:
// the templates download their rule sets through the node group, whose
// latency group dials its first node until it has measured them, and the
// core gives up when the first download of a rule set fails. The user still
// connects, in rules mode and in global mode (first switched to while
// connected, then started afresh), and requests go through a node that
// works; a connect with the rule sets already cached measures nothing; and
// when no node answers at all, the dialog says why in plain words, in English
// and in Chinese. Run by run_in_namespace.sh in a namespace of its own.
import fs from 'node:fs';
import path from 'node:path';

import { Control, useControl } from '../lib/control.mjs';
import { listening, until } from '../lib/desktop.mjs';
import { addSubscription, engineKind, goTo, statusIs, tile } from '../lib/home.mjs';
import { curlThrough, realCoreOrSkip, startMainRoad } from '../lib/realcore.mjs';
import { StubTools } from '../lib/stubs.mjs';
import { click, pageValue, settled, shown } from '../lib/ui.mjs';

const core = realCoreOrSkip();

export const installWithRealCore = true;
// The Rules/Global switch reloads the core through pkexec and the helper.
export const installWithHelper = true;

// Eleven nodes, the first of which no server answers.
const NODES = ['Dead 00', ...Array.from({ length: 10 }, (_, i) => `Live ${String(i + 1).padStart(2, '0')}`)];
const home = '[data-interface="live"] [data-screen="home"]';
const ruleSwitch = (n) => `.varnox-rule-switch button[role="radio"]:nth-of-type(${n})`;
const CACHES = ['mixed-cache-rule-v2.db', 'mixed-cache-global-v2.db'];

let world;
let controlSocket;
let control;

export async function prepare(desktop) {
  world = await startMainRoad(core, desktop, NODES, { dead: [0] });
  controlSocket = useControl(desktop);
  const tools = new StubTools(desktop);
  tools.desktopProxyTools();
  tools.tunTools(path.join(desktop.dir, 'install', 'varnox-tun-helper'));
  return {
    stop: async () => {
      control?.close();
      await world.stop();
    },
  };
}

const configDir = (desktop) => path.join(desktop.home, '.config/cloud.quorlet.varnox');
const runningConfig = (desktop) => JSON.parse(fs.readFileSync(path.join(configDir(desktop), 'config.json'), 'utf8'));
const appLog = (desktop) => fs.readFileSync(desktop.appLogFile(), 'utf8');
const measuringRuns = (desktop) => (appLog(desktop).match(/\[measure\] measuring \d+ nodes/g) ?? []).length;

// The profile as a fresh install has it: no rule set downloaded yet.
function forgetRuleSets(desktop) {
  for (const name of CACHES) fs.rmSync(path.join(configDir(desktop), name), { force: true });
}

// Waits until the engine runs; a dialog or a failed engine ends the wait with what it said.
async function connected(browser, session) {
  await until(
    async () => {
      const dialog = await control.dialog();
      if (dialog) throw new Error(`a dialog instead of a connection: ${JSON.stringify(dialog.text)}`);
      const state = (await session.invoke('get_engine_state')).ok;
      if (state?.kind === 'failed') throw new Error(`the engine failed: ${state.reason}`);
      return state?.kind === 'running';
    },
    'the engine running',
    60000,
  );
  await statusIs(browser, 'Connected');
}

// A request through the mixed port reaches the origin, carried by one live node server.
async function carried(label) {
  const before = NODES.map((_, i) => world.nodes.targets(i).length);
  let reply;
  await until(async () => (reply = await curlThrough(world.port, world.origin.url('origin', `/${label}`))).code === 200, `${label}: a request through the mixed port`, 20000).catch(
    (error) => {
      throw new Error(`${error.message}: ${JSON.stringify(reply)}`);
    },
  );
  await until(
    () => NODES.some((_, i) => world.nodes.targets(i).slice(before[i]).some((target) => target.startsWith('origin.varnox.test:'))),
    `${label}: a node server carried the request`,
  );
}

async function disconnect(browser, session) {
  await click(browser, tile);
  await statusIs(browser, 'Not connected', 30000);
  await until(async () => (await engineKind(session)) === 'idle', 'the engine idle');
  for (const p of [world.port, 9191]) await until(async () => !(await listening(p)), `port ${p} free`, 10000);
}

export const steps = [
  [
    'a subscription of eleven nodes whose first server is down is added to a fresh profile',
    async ({ browser, session, desktop }) => {
      await shown(browser, home, { timeout: 60000 });
      await session.checkLoopback();
      control = await Control.connect(controlSocket);
      await addSubscription(browser, world.provider.subscriptionUrl(), 'Loopback Provider.json');
      for (const name of CACHES) if (fs.existsSync(path.join(configDir(desktop), name))) throw new Error(`${name} exists on a fresh profile`);
    },
  ],
  [
    'the power tile connects in rules mode and a request goes through a live node',
    async ({ browser, session, desktop }) => {
      await click(browser, tile);
      await connected(browser, session);
      await carried('rules');
      const config = runningConfig(desktop);
      if (!config.experimental.cache_file.path.endsWith('mixed-cache-rule-v2.db')) throw new Error(`not the rules configuration: ${config.experimental.cache_file.path}`);
      // The node list is the subscription's, in its own order.
      if (JSON.stringify(config.outbounds[1].outbounds) !== JSON.stringify(['auto', ...NODES])) throw new Error(`the node group: ${JSON.stringify(config.outbounds[1].outbounds)}`);
      if (measuringRuns(desktop) !== 1) throw new Error(`measuring runs: ${measuringRuns(desktop)}`);
    },
  ],
  [
    'switching to Global while connected reloads the core, which downloads the global rule sets and proxies',
    async ({ browser, desktop }) => {
      await click(browser, ruleSwitch(2));
      await until(() => runningConfig(desktop).experimental.cache_file.path.endsWith('mixed-cache-global-v2.db'), 'the global configuration written', 30000);
      await until(() => fs.existsSync(path.join(configDir(desktop), 'mixed-cache-global-v2.db')), 'the global rule-set cache', 30000);
      await carried('global-reloaded');
      if (await control.dialog()) throw new Error(`a dialog: ${JSON.stringify((await control.dialog()).text)}`);
    },
  ],
  [
    'with the rule sets cached, a reconnect runs no measurement',
    async ({ browser, session, desktop }) => {
      await disconnect(browser, session);
      const before = measuringRuns(desktop);
      await click(browser, tile);
      await connected(browser, session);
      await carried('global-cached');
      if (measuringRuns(desktop) !== before) throw new Error('a connect with the rule sets cached ran a measurement');
    },
  ],
  [
    'on a fresh profile the power tile connects in global mode too',
    async ({ browser, session, desktop }) => {
      await disconnect(browser, session);
      forgetRuleSets(desktop);
      await click(browser, tile);
      await connected(browser, session);
      if (!runningConfig(desktop).experimental.cache_file.path.endsWith('mixed-cache-global-v2.db')) throw new Error('not the global configuration');
      await carried('global-fresh');
    },
  ],
  [
    'when no node answers, the dialog says that the rule sets could not be downloaded',
    async ({ browser, session, desktop, keepScreenshot }) => {
      await disconnect(browser, session);
      forgetRuleSets(desktop);
      await world.nodes.stop();
      await click(browser, tile);
      // The start goes on (a node may fail the probe and still carry the
      // downloads); the core then fails on its first download, and the
      // dialog says why beneath its own text, before the core's words.
      const dialog = await control.nextDialog({ timeoutMs: 30000 });
      const head = 'Connect failed, please restart your computer if the issue persists\nThe rule sets could not be downloaded: no node answered.\n\n';
      if (dialog.messageType !== 'error' || !dialog.text.startsWith(head) || !dialog.text.includes('initial rule-set'))
        throw new Error(`the dialog: ${JSON.stringify(dialog)}`);
      await settled(browser, home);
      await keepScreenshot('realcore-no-node-answered');
      await control.op({ op: 'dialog', response: 'ok' });
      await browser.waitUntil(async () => (await control.dialog()) === null, { timeoutMsg: 'a dialog is still open' });
      await statusIs(browser, 'Not connected');
      await until(async () => (await engineKind(session)) === 'idle', 'the engine idle');
      if (await listening(9191)) throw new Error('a core runs after the failed connect');
    },
  ],
  [
    'in Chinese the dialog says the same in Chinese',
    async ({ browser, session, keepScreenshot }) => {
      await goTo(browser, 'settings');
      await click(browser, '[data-row="language"]');
      await pageValue(browser, () => document.documentElement.lang, [], 'zh', 'the interface language');
      await goTo(browser, 'home');
      await click(browser, tile);
      const dialog = await control.nextDialog({ timeoutMs: 30000 });
      if (!dialog.text.startsWith('连接失败，持续出错时请重启电脑\n规则集无法下载：没有节点响应。\n\n')) throw new Error(`the dialog: ${JSON.stringify(dialog)}`);
      await settled(browser, home);
      await keepScreenshot('realcore-no-node-answered-zh');
      await control.op({ op: 'dialog', response: 'ok' });
      await browser.waitUntil(async () => (await control.dialog()) === null, { timeoutMsg: 'a dialog is still open' });
      await until(async () => (await engineKind(session)) === 'idle', 'the engine idle');
      await goTo(browser, 'settings');
      await click(browser, '[data-row="language"]');
      await pageValue(browser, () => document.documentElement.lang, [], 'en', 'the interface language');
    },
  ],
];
