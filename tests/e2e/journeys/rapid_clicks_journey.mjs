// Impatient clicks: fifty presses on the power tile in quick succession, in
// system-proxy mode, with a core that takes a second to bind. However the
// presses fall, once the engine has settled the screen, the engine, the
// cores that run and the desktop proxy all tell the same story: connected
// with one core and the desktop proxy on it, or not connected with no core of
// ours left and the desktop proxy off. Before, a start that replaced a core
// that did not listen yet dropped it, and it ran on unseen on our ports.
// Presses are not replayed: the engine settles within seconds of the last
// one, having set the desktop proxy only a few times, not once a press.
import fs from 'node:fs';
import path from 'node:path';

import { freePort, until, listening } from '../lib/desktop.mjs';
import { addSubscription, engineKind, statusIs, tile } from '../lib/home.mjs';
import { Provider, useProviderForChecks, seedProfile } from '../lib/provider.mjs';
import { gnomeSetting, StubTools } from '../lib/stubs.mjs';
import { click, shown } from '../lib/ui.mjs';

export const installWithCore = true;

let provider;
let port;
let stubs;

export async function prepare(desktop) {
  provider = await Provider.start(desktop.dir, { nodes: ['Oslo 01'] });
  useProviderForChecks(desktop, provider);
  port = await freePort();
  seedProfile(desktop, { settings: { proxy_mode_key: 'system', proxy_port_key: port } });
  stubs = new StubTools(desktop);
  stubs.desktopProxyTools();
  return { stop: () => provider.stop() };
}

const proxyMode = (desktop) => gnomeSetting(desktop, 'org.gnome.system.proxy', 'mode');

// The stand-in cores alive now (zombies have no executable).
function liveCores(desktop) {
  const core = path.join(desktop.dir, 'install', 'sing-box.real');
  return fs.readdirSync('/proc').filter((pid) => {
    if (!/^\d+$/.test(pid)) return false;
    try {
      return fs.readlinkSync(`/proc/${pid}/exe`) === core;
    } catch {
      return false;
    }
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// How often the desktop proxy has been pointed at the core so far.
const proxySets = () =>
  fs.readFileSync(stubs.log, 'utf8').split('\n').filter((line) => line === "gsettings set org.gnome.system.proxy mode 'manual'").length;

// Once the engine has settled: the status, the engine, the cores and the
// desktop proxy agree.
async function expectOneStory(browser, session, desktop) {
  // Settled: neither starting nor stopping, and the same for three seconds
  // (presses still being answered may start or stop the engine again; a core
  // launched by the last start binds within two seconds).
  let kind;
  let since = Date.now();
  await until(
    async () => {
      const now = await engineKind(session);
      if (now !== kind) {
        kind = now;
        since = Date.now();
      }
      return !['starting', 'stopping'].includes(kind) && Date.now() - since >= 3000;
    },
    'the engine settled',
    90000,
  );
  if (kind === 'running') {
    await statusIs(browser, 'Connected', 20000);
    const cores = liveCores(desktop);
    if (cores.length !== 1) throw new Error(`connected with cores ${JSON.stringify(cores)}`);
    if (proxyMode(desktop) !== "'manual'") throw new Error(`connected with the desktop proxy ${proxyMode(desktop)}`);
  } else {
    await statusIs(browser, 'Not connected', 20000);
    await until(() => liveCores(desktop).length === 0, `no core left while ${kind} (${JSON.stringify(liveCores(desktop))})`, 10000);
    if (await listening(port)) throw new Error(`something listens on ${port} while ${kind}`);
    if (proxyMode(desktop) !== "'none'") throw new Error(`not connected with the desktop proxy ${proxyMode(desktop)}`);
  }
  return kind;
}

export const steps = [
  [
    'a subscription is added; the core beside the app takes a second to start',
    async ({ browser, session, desktop }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await session.checkLoopback();
      await addSubscription(browser, provider.subscriptionUrl(), 'Loopback Provider.json');
      const core = path.join(desktop.dir, 'install', 'sing-box');
      fs.renameSync(core, `${core}.real`);
      fs.writeFileSync(`${core}.new`, '#!/bin/sh\nsleep 1\nexec "$0.real" "$@"\n', { mode: 0o755 });
      fs.renameSync(`${core}.new`, core);
    },
  ],
  [
    'fifty quick presses on the power tile leave one consistent story',
    async ({ browser, session, desktop, keepScreenshot }) => {
      const power = await shown(browser, tile, { clickable: true });
      const setsBefore = proxySets();
      for (let i = 0; i < 50; ++i) {
        await power.click();
        await sleep(i % 7 === 0 ? 120 : 15);
      }
      const lastPress = Date.now();
      await expectOneStory(browser, session, desktop);
      // Settled (three quiet seconds included) within seconds, not after
      // replaying the presses for half a minute.
      const settledAfter = Date.now() - lastPress;
      if (settledAfter > 20000) throw new Error(`the engine settled ${settledAfter} ms after the last press`);
      const sets = proxySets() - setsBefore;
      console.log(`fifty presses: settled ${settledAfter} ms after the last press, the desktop proxy set ${sets} times`);
      if (sets > 4) throw new Error(`the desktop proxy was set ${sets} times for fifty presses`);
      await keepScreenshot('rapid_clicks_settled');
    },
  ],
  [
    'one more press, or two, ends not connected with nothing of ours running',
    async ({ browser, session, desktop, keepScreenshot }) => {
      if ((await engineKind(session)) !== 'running') {
        await click(browser, tile);
        await statusIs(browser, 'Connected', 40000);
        if ((await expectOneStory(browser, session, desktop)) !== 'running') throw new Error('the press did not connect');
      }
      await click(browser, tile);
      await statusIs(browser, 'Not connected', 20000);
      if ((await expectOneStory(browser, session, desktop)) === 'running') throw new Error('the press did not disconnect');
      await keepScreenshot('rapid_clicks_disconnected');
    },
  ],
];
