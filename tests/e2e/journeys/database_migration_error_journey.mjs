// A data.db that this build cannot bring up to date (its recorded schema
// script is not the one this build has, as after an edit of a migration):
// the window says so in plain words, naming the file, and the file stays
// where it is, byte for byte, however often the page asks for it again.
import fs from 'node:fs';
import path from 'node:path';

import { makeDatabase } from '../lib/profile_db.mjs';
import { noticesShown, noticeTexts, notice } from '../lib/startup_notices.mjs';
import { click, gone, settled } from '../lib/ui.mjs';

const configDir = (desktop) => path.join(desktop.home, '.config/cloud.quorlet.varnox');
const dbFile = (desktop) => path.join(configDir(desktop), 'data.db');
let before = null;

export async function prepare(desktop) {
  makeDatabase(dbFile(desktop), {
    identifier: '0a0b0c0d0e0f40418a8b8c8d8e8f9091',
    name: 'Still mine',
    config: '{"outbounds":[]}',
    checksum: '0'.repeat(64),
  });
  before = fs.readFileSync(dbFile(desktop));
}

function unchanged(desktop) {
  const files = fs.readdirSync(configDir(desktop));
  if (files.some((f) => f.startsWith('data.db.'))) throw new Error(`moved aside: ${files}`);
  if (!fs.readFileSync(dbFile(desktop)).equals(before)) throw new Error('data.db was changed');
}

export const steps = [
  [
    'the window says the subscriptions could not be brought up to date and leaves the file',
    async ({ browser, desktop, keepScreenshot }) => {
      await noticesShown(browser);
      await keepScreenshot('database-migration-error');
      const texts = await noticeTexts(browser);
      const said = texts.database_unreadable ?? '';
      if (!said.includes('could not be brought up to date, and was not changed') || !said.includes(dbFile(desktop)))
        throw new Error(`the notice: ${JSON.stringify(texts)}`);
      if (texts.database_reset) throw new Error(`a reset notice: ${JSON.stringify(texts)}`);
      unchanged(desktop);
      await click(browser, '.varnox-sheet-button');
      await gone(browser, notice);
    },
  ],
  [
    'the page asking again moves nothing and is answered with the same error',
    async ({ browser, desktop, session }) => {
      await click(browser, 'nav.varnox-dock button[data-screen-id="configuration"]');
      await settled(browser, '[data-screen="configuration"]');
      for (let i = 0; i < 3; i++) {
        const answer = await session.invoke('plugin:sql|load', { db: 'sqlite:data.db' });
        if (!String(answer.err ?? '').includes('could not be brought up to date')) throw new Error(`load: ${JSON.stringify(answer)}`);
      }
      unchanged(desktop);
      const log = fs.readFileSync(desktop.appLogFile(), 'utf8');
      if (!log.includes('could not be opened') || log.includes('moved aside')) throw new Error(`the log:\n${log}`);
    },
  ],
];
