// Connect and disconnect with the real sing-box core (not a CI test): the
// real app with the real core beside it, a subscription whose two nodes are
// shadowsocks servers run by a second real core, the templates' rule sets
// compiled and served on loopback, in manual mode (rules). Five rounds of:
//   connect: the click on the power tile until the first byte of an answer
//            from the loopback origin through the mixed port (and a node);
//   disconnect: the click until the mixed port refuses connections.
// Reports each round and the medians. The first round also fetches the rule
// sets (later rounds find them in the core's cache file), so it is reported
// apart as well. The click is sent through WebDriver: its round trip (a few
// milliseconds) is inside both figures.
//
// Run it as root in a network namespace with only loopback (the control
// port, the mixed port and port 53 are then the run's alone), under a display:
//
//   unshare -n sh -c 'ip link set lo up; VARNOX_APP=build/src/varnox \
//     VARNOX_TUN_HELPER=build/helper/varnox-tun-helper \
//     VARNOX_REAL_CORE=$(scripts/realcore path) node bench/realcore_connect.mjs [rounds=5]'
//
// (The desktop is the run's own: Xvfb, openbox, a private session bus.)
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const lib = (name) => import(path.join(repo, 'tests/e2e/lib', name));
const { Desktop, listening } = await lib('desktop.mjs');
const { AppSession } = await lib('app_session.mjs');
const { addSubscription, statusIs, tile } = await lib('home.mjs');
const { startMainRoad } = await lib('realcore.mjs');
const { StubTools } = await lib('stubs.mjs');
const { shown } = await lib('ui.mjs');

const rounds = Number(process.argv[2] ?? 5);
const { VARNOX_APP: app, VARNOX_REAL_CORE: core, VARNOX_TUN_HELPER: helper } = process.env;
if (!app || !core || !helper || !(rounds > 0)) {
  console.error('usage: VARNOX_APP=<varnox> VARNOX_REAL_CORE=<sing-box> VARNOX_TUN_HELPER=<helper> node bench/realcore_connect.mjs [rounds]');
  process.exit(2);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One request through the HTTP proxy on `port`; resolves at its first byte
// of answer, rejects when the port refuses or the connection ends without one.
function firstByte(port, url) {
  return new Promise((resolve, reject) => {
    const { host } = new URL(url);
    const socket = net.connect({ host: '127.0.0.1', port }, () => socket.write(`GET ${url} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`));
    socket.once('data', () => {
      resolve(performance.now());
      socket.destroy();
    });
    socket.once('error', reject);
    socket.once('close', () => reject(new Error('closed without an answer')));
    socket.setTimeout(5000, () => socket.destroy(new Error('no answer in 5 s')));
  });
}

async function untilFirstByte(port, url, deadlineMs = 60000) {
  const ends = performance.now() + deadlineMs;
  for (;;) {
    try {
      return await firstByte(port, url);
    } catch (error) {
      if (performance.now() > ends) throw new Error(`no first byte through ${port}: ${error.message}`);
      await sleep(2);
    }
  }
}

async function untilPortFree(port, deadlineMs = 30000) {
  const ends = performance.now() + deadlineMs;
  while (await listening(port)) {
    if (performance.now() > ends) throw new Error(`port ${port} still taken`);
    await sleep(2);
  }
  return performance.now();
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const desktop = await Desktop.start();
let world;
let session;
try {
  world = await startMainRoad(core, desktop, ['Oslo 01', 'Bergen 02']);
  const { origin, provider, port } = world;
  // The app as installed: the real core and the helper beside it.
  const dir = path.join(desktop.dir, 'install');
  fs.mkdirSync(dir, { recursive: true });
  for (const [from, name] of [
    [app, 'varnox'],
    [core, 'sing-box'],
    [helper, 'varnox-tun-helper'],
  ]) {
    fs.copyFileSync(from, path.join(dir, name));
    fs.chmodSync(path.join(dir, name), 0o755);
  }
  for (const d of [desktop.dir, dir]) fs.chmodSync(d, 0o755);
  new StubTools(desktop).pkexec(path.join(dir, 'varnox-tun-helper'));

  session = await AppSession.start(desktop, { app: path.join(dir, 'varnox'), outputLog: path.join(desktop.dir, 'app-output.log') });
  const { browser } = session;
  await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
  await addSubscription(browser, provider.subscriptionUrl(), 'Loopback Provider.json');
  const target = origin.url('origin', '/');
  const connects = [];
  const disconnects = [];
  for (let round = 1; round <= rounds; round++) {
    const button = await shown(browser, tile, { clickable: true });
    const clicked = performance.now();
    await button.click();
    const connected = (await untilFirstByte(port, target)) - clicked;
    await statusIs(browser, 'Connected', 30000);
    await sleep(1000);
    const again = await shown(browser, tile, { clickable: true });
    const stopClicked = performance.now();
    await again.click();
    const freed = (await untilPortFree(port)) - stopClicked;
    await statusIs(browser, 'Not connected', 30000);
    connects.push(connected);
    disconnects.push(freed);
    console.log(`round ${round}: connect to first byte ${connected.toFixed(0)} ms, disconnect to port free ${freed.toFixed(0)} ms`);
    await sleep(1000);
  }
  const later = connects.slice(1);
  console.log(`median of ${rounds}: connect to first byte ${median(connects).toFixed(0)} ms, disconnect to port free ${median(disconnects).toFixed(0)} ms`);
  if (later.length) console.log(`connect without the first round (rule sets cached): median ${median(later).toFixed(0)} ms; first round ${connects[0].toFixed(0)} ms`);
  const versionLine = (await import('node:child_process')).execFileSync(core, ['version'], { encoding: 'utf8' }).split('\n')[0];
  console.log(`core: ${versionLine}`);
} finally {
  await session?.stop().catch(() => {});
  await world?.stop();
  await desktop.stop().catch(() => {});
}
