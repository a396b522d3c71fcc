// A damaged profile as a user meets it: a data.db of garbage and a
// settings.json that is not JSON no longer keep the window from appearing.
// Both are moved aside, the app starts with an empty database and default
// settings, the log says so, and the window tells the user once where the
// copies are; then the notice in light and dark, English and Chinese.
import fs from 'node:fs';
import path from 'node:path';

import { appDataDir } from '../lib/provider.mjs';
import { noticesShown, noticeTexts, notice } from '../lib/startup_notices.mjs';
import { click, gone } from '../lib/ui.mjs';

const GARBAGE_DB = 'not a database at all, '.repeat(200);
const GARBAGE_SETTINGS = '{"language": "zh", "theme_pref_key": ';

const configDir = (desktop) => path.join(desktop.home, '.config/cloud.quorlet.varnox');
const copiesOf = (dir, name) => fs.readdirSync(dir).filter((f) => f.startsWith(`${name}.corrupt-`) && !f.endsWith('-wal') && !f.endsWith('-shm'));

export async function prepare(desktop) {
  fs.mkdirSync(configDir(desktop), { recursive: true });
  fs.writeFileSync(path.join(configDir(desktop), 'data.db'), GARBAGE_DB);
  fs.mkdirSync(appDataDir(desktop), { recursive: true });
  fs.writeFileSync(path.join(appDataDir(desktop), 'settings.json'), GARBAGE_SETTINGS);
}

async function storeSet(session, key, value) {
  await session.invoke('plugin:store|set', { path: 'settings.json', key, value });
  await session.invoke('plugin:store|save', { path: 'settings.json' });
}

export const steps = [
  [
    'the window appears and tells once where the unreadable files were kept',
    async ({ browser, desktop, keepScreenshot }) => {
      await noticesShown(browser);
      await keepScreenshot('startup-notices-en-light');

      const [dbCopy] = copiesOf(configDir(desktop), 'data.db');
      const [settingsCopy] = copiesOf(appDataDir(desktop), 'settings.json');
      if (!dbCopy || !settingsCopy) throw new Error(`no copies: ${fs.readdirSync(configDir(desktop))} / ${fs.readdirSync(appDataDir(desktop))}`);
      if (fs.readFileSync(path.join(configDir(desktop), dbCopy), 'utf8') !== GARBAGE_DB) throw new Error('the database copy is not the old file');
      if (fs.readFileSync(path.join(appDataDir(desktop), settingsCopy), 'utf8') !== GARBAGE_SETTINGS) throw new Error('the settings copy is not the old file');

      const texts = await noticeTexts(browser);
      if (!texts.database_reset?.includes('Your subscriptions could not be read') || !texts.database_reset.includes(dbCopy))
        throw new Error(`database notice: ${JSON.stringify(texts)}`);
      if (!texts.settings_reset?.includes('Your settings could not be read') || !texts.settings_reset.includes(settingsCopy))
        throw new Error(`settings notice: ${JSON.stringify(texts)}`);

      const log = fs.readFileSync(desktop.appLogFile(), 'utf8');
      for (const [name, copy, fate] of [
        ['data.db', dbCopy, 'starting with a new database'],
        ['settings.json', settingsCopy, 'starting from defaults'],
      ]) {
        const line = log.split('\n').find((l) => l.includes('[WARN][quorlet_sing_box_lib::app::setup] [startup]') && l.includes(`${name} could not be read`));
        if (!line || !line.includes(`moved aside to `) || !line.includes(copy) || !line.includes(fate)) throw new Error(`no warning for ${name} in the log:\n${log}`);
      }
    },
  ],
  [
    'closed, it stays closed, and the new database and settings work',
    async ({ browser, session }) => {
      await click(browser, '.varnox-sheet-button');
      await gone(browser, notice);
      const rows = await session.invoke('plugin:sql|select', { db: 'sqlite:data.db', query: 'SELECT count(*) AS n FROM subscriptions', values: [] });
      if (rows.ok?.[0]?.n !== 0) throw new Error(`the new database: ${JSON.stringify(rows)}`);
      await storeSet(session, 'auto_connect_key', false);
      const again = await session.invoke('take_startup_notices');
      if (JSON.stringify(again.ok) !== '[]') throw new Error(`told twice: ${JSON.stringify(again)}`);
    },
  ],
  [
    'the notice in dark and in Chinese',
    async ({ browser, desktop, session, keepScreenshot }) => {
      for (const [language, theme] of [['zh', 'dark'], ['en', 'dark'], ['zh', 'light']]) {
        await storeSet(session, 'language', language);
        await storeSet(session, 'theme_pref_key', theme);
        // Damage both files again while the app runs: reloading the settings
        // file moves it aside (keeping what is in memory, saved again at once),
        // and loading the closed database again moves it aside once another
        // file is put in its place (the new one this run made is never
        // moved aside, whatever becomes of it).
        fs.writeFileSync(path.join(appDataDir(desktop), 'settings.json'), GARBAGE_SETTINGS);
        await session.invoke('plugin:store|reload', { path: 'settings.json' });
        await session.invoke('plugin:store|save', { path: 'settings.json' });
        await session.invoke('plugin:sql|close', { db: 'sqlite:data.db' });
        fs.writeFileSync(path.join(configDir(desktop), 'data.db.new'), GARBAGE_DB);
        fs.renameSync(path.join(configDir(desktop), 'data.db.new'), path.join(configDir(desktop), 'data.db'));
        await session.invoke('plugin:sql|load', { db: 'sqlite:data.db' });
        await browser.refresh();
        await noticesShown(browser);
        const dark = await browser.execute(() => document.documentElement.dataset.theme);
        if (dark !== theme) throw new Error(`theme ${dark}, expected ${theme}`);
        await keepScreenshot(`startup-notices-${language}-${theme}`);
        await click(browser, '.varnox-sheet-button');
        await gone(browser, notice);
      }
    },
  ],
];
