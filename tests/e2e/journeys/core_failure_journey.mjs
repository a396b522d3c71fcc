// A core that fails as it starts (here one that rejects its configuration
// and ends with status 1): the user presses the power tile and reads one
// error dialog, with the core's own last words, and the home screen is back
// at "Not connected" with no second dialog behind the first.
import fs from 'node:fs';
import path from 'node:path';

import { Control, useControl } from '../lib/control.mjs';
import { addSubscription, engineKind, statusIs, tile } from '../lib/home.mjs';
import { addEndpoints, Provider, seedProfile } from '../lib/provider.mjs';
import { click, shown } from '../lib/ui.mjs';

export const installWithCore = true;

let provider;
let controlSocket;
let control;

export async function prepare(desktop) {
  provider = await Provider.start(desktop.dir);
  addEndpoints(desktop, { extra_ca_file: provider.caFile });
  seedProfile(desktop, { settings: { proxy_mode_key: 'manual' } });
  controlSocket = useControl(desktop);
  return {
    stop: async () => {
      control?.close();
      await provider.stop();
    },
  };
}

export const steps = [
  [
    'a subscription is added; the core beside the app rejects every configuration',
    async ({ browser, session, desktop }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await session.checkLoopback();
      control = await Control.connect(controlSocket);
      await addSubscription(browser, provider.subscriptionUrl(), 'Loopback Provider.json');
      const core = path.join(desktop.dir, 'install', 'sing-box');
      fs.writeFileSync(`${core}.new`, '#!/bin/sh\necho "FATAL[0000] start service: initialize rule-set: bad rule set" >&2\nexit 1\n', { mode: 0o755 });
      fs.renameSync(`${core}.new`, core);
    },
  ],
  [
    'pressing the power tile shows one dialog with the core output',
    async ({ browser, session }) => {
      await click(browser, tile);
      const dialog = await control.nextDialog();
      if (dialog.messageType !== 'error' || !dialog.text.startsWith('Connect failed, please restart your computer if the issue persists\n\n'))
        throw new Error(`the dialog: ${JSON.stringify(dialog)}`);
      if (!dialog.text.includes('bad rule set')) throw new Error(`the dialog lacks the core's output: ${JSON.stringify(dialog.text)}`);
      // The failure is cleared without a dialog of its own (one would hold
      // the engine at "failed" until answered); then the first is the only one.
      await browser.waitUntil(async () => (await engineKind(session)) === 'idle', { timeout: 20000, timeoutMsg: 'the engine stayed failed' });
      await statusIs(browser, 'Not connected');
      const newest = await control.dialog();
      if (newest?.text !== dialog.text) throw new Error(`a second dialog: ${JSON.stringify(newest)}`);
      await control.op({ op: 'dialog', response: 'ok' });
      await browser.waitUntil(async () => (await control.dialog()) === null, { timeoutMsg: 'a dialog is still open' });
    },
  ],
];
