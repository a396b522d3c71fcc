// The update server cannot be reached (its address answers nothing): a check
// from the settings screen says that the check failed, with the reason, not
// that this is the latest version. In English and light, then in Chinese
// and dark.
import { Control, useControl } from '../lib/control.mjs';
import { goTo, setTheme } from '../lib/home.mjs';
import { click, pageValue, settled, shown } from '../lib/ui.mjs';

let controlSocket;
let control;

export async function prepare(desktop) {
  // The run's endpoints already point the updater at a loopback port where
  // nothing listens.
  controlSocket = useControl(desktop);
  return { stop: async () => control?.close() };
}

// Presses the update row; answers the dialog the user read.
async function checkFails(browser, keepScreenshot, shot) {
  await goTo(browser, 'settings');
  await settled(browser, '[data-screen="settings"]');
  await pageValue(browser, () => document.querySelector('[data-row="update"]')?.disabled, [], false, 'the update row');
  await click(browser, '[data-row="update"]');
  const dialog = await control.nextDialog();
  await keepScreenshot(shot);
  await control.op({ op: 'dialog', response: 'ok' });
  await browser.waitUntil(async () => (await control.dialog()) === null, { timeoutMsg: 'the dialog is still open' });
  if (dialog.messageType !== 'error') throw new Error(`the dialog: ${JSON.stringify(dialog)}`);
  // The reason is the transport's own text, beneath the failure's.
  const [, reason] = dialog.text.split('\n');
  if (!reason || !/127\.0\.0\.1|connect|refused/i.test(reason)) throw new Error(`the dialog gives no reason: ${JSON.stringify(dialog.text)}`);
  return dialog;
}

export const steps = [
  [
    'the main window opens',
    async ({ browser, session }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await session.checkLoopback();
      await browser.setWindowSize(320, 600).catch(() => {});
      control = await Control.connect(controlSocket);
    },
  ],
  [
    'a manual check says that it failed, and why',
    async ({ browser, keepScreenshot }) => {
      const dialog = await checkFails(browser, keepScreenshot, 'update-check-failed-en-light');
      if (!dialog.text.startsWith('Could not check for updates\n') || dialog.title !== 'Update')
        throw new Error(`the dialog: ${JSON.stringify(dialog)}`);
    },
  ],
  [
    'the same in Chinese and dark',
    async ({ browser, keepScreenshot }) => {
      await setTheme(browser, 'dark');
      await goTo(browser, 'settings');
      await click(browser, '[data-row="language"]');
      await pageValue(browser, () => document.querySelector('[data-row="language"] input')?.checked, [], true, 'the language switch');
      const dialog = await checkFails(browser, keepScreenshot, 'update-check-failed-zh-dark');
      if (!dialog.text.startsWith('检查更新失败\n')) throw new Error(`the dialog: ${JSON.stringify(dialog)}`);
    },
  ],
];
