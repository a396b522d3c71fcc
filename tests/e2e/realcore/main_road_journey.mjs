// The main road with the real sing-box core beside the app, as a user walks
// it: a subscription whose two nodes are shadowsocks servers run by a second
// real core, the templates' rule sets compiled by the real core and served on
// loopback, and an HTTP origin. Connected in manual mode (rules), a request
// through the mixed port reaches the origin through a node server, and a
// domain in a custom "direct" rule reaches it without one; the home screen
// lists the nodes of the real /proxies with their delays, and picking a node
// sends the next request through that server; the Rules/Global switch reloads
// the running core (SIGHUP: the same process) and it still proxies; the
// traffic figures move; the log window shows the core's own lines; system-
// proxy mode points the desktop proxy at the port and sets it again after a
// reload, once the core listens again; disconnecting leaves no core and the
// port free. Run by run_in_namespace.sh in a namespace of its own.
import fs from 'node:fs';
import path from 'node:path';

import { listening, until } from '../lib/desktop.mjs';
import { addSubscription, engineKind, goTo, interfaceSecret, setTheme, statusIs, tile } from '../lib/home.mjs';
import { curlThrough, realCoreOrSkip, startMainRoad } from '../lib/realcore.mjs';
import { gnomeSetting, StubTools } from '../lib/stubs.mjs';
import { click, gone, pageValue, settled, shown, toWindowWith } from '../lib/ui.mjs';

const core = realCoreOrSkip();

export const installWithRealCore = true;
// The app reloads its core through pkexec and the helper in every mode.
export const installWithHelper = true;

const NODES = ['Oslo 01', 'Bergen 02'];
const CONTROL = 'http://127.0.0.1:9191';
const nodeFace = 'button[aria-label="Nodes"]';
const nodeList = '[role="listbox"][aria-label="Nodes"]';
const home = '[data-interface="live"] [data-screen="home"]';
const ruleSwitch = (n) => `.varnox-rule-switch button[role="radio"]:nth-of-type(${n})`;

let nodes;
let origin;
let ruleSets;
let dns;
let provider;
let tools;
let port;
let secret;

export async function prepare(desktop) {
  const world = await startMainRoad(core, desktop, NODES);
  ({ nodes, origin, ruleSets, dns, provider, port } = world);
  tools = new StubTools(desktop);
  tools.desktopProxyTools();
  tools.tunTools(path.join(desktop.dir, 'install', 'varnox-tun-helper'));
  return { stop: world.stop };
}

// The processes running the core installed beside the app.
function coreProcesses(desktop) {
  const installed = path.join(desktop.dir, 'install', 'sing-box');
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`) === installed) found.push(Number(name));
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

async function control(pathname, init = {}) {
  const reply = await fetch(`${CONTROL}${pathname}`, { ...init, headers: { authorization: `Bearer ${secret}`, ...init.headers } });
  if (!reply.ok) throw new Error(`${pathname}: HTTP ${reply.status}`);
  return reply.json();
}

const selectorGroup = async () => (await control('/proxies')).proxies.DoreRudover;

// A request to one of the origin's names through the mixed port; the node
// servers' targets it added.
async function through(name, pathname = '/') {
  const before = NODES.map((_, i) => nodes.targets(i).length);
  const reply = await curlThrough(port, origin.url(name, pathname));
  if (reply.code !== 200 || !reply.body.includes(`${name}.varnox.test`))
    throw new Error(`${name} through the mixed port: ${reply.code} ${reply.body} ${reply.error}`);
  // The server's log line can follow the answer by a moment.
  await new Promise((resolve) => setTimeout(resolve, 200));
  return NODES.map((_, i) => nodes.targets(i).slice(before[i]).filter((target) => target.startsWith(`${name}.varnox.test:`)));
}

async function openNodeList(browser) {
  if (await (await browser.$(nodeList)).isDisplayed().catch(() => false)) return;
  await click(browser, nodeFace);
  await shown(browser, `${nodeList} [role="option"]`);
}

async function proxyModeSetting(browser, session, option) {
  await goTo(browser, 'settings');
  await click(browser, '[data-row="proxy-mode"]');
  await click(browser, `[role="dialog"] [data-option="${option}"]`);
  await click(browser, '[role="dialog"] [data-confirm]');
  await gone(browser, '[role="dialog"]');
  await browser.waitUntil(
    async () => (await session.invoke('plugin:store|get', { path: 'settings.json', key: 'proxy_mode_key' })).ok?.value === option,
    { timeoutMsg: `proxy_mode_key is not "${option}"` },
  );
  await goTo(browser, 'home');
}

async function disconnectCleanly(browser, session, desktop) {
  await click(browser, tile);
  await statusIs(browser, 'Not connected', 30000);
  await until(async () => (await engineKind(session)) === 'idle', 'the engine idle');
  await until(() => coreProcesses(desktop).length === 0, 'no core process left', 10000).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(coreProcesses(desktop))}`);
  });
  for (const p of [port, 9191]) if (await listening(p)) throw new Error(`port ${p} is still taken after disconnecting`);
}

export const steps = [
  [
    'a custom "direct" rule and the subscription of node servers are added',
    async ({ browser, session }) => {
      await shown(browser, home, { timeout: 60000 });
      await session.checkLoopback();
      await goTo(browser, 'settings');
      await click(browser, '[data-row="router-settings"]');
      await click(browser, '[data-action="add-rule"]');
      const sheet = '[data-sheet="add-rule"]';
      await click(browser, `${sheet} [data-seg="action"] [data-value="direct"]`);
      await click(browser, `${sheet} [data-seg="kind"] [data-value="domain"]`);
      const field = await shown(browser, `${sheet} textarea`);
      await field.click();
      await field.addValue('direct.varnox.test');
      await click(browser, `${sheet} [data-submit="add"]`);
      await shown(browser, '[data-rule="direct:domain:direct.varnox.test"]');
      await browser.keys('Escape');
      await gone(browser, sheet);
      await addSubscription(browser, provider.subscriptionUrl(), 'Loopback Provider.json');
    },
  ],
  [
    'connecting in manual mode starts the real core in rules mode, and a request reaches the origin through a node server',
    async ({ browser, session, desktop }) => {
      await click(browser, tile);
      await statusIs(browser, 'Connected', 60000);
      secret = await interfaceSecret(browser, session);
      const version = await control('/version');
      if (!/1\.14\./.test(version.version ?? '')) throw new Error(`the core beside the app is ${JSON.stringify(version)}`);
      if (coreProcesses(desktop).length !== 1) throw new Error(`core processes: ${JSON.stringify(coreProcesses(desktop))}`);
      // The real core started only once it had every rule set the template names.
      const fetched = new Set(ruleSets.hits);
      const config = JSON.parse(fs.readFileSync(path.join(desktop.home, '.config/cloud.quorlet.varnox/config.json'), 'utf8'));
      const named = config.route.rule_set.map((set) => new URL(set.url).pathname);
      const missing = named.filter((p) => ![...fetched].some((hit) => decodeURIComponent(hit) === decodeURIComponent(p)));
      if (named.length === 0 || missing.length) throw new Error(`rule sets not fetched: ${JSON.stringify(missing)} of ${JSON.stringify(named)}`);
      const carried = await through('origin', '/first');
      if (carried.flat().length !== 1) throw new Error(`node servers that carried the request: ${JSON.stringify(carried)}`);
    },
  ],
  [
    'a domain in the custom "direct" rule reaches the origin without a node server',
    async () => {
      const hits = origin.hitsFor('direct').length;
      const carried = await through('direct', '/direct');
      if (carried.flat().length !== 0) throw new Error(`the direct domain went through a node: ${JSON.stringify(carried)}`);
      if (origin.hitsFor('direct').length !== hits + 1) throw new Error('the origin did not see the direct request');
      if (!dns.queries.includes('direct.varnox.test')) throw new Error(`the direct domain was not resolved directly: ${JSON.stringify(dns.queries)}`);
    },
  ],
  [
    'the home screen lists the nodes of the real /proxies, each with a delay',
    async ({ browser, keepScreenshot }) => {
      const group = await selectorGroup();
      await shown(browser, nodeFace, { timeout: 30000 });
      await openNodeList(browser);
      const names = await browser.execute((s) => [...document.querySelectorAll(`${s} .varnox-node-name`)].map((e) => e.getAttribute('title')), nodeList);
      if (JSON.stringify(names) !== JSON.stringify(group.all)) throw new Error(`listed ${JSON.stringify(names)}, the core has ${JSON.stringify(group.all)}`);
      for (const name of NODES) if (!names.includes(name)) throw new Error(`node ${name} is not listed: ${JSON.stringify(names)}`);
      const delayed = () =>
        browser.execute(
          (s, wanted) =>
            [...document.querySelectorAll(`${s} [role="option"]`)]
              .filter((o) => wanted.includes(o.querySelector('.varnox-node-name')?.getAttribute('title')))
              .map((o) => o.querySelector('.varnox-node-latency')?.textContent ?? ''),
          nodeList,
          NODES,
        );
      let shownDelays = [];
      await browser
        .waitUntil(async () => (shownDelays = await delayed()).length === NODES.length && shownDelays.every((text) => /^\d+ms$/.test(text)), {
          timeout: 30000,
        })
        .catch(() => {
          throw new Error(`delays shown: ${JSON.stringify(shownDelays)}`);
        });
      // The delay tests asked the loopback page through each node server.
      if (!origin.hits.some((hit) => hit.scheme === 'https' && hit.path.startsWith('/generate_204'))) throw new Error('no delay test reached the origin');
      for (let i = 0; i < NODES.length; i++)
        if (!nodes.targets(i).includes(`127.0.0.1:${origin.tlsPort}`)) throw new Error(`no delay test went through ${NODES[i]}`);
      await settled(browser, nodeList);
      await keepScreenshot('realcore-home-nodes-light');
      await browser.keys('Escape');
    },
  ],
  [
    'picking a node sends the next request through that node server',
    async ({ browser }) => {
      for (const [index, name] of [
        [1, NODES[1]],
        [0, NODES[0]],
      ]) {
        const option = `//div[@role="listbox"][@aria-label="Nodes"]//div[@role="option"][.//span[@title="${name}"]]`;
        for (let attempt = 1; ; attempt++) {
          try {
            await openNodeList(browser);
            await click(browser, option, { timeout: 5000 });
            break;
          } catch (error) {
            if (attempt === 3) throw error;
          }
        }
        await until(async () => (await selectorGroup()).now === name, `the core's selection ${name}`);
        await browser.waitUntil(
          () => browser.execute((s, n) => document.querySelector(s)?.textContent?.includes(n) ?? false, nodeFace, name),
          { timeout: 10000, timeoutMsg: `the face does not show ${name}` },
        );
        const carried = await through('origin', `/via-${index}`);
        if (carried[index].length !== 1 || carried[1 - index].length !== 0)
          throw new Error(`after picking ${name}, the node servers carried ${JSON.stringify(carried)}`);
      }
    },
  ],
  [
    'the traffic figures move while a transfer runs',
    async ({ browser, keepScreenshot }) => {
      const transfer = curlThrough(port, origin.url('origin', '/stream?seconds=4'), { timeoutS: 15 });
      const down = () => browser.execute(() => document.querySelector('[data-testid="speed-row"] [data-side="down"]')?.textContent ?? '');
      let last = '';
      await browser
        // The transfer runs at about 1.2 MB/s; the requests the app makes
        // itself stay far below 100 KB/s.
        .waitUntil(async () => /\b(\d{3,}\.\d KB|\d+\.\d [MG]B)\/s/.test((last = await down())), { timeout: 10000 })
        .catch(() => {
          throw new Error(`the download figure stayed at ${JSON.stringify(last)}`);
        });
      await settled(browser, home);
      await keepScreenshot('realcore-home-connected-light');
      await setTheme(browser, 'dark');
      await goTo(browser, 'home');
      await settled(browser, home);
      await keepScreenshot('realcore-home-connected-dark');
      await openNodeList(browser);
      await settled(browser, nodeList);
      await keepScreenshot('realcore-home-nodes-dark');
      await browser.keys('Escape');
      await setTheme(browser, 'light');
      await goTo(browser, 'home');
      const reply = await transfer;
      if (reply.code !== 200 || reply.body.length < 1024 * 1024) throw new Error(`the transfer: ${reply.code}, ${reply.body.length} bytes`);
    },
  ],
  [
    'the Rules/Global switch reloads the running core, which still proxies',
    async ({ browser, desktop }) => {
      const [pid] = coreProcesses(desktop);
      // In global mode the custom rules are not applied: the direct domain
      // goes through a node once the core has read the new configuration.
      // While the core reloads its port is closed for a moment: a refused
      // request is tried again.
      const carriedBy = (name, pathname, count) => async () => {
        try {
          return (await through(name, pathname)).flat().length === count;
        } catch {
          return false;
        }
      };
      await click(browser, ruleSwitch(2));
      await until(carriedBy('direct', '/global', 1), 'the direct domain through a node in global mode', 30000);
      if ((await through('origin', '/global')).flat().length !== 1) throw new Error('global mode does not proxy the origin');
      await click(browser, ruleSwitch(1));
      await until(carriedBy('direct', '/rules', 0), 'the direct domain direct again in rules mode', 30000);
      if ((await through('origin', '/rules')).flat().length !== 1) throw new Error('rules mode no longer proxies the origin');
      // Reloaded in place: the same core process read the new configurations.
      const now = coreProcesses(desktop);
      if (now.length !== 1 || now[0] !== pid) throw new Error(`the core was restarted, not reloaded: ${pid} then ${JSON.stringify(now)}`);
    },
  ],
  [
    "the log window shows the real core's own lines",
    async ({ browser, keepScreenshot }) => {
      await goTo(browser, 'settings');
      await click(browser, '[data-row="about"]');
      await click(browser, '[data-action="developer-options"]');
      await click(browser, '[data-row="log-window"]');
      await toWindowWith(browser, '[data-window="log"] [role="tablist"]');
      await browser.setWindowSize(900, 600).catch(() => {});
      // The core streams only the lines written after the window asked for
      // them: a request is sent on each look until its line shows.
      const line = `inbound/mixed[mixed]: inbound connection to origin.varnox.test:${origin.port}`;
      await browser.waitUntil(
        async () => {
          await through('origin', '/seen-in-the-log');
          return browser.execute((text) => [...document.querySelectorAll('[data-logrow]')].some((row) => row.textContent.includes(text)), line);
        },
        { timeout: 20000, interval: 1000, timeoutMsg: `the log window does not show "${line}"` },
      );
      await settled(browser, '[data-window="log"]');
      await keepScreenshot('realcore-log-window-light');
      await toWindowWith(browser, 'nav.varnox-dock');
      await setTheme(browser, 'dark');
      await toWindowWith(browser, '[data-window="log"] [role="tablist"]');
      await pageValue(browser, () => document.documentElement.dataset.theme, [], 'dark', 'the log window theme');
      await settled(browser, '[data-window="log"]');
      await keepScreenshot('realcore-log-window-dark');
      await toWindowWith(browser, 'nav.varnox-dock');
      await setTheme(browser, 'light');
      await goTo(browser, 'home');
    },
  ],
  [
    'disconnecting leaves no core process and the ports free',
    async ({ browser, session, desktop }) => {
      await disconnectCleanly(browser, session, desktop);
    },
  ],
  [
    'in system-proxy mode the desktop proxy points at the port, the real core proxies, and a reload sets the proxy again',
    async ({ browser, session, desktop }) => {
      await proxyModeSetting(browser, session, 'system');
      await click(browser, tile);
      await statusIs(browser, 'Connected', 60000);
      const mode = () => gnomeSetting(desktop, 'org.gnome.system.proxy', 'mode');
      await until(() => mode() === "'manual'", 'the desktop proxy switched on');
      for (const scheme of ['http', 'https', 'socks']) {
        const host = gnomeSetting(desktop, `org.gnome.system.proxy.${scheme}`, 'host');
        const p = gnomeSetting(desktop, `org.gnome.system.proxy.${scheme}`, 'port');
        if (host !== "'127.0.0.1'" || p !== String(port)) throw new Error(`the ${scheme} proxy is ${host}:${p}`);
      }
      if ((await through('origin', '/system')).flat().length !== 1) throw new Error('system-proxy mode does not proxy through a node');
      // A reload in system-proxy mode sets the desktop proxy again once the
      // core has had 500 ms to bind its port again: the real core makes it.
      const appLog = () => fs.readFileSync(desktop.appLogFile(), 'utf8');
      const reapplied = () => (appLog().match(/\[reload\] action=\d+ system proxy re-applied/g) ?? []).length;
      const before = reapplied();
      await click(browser, ruleSwitch(2));
      await until(() => reapplied() > before, 'the desktop proxy set again after the reload', 30000);
      const rebind = appLog().match(/\[reload\] action=\d+ :\d+ (listener up|NOT listening) 500ms after SIGHUP/g) ?? [];
      if (rebind.at(-1)?.includes('NOT listening')) throw new Error(`the real core did not listen again within 500 ms: ${rebind.at(-1)}`);
      if (mode() !== "'manual'") throw new Error(`the desktop proxy is ${mode()} after the reload`);
      if ((await through('direct', '/system-global')).flat().length !== 1) throw new Error('after the reload to global mode the direct domain does not go through a node');
      await click(browser, ruleSwitch(1));
      await until(() => reapplied() > before + 1, 'the reload back to rules mode', 30000);
      await disconnectCleanly(browser, session, desktop);
      await until(() => mode() === "'none'", 'the desktop proxy switched off');
    },
  ],
];
