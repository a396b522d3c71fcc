// TUN mode with the real core, run by tun_test.sh inside the namespaces it
// made: the app connects in TUN mode through the real pkexec, the helper's
// policy and the helper, which runs the real core; the tun device comes up
// with the template's address; a plain connection (no proxy set) to the
// origin in the other namespace goes through the tunnel (the core's
// /connections shows it on its tun inbound) and on through the node server;
// the interface's DNS servers are replaced and then restored through the
// helper's tools; disconnecting removes the device and leaves no core.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { until } from '../lib/desktop.mjs';
import { addSubscription, engineKind, interfaceSecret, statusIs, tile, tunRunning } from '../lib/home.mjs';
import { addEndpoints, Provider, seedProfile, useProviderForChecks } from '../lib/provider.mjs';
import { NodeServers, Origin, realCoreOrSkip, RuleSetServer } from '../lib/realcore.mjs';
import { StubTools } from '../lib/stubs.mjs';
import { click, shown } from '../lib/ui.mjs';

const core = realCoreOrSkip();
const originNs = process.env.VARNOX_TUN_ORIGIN_NS;
if (!originNs) throw new Error('run by tun_test.sh, which makes the namespaces (VARNOX_TUN_ORIGIN_NS)');

const ORIGIN_IP = '198.51.100.10';
const ORIGIN_PORT = 8080;
const NODE_PORT = 20001;
// The tun inbound's IPv4 address in the built-in templates.
const TUN_ADDRESS = '172.19.0.1/30';
const DNS_LOG = '/run/varnox-test-dns.log';
const INSTALLED_CORE = '/usr/lib/Varnox/sing-box';

let nodes;
let origin;
let ruleSets;
let provider;
let secret;
let tunName;

export async function prepare(desktop) {
  // pkexec reaches the private system bus through the app's environment.
  const base = desktop.baseEnv.bind(desktop);
  desktop.baseEnv = () => ({ ...base(), DBUS_SYSTEM_BUS_ADDRESS: process.env.DBUS_SYSTEM_BUS_ADDRESS ?? '' });
  // Also when a later server fails to start: the origin holds the test's
  // output open, and a run that leaves it behind never ends.
  const stop = async () => {
    await Promise.all([provider, origin, ruleSets].map((server) => server?.stop().catch(() => {})));
    await nodes?.stop();
  };
  try {
    await startServers(desktop);
  } catch (error) {
    await stop();
    throw error;
  }
  return { stop };
}

async function startServers(desktop) {
  const inOrigin = ['ip', 'netns', 'exec', originNs];
  nodes = await NodeServers.start(core, path.join(desktop.dir, 'node-servers'), 1, { listen: ORIGIN_IP, ports: [NODE_PORT], prefix: inOrigin });
  origin = await Origin.spawn(inOrigin, ORIGIN_IP, ORIGIN_PORT);
  // The core fetches the rule sets through the node server, which reaches
  // this side of the veth pair.
  ruleSets = await RuleSetServer.start(core, desktop.dir, {}, { host: '198.51.100.1' });
  provider = await Provider.start(desktop.dir, { nodes: ['Origin 01'], outbounds: nodes.outbounds(['Origin 01']) });
  useProviderForChecks(desktop, provider);
  addEndpoints(desktop, { ruleset_base_url: ruleSets.base, urltest_url: `http://${ORIGIN_IP}:${ORIGIN_PORT}/generate_204` });
  seedProfile(desktop, { settings: { proxy_mode_key: 'tun' } });
  // The DNS servers the app captures before it starts TUN, as nmcli reports them.
  new StubTools(desktop).tool('nmcli', "printf 'IP4.DNS[1]:192.168.1.1\\nIP4.DNS[2]:8.8.8.8\\n'");
}

function addresses() {
  return JSON.parse(execFileSync('ip', ['-j', 'addr', 'show'], { encoding: 'utf8' }));
}

function deviceWith(address) {
  const [ip, prefix] = address.split('/');
  return addresses().find((link) => link.addr_info?.some((a) => a.local === ip && a.prefixlen === Number(prefix)));
}

// The cores at the installed path in this test's mount namespace: /proc
// shows every process of the machine, and another run of this test (another
// worktree's, or a parallel one) has its own core at the same path in a
// namespace of its own.
function coreProcesses() {
  const found = [];
  const ours = fs.readlinkSync('/proc/self/ns/mnt');
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) === INSTALLED_CORE && fs.readlinkSync(`/proc/${name}/ns/mnt`) === ours) found.push(Number(name));
    } catch {
      // gone
    }
  }
  return found;
}

const dnsCalls = () => fs.readFileSync(DNS_LOG, 'utf8').split('\n').filter(Boolean);

async function connections() {
  const reply = await fetch('http://127.0.0.1:9191/connections', { headers: { authorization: `Bearer ${secret}` } });
  if (!reply.ok) throw new Error(`/connections: HTTP ${reply.status}`);
  return (await reply.json()).connections ?? [];
}

// A plain request (no proxy set) to the origin: it must show on the core's
// tun inbound in /connections while it runs, reach the origin, and pass the
// node server.
async function throughTheTunnel() {
  const hits = origin.hits.length;
  const carried = nodes.targets(0).length;
  const curl = spawn('curl', ['-sS', '--max-time', '20', '-o', '/dev/null', '-w', '%{http_code}', `http://${ORIGIN_IP}:${ORIGIN_PORT}/stream?seconds=2`], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let code = '';
  curl.stdout.on('data', (chunk) => (code += chunk));
  const ended = new Promise((resolve) => curl.on('exit', resolve));
  let seen;
  let last = [];
  await until(async () => {
    last = await connections().catch(() => []);
    seen = last.find((c) => c.metadata?.destinationIP === ORIGIN_IP && Number(c.metadata?.destinationPort) === ORIGIN_PORT);
    return seen !== undefined;
  }, "the connection in the core's /connections", 10000).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(last.map((c) => c.metadata))}`);
  }).finally(() => ended);
  await ended;
  if (code !== '200') throw new Error(`the origin answered ${code}`);
  if (!String(seen.metadata.type).startsWith('tun')) throw new Error(`the connection came in by ${seen.metadata.type}, not the tunnel`);
  if (origin.hits.length !== hits + 1) throw new Error(`origin hits: ${JSON.stringify(origin.hits.slice(hits))}`);
  if (!nodes.targets(0).slice(carried).includes(`${ORIGIN_IP}:${ORIGIN_PORT}`))
    throw new Error(`the node server did not carry it (chains ${JSON.stringify(seen.chains)}): ${JSON.stringify(nodes.targets(0))}`);
}

export const steps = [
  [
    'a subscription whose node server is in the other namespace is added',
    async ({ browser }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await addSubscription(browser, provider.subscriptionUrl(), 'Loopback Provider.json');
    },
  ],
  [
    "connecting in TUN mode through pkexec and the helper brings the tun device up with the template's address",
    async ({ browser, session }) => {
      await click(browser, tile);
      await tunRunning(browser, session);
      await statusIs(browser, 'Connected', 30000);
      await until(() => deviceWith(TUN_ADDRESS) !== undefined, `a device with ${TUN_ADDRESS}`);
      tunName = deviceWith(TUN_ADDRESS).ifname;
      const pids = coreProcesses();
      if (pids.length !== 1) throw new Error(`cores running from ${INSTALLED_CORE}: ${JSON.stringify(pids)}`);
      secret = await interfaceSecret(browser, session);
    },
  ],
  [
    "the interface's DNS servers are pointed at the tun gateway through the helper",
    async () => {
      const gateway = TUN_ADDRESS.split('/')[0];
      await until(() => dnsCalls().includes(`resolvectl dns veth-a ${gateway}`), 'the helper pointing veth-a DNS at the gateway').catch((error) => {
        throw new Error(`${error.message}; DNS tool calls: ${JSON.stringify(dnsCalls())}`);
      });
    },
  ],
  [
    'a plain connection to the origin in the other namespace goes through the tunnel',
    async () => {
      await throughTheTunnel();
    },
  ],
  [
    'the Rules/Global switch reloads the TUN core through pkexec and the helper, and the tunnel still carries',
    async ({ browser }) => {
      const [pid] = coreProcesses();
      const flushes = () => dnsCalls().filter((call) => call === 'resolvectl flush-caches').length;
      const before = flushes();
      await click(browser, '.varnox-rule-switch button[role="radio"]:nth-of-type(2)');
      // The helper flushes the resolver caches once it has signalled the core.
      await until(() => flushes() > before, 'the helper reloading the core', 30000).catch((error) => {
        throw new Error(`${error.message}; DNS tool calls: ${JSON.stringify(dnsCalls())}`);
      });
      await until(() => deviceWith(TUN_ADDRESS) !== undefined, `a device with ${TUN_ADDRESS} after the reload`);
      await until(async () => {
        try {
          await throughTheTunnel();
          return true;
        } catch {
          return false;
        }
      }, 'a connection through the tunnel after the reload', 30000).catch(async (error) => {
        await throughTheTunnel().catch((why) => {
          throw new Error(`${error.message}: ${why.message}`);
        });
      });
      const now = coreProcesses();
      if (now.length !== 1 || now[0] !== pid) throw new Error(`the core was restarted, not reloaded: ${pid} then ${JSON.stringify(now)}`);
    },
  ],
  [
    'disconnecting removes the device, leaves no core and restores the DNS servers',
    async ({ browser, session }) => {
      await click(browser, tile);
      await statusIs(browser, 'Not connected', 30000);
      await until(async () => (await engineKind(session)) === 'idle', 'the engine idle');
      await until(() => deviceWith(TUN_ADDRESS) === undefined, `${tunName} removed`, 15000);
      if (addresses().some((link) => link.ifname === tunName)) throw new Error(`${tunName} is still there`);
      await until(() => coreProcesses().length === 0, 'no core left', 10000);
      await until(
        () => dnsCalls().some((call) => call === 'resolvectl dns veth-a 192.168.1.1 8.8.8.8' || call === 'resolvectl revert veth-a'),
        'the DNS servers restored',
      ).catch((error) => {
        throw new Error(`${error.message}; DNS tool calls: ${JSON.stringify(dnsCalls())}`);
      });
    },
  ],
];
