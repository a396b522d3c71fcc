// The custom rules: a user adds, edits, moves and deletes rules on the rules
// screen, connects, and finds the rules where they belong in config.json.
import fs from 'node:fs';
import path from 'node:path';

import { click, gone, pageValue, settled, shown } from '../lib/ui.mjs';

const rulesScreen = '[data-screen="router_settings"]';
const row = (action, kind, value) => `[data-rule="${action}:${kind}:${value}"]`;
const addSheet = '[data-sheet="add-rule"]';
const editSheet = '[data-sheet="edit-rule"]';

async function storedRules(session, action) {
  const reply = await session.invoke('plugin:store|get', { path: 'settings.json', key: `custom_ruleset_${action}` });
  return reply.ok?.exists ? JSON.parse(reply.ok.value) : null;
}

async function rowsShown(browser) {
  return browser.execute(() => [...document.querySelectorAll('[data-rule]')].map((r) => r.dataset.rule));
}

async function typeInto(browser, selector, text) {
  const field = await shown(browser, selector);
  await field.click();
  // Select what is there and type over it, as a user does (a programmatic
  // clear would bypass the page's input events).
  await browser.keys(['Control', 'a']);
  await browser.keys('Backspace');
  await field.addValue(text);
}

async function choose(browser, sheet, group, value) {
  await click(browser, `${sheet} [data-seg="${group}"] [data-value="${value}"]`);
}

function configFile(desktop) {
  return path.join(desktop.home, '.config/cloud.quorlet.varnox/config.json');
}

// Its last step presses connect, and every start first frees the proxy and
// control ports of the shared namespace: it runs apart from the journeys
// whose cores listen there.
export const freesCorePorts = true;

export const steps = [
  [
    'a stored subscription is the selected one',
    async ({ browser, session }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await session.checkLoopback();
      const config = { outbounds: [{ tag: 'node-a', type: 'vless', server: '127.0.0.1', server_port: 9 }] };
      for (const [query, values] of [
        [
          'INSERT INTO subscriptions (identifier, name, subscription_url, official_website, used_traffic, total_traffic, expire_time, last_update_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?)',
          ['journeysub', 'Journey', 'https://127.0.0.1:9/sub', '', 0, 1, 4102444800000, Date.now()],
        ],
        ['INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)', ['journeysub', JSON.stringify(config)]],
      ]) {
        const reply = await session.invoke('plugin:sql|execute', { db: 'sqlite:data.db', query, values });
        if (reply.err) throw new Error(`seeding the subscription failed: ${reply.err}`);
      }
      for (const [key, value] of [
        ['selected_subscription_identifier', 'journeysub'],
        ['proxy_mode_key', 'manual'],
      ]) {
        await session.invoke('plugin:store|set', { path: 'settings.json', key, value });
      }
      await session.invoke('plugin:store|save', { path: 'settings.json' });
    },
  ],
  [
    'the rules screen opens from the settings',
    async ({ browser }) => {
      await click(browser, 'nav.varnox-dock button[data-screen-id="settings"]');
      await click(browser, '[data-row="router-settings"]');
      await shown(browser, rulesScreen);
      await shown(browser, '[data-action="add-rule"]');
      await pageValue(browser, () => document.querySelectorAll('[data-rule]').length, [], 0, 'rules shown');
    },
  ],
  [
    'two rules are added at once through the add sheet',
    async ({ browser, session, keepScreenshot }) => {
      await click(browser, '[data-action="add-rule"]');
      await shown(browser, addSheet);
      // A click lands where the control was when it was found: the rising
      // sheet must have stopped moving first, or the press misses.
      await settled(browser, addSheet);
      await choose(browser, addSheet, 'action', 'proxy');
      await choose(browser, addSheet, 'kind', 'domain_suffix');
      await typeInto(browser, `${addSheet} textarea`, 'example.org, example.net');
      await click(browser, `${addSheet} [data-submit="add"]`);
      await shown(browser, row('proxy', 'domain_suffix', 'example.org'));
      await shown(browser, row('proxy', 'domain_suffix', 'example.net'));
      await browser.waitUntil(async () => (await storedRules(session, 'proxy'))?.domain_suffix?.length === 2, {
        timeoutMsg: 'the proxy rules were not stored',
      });
      // The sheet stays open with an empty field for the next rule.
      await pageValue(browser, (s) => document.querySelector(`${s} textarea`).value, [addSheet], '', 'the value field');
      await choose(browser, addSheet, 'action', 'reject');
      await choose(browser, addSheet, 'kind', 'domain');
      await typeInto(browser, `${addSheet} textarea`, 'ads.example.com');
      await browser.keys('Enter');
      await shown(browser, row('reject', 'domain', 'ads.example.com'));
      await settled(browser, addSheet);
      await keepScreenshot('rules-add-sheet');
      await browser.keys('Escape');
      await gone(browser, addSheet);
    },
  ],
  [
    'a rule is edited and moved to another action',
    async ({ browser, session }) => {
      await click(browser, `${row('proxy', 'domain_suffix', 'example.net')} [data-action="edit"]`);
      await shown(browser, editSheet);
      await settled(browser, editSheet);
      await choose(browser, editSheet, 'action', 'direct');
      await typeInto(browser, `${editSheet} input`, 'example.com');
      await click(browser, `${editSheet} [data-submit="edit"]`);
      await gone(browser, editSheet);
      await shown(browser, row('direct', 'domain_suffix', 'example.com'));
      await gone(browser, row('proxy', 'domain_suffix', 'example.net'));
      await browser.waitUntil(async () => (await storedRules(session, 'direct'))?.domain_suffix?.[0] === 'example.com', {
        timeoutMsg: 'the moved rule was not stored under direct',
      });
      const proxy = await storedRules(session, 'proxy');
      if (JSON.stringify(proxy.domain_suffix) !== JSON.stringify(['example.org']))
        throw new Error(`the proxy rules still hold ${JSON.stringify(proxy.domain_suffix)}`);
    },
  ],
  [
    'a rule is deleted',
    async ({ browser, session, keepScreenshot }) => {
      await click(browser, `${row('reject', 'domain', 'ads.example.com')} [data-action="delete"]`);
      await gone(browser, row('reject', 'domain', 'ads.example.com'));
      await browser.waitUntil(async () => (await storedRules(session, 'reject'))?.domain?.length === 0, {
        timeoutMsg: 'the deleted rule is still stored',
      });
      const shownRules = await rowsShown(browser);
      if (JSON.stringify(shownRules) !== JSON.stringify(['direct:domain_suffix:example.com', 'proxy:domain_suffix:example.org']))
        throw new Error(`rules shown: ${JSON.stringify(shownRules)}`);
      await settled(browser, rulesScreen);
      await keepScreenshot('rules-screen');
    },
  ],
  [
    'every segment of the add sheet shows its whole label at the window width, in English and Chinese',
    async ({ browser, keepScreenshot }) => {
      for (const [lang, settingsText] of [
        ['en', 'Settings'],
        ['zh', '设置'],
      ]) {
        if (lang !== 'en') {
          await click(browser, 'nav.varnox-dock button[data-screen-id="settings"]');
          await click(browser, '[data-row="language"]');
          await pageValue(browser, () => document.documentElement.lang, [], lang, 'the interface language');
          await pageValue(
            browser,
            () => document.querySelector('nav.varnox-dock button[data-screen-id="settings"]')?.textContent?.trim(),
            [],
            settingsText,
            'the settings button',
          );
          await click(browser, '[data-row="router-settings"]');
          await shown(browser, rulesScreen);
        }
        await click(browser, '[data-action="add-rule"]');
        await shown(browser, addSheet);
        await settled(browser, addSheet);
        await choose(browser, addSheet, 'kind', 'domain_suffix');
        const cut = await browser.execute(
          (s) =>
            [...document.querySelectorAll(`${s} [role="radio"]`)]
              .filter((b) => b.scrollWidth > b.clientWidth || b.scrollHeight > b.clientHeight)
              .map((b) => b.textContent),
          addSheet,
        );
        if (cut.length) throw new Error(`segments cut in ${lang}: ${JSON.stringify(cut)}`);
        await keepScreenshot(`rules-add-sheet-${lang}`);
        await browser.keys('Escape');
        await gone(browser, addSheet);
      }
      // Back to English for the rest of the journey.
      await click(browser, 'nav.varnox-dock button[data-screen-id="settings"]');
      await click(browser, '[data-row="language"]');
      await pageValue(browser, () => document.documentElement.lang, [], 'en', 'the interface language');
    },
  ],
  [
    'connecting builds config.json with the rules in their marker rules',
    async ({ browser, desktop }) => {
      await click(browser, 'nav.varnox-dock button[data-screen-id="home"]');
      await click(browser, '.varnox-power-tile');
      const file = configFile(desktop);
      let config = null;
      await browser.waitUntil(
        async () => {
          if (!fs.existsSync(file)) return false;
          try {
            config = JSON.parse(fs.readFileSync(file, 'utf8'));
          } catch {
            return false;
          }
          return true;
        },
        { timeout: 30000, timeoutMsg: `no config.json at ${file}` },
      );
      const rules = config.route.rules;
      const holding = (suffix) => rules.filter((r) => Array.isArray(r.domain_suffix) && r.domain_suffix.includes(suffix));
      const [direct] = holding('example.com');
      const [proxy] = holding('example.org');
      if (!direct || direct.outbound !== 'direct') throw new Error(`example.com is not in the direct rule: ${JSON.stringify(direct)}`);
      if (!proxy || proxy.outbound !== 'DoreRudover') throw new Error(`example.org is not in the proxy rule: ${JSON.stringify(proxy)}`);
      if (JSON.stringify(rules).includes('ads.example.com')) throw new Error('the deleted rule reached config.json');
      if (!config.outbounds.some((o) => o.tag === 'node-a')) throw new Error('the subscription node is missing');
    },
  ],
];
