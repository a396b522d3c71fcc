// A crash or power cut in the middle of a subscription update: data.db is
// left shorter than its header says with a hot journal beside it, made here
// by a real SQLite writer killed mid-commit. SQLite rolls the journal back
// when the app opens the file, so the window opens without a word of alarm
// and lists the subscription as it was before the update; nothing is moved
// aside.
import fs from 'node:fs';
import path from 'node:path';

import { crashMidCommit, makeDatabase } from '../lib/profile_db.mjs';
import { click, settled, shown } from '../lib/ui.mjs';

const IDENTIFIER = 'f3b1c0de5eed4e21a8b0c0ffee000001';
const NAME = 'Survives the crash';
const CONFIG = '{"outbounds":[]}';
const notice = '[data-modal="startup-notices"]';
const configDir = (desktop) => path.join(desktop.home, '.config/cloud.quorlet.varnox');
const dbFile = (desktop) => path.join(configDir(desktop), 'data.db');

export async function prepare(desktop) {
  makeDatabase(dbFile(desktop), { identifier: IDENTIFIER, name: NAME, config: CONFIG });
  const grown = `{"outbounds":[${Array.from({ length: 1500 }, (_, i) => `{"type":"direct","tag":"node-${i}"}`).join(',')}]}`;
  crashMidCommit(dbFile(desktop), `UPDATE subscription_configs SET config_content = '${grown}' WHERE identifier = '${IDENTIFIER}';`);
}

export const steps = [
  [
    'the window opens without a notice and lists the subscription as it was',
    async ({ browser, desktop, session, keepScreenshot }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await click(browser, 'nav.varnox-dock button[data-screen-id="configuration"]');
      const row = `[data-screen="configuration"] [data-identifier="${IDENTIFIER}"]`;
      await shown(browser, row);
      await settled(browser, '[data-screen="configuration"]');
      const text = await browser.execute((sel) => document.querySelector(sel)?.textContent ?? '', row);
      if (!text.includes(NAME)) throw new Error(`the row says ${JSON.stringify(text)}`);
      // Any notice is either on screen by now or still to be taken.
      const left = await session.invoke('take_startup_notices');
      if (JSON.stringify(left.ok) !== '[]') throw new Error(`a notice: ${JSON.stringify(left)}`);
      if (await browser.execute((sel) => document.querySelector(sel) !== null, notice)) throw new Error('a start-up notice is shown');
      await keepScreenshot('database-after-crash');

      const files = fs.readdirSync(configDir(desktop));
      if (files.some((f) => f.startsWith('data.db.'))) throw new Error(`moved aside: ${files}`);
      const rows = await session.invoke('plugin:sql|select', {
        db: 'sqlite:data.db',
        query: 'SELECT config_content FROM subscription_configs WHERE identifier = ?',
        values: [IDENTIFIER],
      });
      if (rows.ok?.[0]?.config_content !== CONFIG) throw new Error(`the configuration: ${JSON.stringify(rows).slice(0, 300)}`);
      const log = fs.readFileSync(desktop.appLogFile(), 'utf8');
      if (log.includes('data.db could not be')) throw new Error(`the log alarms:\n${log}`);
    },
  ],
];
