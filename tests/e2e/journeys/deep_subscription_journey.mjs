// A provider that answers "Update All" with a body nested 70,000 levels deep
// (140 KB) used to crash the app while the body was written out. Now the body
// is refused as one that cannot be read: the app lives on, the log says why,
// and the subscription keeps the configuration it had.
import fs from 'node:fs';
import path from 'node:path';

import { addEndpoints, appDataDir, Provider, seedProfile } from '../lib/provider.mjs';
import { click, shown } from '../lib/ui.mjs';

const dockButton = (id) => `nav.varnox-dock button[data-screen-id="${id}"]`;
const LEVELS = 70000;
const KEPT = JSON.stringify({ outbounds: [{ tag: 'kept-node', type: 'direct' }] });

let provider;

export async function prepare(desktop) {
  provider = await Provider.start(desktop.dir);
  addEndpoints(desktop, { extra_ca_file: provider.caFile });
  seedProfile(desktop, { settings: { proxy_mode_key: 'manual' } });
  fs.chmodSync(path.join(appDataDir(desktop), 'settings.json'), 0o644);
  return { stop: () => provider.stop() };
}

async function sql(session, cmd, query, values = []) {
  const reply = await session.invoke(`plugin:sql|${cmd}`, { db: 'sqlite:data.db', query, values });
  if (reply.err !== undefined) throw new Error(`${query}: ${reply.err}`);
  return reply.ok;
}

export const steps = [
  [
    'a subscription of the provider is listed',
    async ({ browser, session }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      const now = Date.now();
      await sql(
        session,
        'execute',
        'INSERT INTO subscriptions (identifier, name, used_traffic, total_traffic, subscription_url, official_website, expire_time, last_update_time) VALUES (?, ?, 0, 1, ?, ?, ?, ?)',
        ['0123456789abcdef0123456789abcdef', 'Deep provider', provider.subscriptionUrl(), '', now + 86_400_000, now],
      );
      await sql(session, 'execute', 'INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)', [
        '0123456789abcdef0123456789abcdef',
        KEPT,
      ]);
      // The page reads its list once; a reload reads the row put in behind it.
      await browser.refresh();
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await click(browser, dockButton('configuration'));
      await shown(browser, '//span[contains(@class,"varnox-sub-name")][normalize-space()="Deep provider"]');
    },
  ],
  [
    'the folders Varnox made and the files it wrote are the user\'s alone',
    async ({ desktop }) => {
      const configDir = path.join(desktop.home, '.config/cloud.quorlet.varnox');
      const modes = {
        [configDir]: 0o700,
        [path.join(appDataDir(desktop), 'logs')]: 0o700,
        [path.join(configDir, 'data.db')]: 0o600,
        // Seeded 0644 by the journey, as an earlier version left it.
        [path.join(appDataDir(desktop), 'settings.json')]: 0o600,
      };
      for (const [file, mode] of Object.entries(modes)) {
        const got = fs.statSync(file).mode & 0o777;
        if (got !== mode) throw new Error(`${file} is ${got.toString(8)}, expected ${mode.toString(8)}`);
      }
    },
  ],
  [
    'Update All against the deep body: the app lives on and keeps the old configuration',
    async ({ browser, desktop, session }) => {
      provider.subscriptionBody = '['.repeat(LEVELS) + ']'.repeat(LEVELS);
      const before = provider.fetches();
      await click(browser, '//button[normalize-space()="Update All"]');
      await browser.waitUntil(() => provider.fetches() > before, { timeoutMsg: 'the provider was not asked' });
      await browser.waitUntil(() => fs.readFileSync(desktop.appLogFile(), 'utf8').includes('body nested deeper than 512 levels'), {
        timeoutMsg: 'no warning about the deep body in the log',
      });
      // Still answering, and the stored configuration is the one it had.
      const state = await session.invoke('get_engine_state');
      if (state.ok?.kind !== 'idle') throw new Error(`engine state ${JSON.stringify(state)}`);
      const rows = await sql(session, 'select', 'SELECT config_content FROM subscription_configs', []);
      if (rows.length !== 1 || rows[0].config_content !== KEPT) throw new Error(`configuration now ${JSON.stringify(rows)}`);
      await shown(browser, '//span[contains(@class,"varnox-sub-name")][normalize-space()="Deep provider"]');
    },
  ],
];
