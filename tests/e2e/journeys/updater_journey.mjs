// An update from a loopback feed, signed with the minisign tool: checked at
// start with the stage header, downloaded with progress on the settings
// screen, offered by the home screen's button, installed after the user says
// yes through pkexec and dpkg, and then the new version is what starts, after
// this one gave up its single-instance name.
import fs from 'node:fs';
import path from 'node:path';

import { Control, useControl } from '../lib/control.mjs';
import { until } from '../lib/desktop.mjs';
import { goTo } from '../lib/home.mjs';
import { addEndpoints, appDataDir, seedProfile } from '../lib/provider.mjs';
import { StubTools } from '../lib/stubs.mjs';
import { UpdateFeed } from '../lib/update_feed.mjs';
import { click, pageValue, shown } from '../lib/ui.mjs';

// Run from a directory of its own, which the stand-in dpkg installs into.
export const installApart = true;

const NEXT = '1.4.44';
const row = '[data-row="update"]';
let feed;
let tools;
let controlSocket;
let control;
let relaunchReport;
let executable;

// The next version: it reports how it was started, and whether the old
// instance still held the single-instance name then.
function nextVersion(report) {
  return [
    '#!/bin/sh',
    'owner=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \\',
    '  --method org.freedesktop.DBus.NameHasOwner cloud.quorlet.varnox 2>&1)',
    `printf '%s\\n%s\\n%s\\n' "$0" "$*" "$owner" > '${report}.tmp' && mv '${report}.tmp' '${report}'`,
    '',
  ].join('\n');
}

export async function prepare(desktop) {
  relaunchReport = path.join(desktop.dir, 'relaunched.txt');
  executable = path.join(desktop.dir, 'install', 'varnox');
  feed = await UpdateFeed.start(desktop.dir, { version: NEXT, newExecutable: nextVersion(relaunchReport) });
  addEndpoints(desktop, feed.endpoints());
  seedProfile(desktop, { settings: { proxy_mode_key: 'manual' } });
  tools = new StubTools(desktop);
  tools.pkexec();
  tools.dpkg(executable);
  controlSocket = useControl(desktop);
  return {
    stop: async () => {
      control?.close();
      await feed.stop();
    },
  };
}

export const steps = [
  [
    'the app asks the feed at start, on the stable stage',
    async ({ browser, session }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await session.checkLoopback();
      control = await Control.connect(controlSocket);
      await until(() => feed.requests.some((r) => r.url === '/latest'), 'the update check');
      const { headers } = feed.requests.find((r) => r.url === '/latest');
      if (headers.stage !== 'latest' || headers.accept !== 'application/json' || !headers['user-agent']?.startsWith('VOD/1.4.43 (linux x86_64 '))
        throw new Error(`the check sent ${JSON.stringify(headers)}`);
    },
  ],
  [
    'the settings screen shows the download with its progress',
    async ({ browser }) => {
      await goTo(browser, 'settings');
      await browser.execute((s) => {
        // What the row shows as it changes.
        window.__updateRow = [];
        const note = () => {
          const e = document.querySelector(s);
          const seen = `${e?.dataset.phase}|${e?.querySelector('.tabular-nums')?.textContent ?? ''}`;
          if (window.__updateRow.at(-1) !== seen) window.__updateRow.push(seen);
        };
        note();
        new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
      }, row);
      await pageValue(browser, (s) => document.querySelector(s)?.dataset.phase, [row], 'downloading', 'the update row');
      feed.release();
      await pageValue(browser, (s) => document.querySelector(s)?.dataset.phase, [row], 'ready', 'the update row', { timeout: 30000 });
      const seen = await browser.execute(() => window.__updateRow);
      const percents = seen.filter((s) => s.startsWith('downloading|')).map((s) => Number(/\|(\d+)%$/.exec(s)?.[1]));
      if (!percents.some((p) => p > 0 && p < 100)) throw new Error(`no progress was shown: ${JSON.stringify(seen)}`);
      const text = await browser.execute((s) => document.querySelector(s)?.textContent, row);
      if (!text.includes(`v${NEXT} ready to install`)) throw new Error(`the row reads ${JSON.stringify(text)}`);
    },
  ],
  [
    'the home screen offers it; the user agrees to install and restart',
    async ({ browser, keepScreenshot }) => {
      await goTo(browser, 'home');
      await shown(browser, '[data-action="install-update"]');
      await keepScreenshot('home-update-ready-light');
      await click(browser, '[data-action="install-update"]');
      const question = await control.answerDialog('ok');
      if (question.text !== 'Update downloaded, do you want to install and restart the app now?' || question.title !== 'Install update')
        throw new Error(`the question was ${JSON.stringify(question)}`);
    },
  ],
  [
    'pkexec and dpkg install the package, and the new version starts',
    async ({ desktop }) => {
      await until(() => fs.existsSync(relaunchReport), 'the new version to start', 30000).catch((error) => {
        throw new Error(`${error.message}; calls: ${JSON.stringify(tools.calls())}`);
      });
      const calls = tools.calls();
      const pk = calls.find((c) => /^pkexec dpkg -i \/\S+\/update\.deb$/.test(c));
      const dpkg = calls.find((c) => /^dpkg -i \/\S+\/update\.deb$/.test(c));
      if (!pk || !dpkg) throw new Error(`calls: ${JSON.stringify(calls)}`);
      const [started, args, owner] = fs.readFileSync(relaunchReport, 'utf8').split('\n');
      if (started !== executable) throw new Error(`the relaunch ran ${started}, not ${executable}`);
      if (!args.split(' ').includes('--automation')) throw new Error(`the relaunch lost the arguments: ${JSON.stringify(args)}`);
      if (owner !== '(false,)') throw new Error(`the old instance still held its name at the relaunch: ${owner}`);
      // The next start knows it follows an update.
      const settings = JSON.parse(fs.readFileSync(path.join(appDataDir(desktop), 'settings.json'), 'utf8'));
      const at = settings.update_suppress_argv_deeplink_at?.at;
      if (typeof at !== 'number' || Date.now() - at > 120000) throw new Error(`post-update marker ${JSON.stringify(settings.update_suppress_argv_deeplink_at)}`);
    },
  ],
];
