// A fresh profile: the home screen, the dock, the language, the theme and the
// log window, as a user reaches them.
import { click, gone, pageValue, settled, shown } from '../lib/ui.mjs';

const dockIds = ['home', 'configuration', 'settings'];
const dockButton = (id) => `nav.varnox-dock button[data-screen-id="${id}"]`;
const screen = (id) => `[data-screen="${id}"]`;

async function activeDockButtons(browser) {
  return browser.execute(() =>
    [...document.querySelectorAll('nav.varnox-dock button[data-screen-id]')]
      .filter((b) => b.hasAttribute('data-active'))
      .map((b) => b.dataset.screenId),
  );
}

async function goTo(browser, id) {
  await click(browser, dockButton(id));
  await shown(browser, screen(id));
}

async function settingsLabel(browser) {
  return (await browser.$(dockButton('settings'))).getText();
}

export const steps = [
  [
    'a fresh profile opens on the home screen',
    async ({ browser, session, keepScreenshot }) => {
      await shown(browser, screen('home'), { timeout: 60000 });
      await session.checkLoopback();
      await pageValue(browser, () => document.documentElement.lang, [], 'en', 'the interface language');
      // The page's inline boot script ran under the served content security
      // policy (refused, it would have picked no first frame).
      await pageValue(
        browser,
        () => document.documentElement.getAttribute('data-first-frame'),
        [],
        'en',
        'the first frame picked by the inline boot script',
      );
      await settled(browser, screen('home'));
      await keepScreenshot('screenshot-main');
    },
  ],
  [
    'the dock reaches every screen and marks its button',
    async ({ browser }) => {
      for (const id of ['configuration', 'settings', 'home']) {
        await goTo(browser, id);
        await browser.waitUntil(async () => JSON.stringify(await activeDockButtons(browser)) === JSON.stringify([id]), {
          timeoutMsg: `only the ${id} button should be marked active`,
        });
        for (const other of dockIds.filter((o) => o !== id)) await gone(browser, screen(other));
      }
    },
  ],
  [
    'the language switches to Chinese and back',
    async ({ browser, keepScreenshot }) => {
      await goTo(browser, 'settings');
      await click(browser, '[data-row="language"]');
      await pageValue(browser, () => document.documentElement.lang, [], 'zh', 'the interface language');
      await browser.waitUntil(async () => (await settingsLabel(browser)) === '设置', {
        timeoutMsg: 'the settings button is not labelled 设置',
      });
      // Each screen in Chinese, for a reviewer's eyes when screenshots are kept.
      for (const id of ['settings', 'configuration', 'home']) {
        await goTo(browser, id);
        await settled(browser, screen(id));
        await keepScreenshot(`zh-${id}`);
      }
      await goTo(browser, 'settings');
      // The screen was created afresh in the new language: click its new row.
      await click(browser, '[data-row="language"]');
      await pageValue(browser, () => document.documentElement.lang, [], 'en', 'the interface language');
      await browser.waitUntil(async () => (await settingsLabel(browser)) === 'Settings', {
        timeoutMsg: 'the settings button is not labelled Settings',
      });
    },
  ],
  [
    'the theme goes dark, light and system',
    async ({ browser, session }) => {
      await goTo(browser, 'settings');
      await click(browser, '[data-row="about"]');
      await click(browser, '[data-action="developer-options"]');
      await shown(browser, screen('developer_options'));
      // No dock button is marked while developer options are shown.
      await browser.waitUntil(async () => (await activeDockButtons(browser)).length === 0, {
        timeoutMsg: 'a dock button is marked on the developer options',
      });
      // Without a desktop preference (no portal here), "system" is light.
      const expectations = [
        ['dark', 'dark', true],
        ['light', 'light', false],
        ['system', 'light', false],
      ];
      for (const [option, nativeTheme, prefersDark] of expectations) {
        await click(browser, '[data-row="appearance"]');
        await click(browser, `[data-option="${option}"]`);
        await pageValue(browser, () => document.documentElement.dataset.theme, [], option, 'data-theme');
        await gone(browser, `[data-option="${option}"]`);
        // The native side follows: the window theme and the pages' media query.
        await browser.waitUntil(async () => (await session.invoke('plugin:window|theme')).ok === nativeTheme, {
          timeoutMsg: `the window theme is not ${nativeTheme}`,
        });
        await pageValue(
          browser,
          () => matchMedia('(prefers-color-scheme: dark)').matches,
          [],
          prefersDark,
          'prefers-color-scheme: dark',
        );
      }
    },
  ],
  [
    'the log window opens',
    async ({ browser, session }) => {
      await shown(browser, screen('developer_options'));
      await click(browser, '[data-row="log-window"]');
      let labels;
      await browser.waitUntil(
        async () => {
          labels = (await session.invoke('plugin:window|get_all_windows')).ok;
          return Array.isArray(labels) && labels.includes('sing-box-log');
        },
        { timeoutMsg: 'no window labelled sing-box-log' },
      ).catch((error) => {
        throw new Error(`${error.message}; windows: ${JSON.stringify(labels)}`);
      });
      // The main window stays on the developer options.
      await shown(browser, screen('developer_options'));
    },
  ],
];
