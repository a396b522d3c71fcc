// The interface for every user: a keyboard-only user connects and walks the
// home screen; toasts leave the power tile, the back button and the page
// around them alone; texts show whole; the log window works at 360×260; and
// the Chinese interface shows no English word that is not a name.
import { goTo, statusIs, tile } from '../lib/home.mjs';
import { Provider, seedProfile, useProviderForChecks } from '../lib/provider.mjs';
import { click, gone, pageValue, settled, shown, toWindowWith } from '../lib/ui.mjs';

export const installWithCore = true;

const NODES = ['Oslo 01', 'Bergen 02'];
const RULES = ['tour-example.org', 'tour-example.net', 'very-long-subdomain.tour-example.org'];
const SUBSCRIPTION = 'Loopback Provider.json';
const rulesScreen = '[data-screen="router_settings"]';
const addSheet = '[data-sheet="add-rule"]';
const toastBoxes = '[data-sonner-toast]:not([data-removed="true"])';

let provider;

export async function prepare(desktop) {
  provider = await Provider.start(desktop.dir, { nodes: NODES });
  useProviderForChecks(desktop, provider);
  seedProfile(desktop, { settings: { proxy_mode_key: 'manual' } });
  return { stop: () => provider.stop() };
}

async function withTheme(browser, theme, fn) {
  await browser.execute((t) => (document.documentElement.dataset.theme = t), theme);
  try {
    return await fn();
  } finally {
    await browser.execute(() => (document.documentElement.dataset.theme = 'system'));
  }
}

// Screenshots of the settled `selector` in both themes.
async function bothThemes(browser, keepScreenshot, selector, name) {
  for (const theme of ['light', 'dark']) {
    await withTheme(browser, theme, async () => {
      await settled(browser, selector);
      await keepScreenshot(`${name}-${theme}`);
    });
  }
}

const focusedIs = (browser, selector) => browser.execute((s) => document.activeElement?.matches(s) ?? false, selector);

// Presses Tab until `selector` has the focus, as a keyboard user reaches it.
async function tabTo(browser, selector, limit = 40) {
  for (let i = 0; i < limit; i++) {
    if (await focusedIs(browser, selector)) return;
    await browser.keys('Tab');
  }
  throw new Error(`Tab never reached ${selector}`);
}

async function rect(browser, selector) {
  return browser.execute((s) => {
    const r = document.querySelector(s)?.getBoundingClientRect();
    return r ? { left: r.left, top: r.top, right: r.right, bottom: r.bottom } : null;
  }, selector);
}

async function addSubscriptionForm(browser) {
  await goTo(browser, 'configuration');
  await click(browser, '.varnox-empty button');
  const form = '[data-testid="add-subscription-form"]';
  await shown(browser, form);
  return form;
}

// Latin words a Chinese interface may show: names of the product, its core,
// protocols, systems and standards, units, and the language switch's offer
// of English (written in English on purpose).
const LATIN_ALLOWED = new Set([
  'Varnox', 'sing-box', 'VPN', 'TUN', 'Tun', 'BRT', 'DNS', 'DHCP', 'IP', 'URL', 'LAN', 'User-Agent', 'User', 'Agent', 'gVisor',
  'Web', 'localStorage', 'Wi-Fi', 'Wi\u2011Fi', 'OK', 'HTTP', 'HTTPS', 'SOCKS', 'JSON', 'JSONC', 'API', 'PID', 'CIDR', 'DOM', 'SFX', 'android', 'iOS', 'mac', 'Linux',
  'B', 'KB', 'MB', 'GB', 'TB', 'PB', 'ms', 's',
]);
const LATIN_PHRASES = ['Switch to English'];

// The texts a user sees on the page: visible text, placeholders, tooltips
// and accessible names, less what is user data (values, addresses, logs,
// configuration text).
function visibleTexts() {
  const userData = '.varnox-selectable, .varnox-mono, pre, code, textarea, .varnox-logrow, [data-user-data]';
  const shows = (e) => {
    for (let x = e; x; x = x.parentElement) {
      const style = getComputedStyle(x);
      if (style.display === 'none' || style.visibility === 'hidden' || x.getAttribute('aria-hidden') === 'true') return false;
    }
    const r = e.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  // A user-agent string ("Name/1.2 (system; language xx)") is data too.
  const agent = /[A-Za-z][\w.-]*\/\d[\w.]* \(/;
  const texts = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const e = node.parentElement;
    if (e && node.textContent.trim() && !agent.test(node.textContent) && !e.closest(userData) && !e.closest('script, style') && shows(e)) texts.push(node.textContent);
  }
  for (const e of document.querySelectorAll('[placeholder], [title], [aria-label]')) {
    if (e.closest(userData) || !shows(e)) continue;
    for (const name of ['placeholder', 'title', 'aria-label']) {
      const value = e.getAttribute(name);
      if (value && !agent.test(value)) texts.push(value);
    }
  }
  return texts;
}

// The Latin words of `texts` that are neither allowed nor user data, each
// with the text it stands in.
function strayLatin(texts, userData) {
  const stray = new Map();
  const known = [...userData, ...LATIN_PHRASES].sort((a, b) => b.length - a.length);
  for (const original of texts) {
    let text = original;
    for (const data of known) text = text.split(data).join(' ');
    text = text.replace(/\b[a-z]+:\/\/\S+/g, ' ');
    for (const word of text.match(/[A-Za-z][A-Za-z0-9._+\u2011-]*/g) ?? []) {
      const bare = word.replace(/[.]+$/, '');
      if (!LATIN_ALLOWED.has(bare) && !/^v\d/.test(bare) && !stray.has(bare)) stray.set(bare, original.trim().slice(0, 60));
    }
  }
  return Object.fromEntries(stray);
}

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

export const steps = [
  [
    "the add form's name placeholder shows whole; a subscription is added",
    async ({ browser, session, keepScreenshot }) => {
      await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
      await session.checkLoopback();
      const form = await addSubscriptionForm(browser);
      // Every placeholder fits its field, and every caption shows whole.
      const cut = await browser.execute((f) => {
        const context = document.createElement('canvas').getContext('2d');
        const problems = [];
        for (const input of document.querySelectorAll(`${f} input`)) {
          const style = getComputedStyle(input);
          context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          if (context.measureText(input.placeholder).width > room) problems.push(`placeholder "${input.placeholder}" in ${room} px`);
        }
        for (const label of document.querySelectorAll(`${f} label`)) {
          if (label.scrollWidth > label.clientWidth) problems.push(`caption "${label.textContent}"`);
        }
        return problems;
      }, form);
      if (cut.length) throw new Error(`cut in the add form: ${JSON.stringify(cut)}`);
      await bothThemes(browser, keepScreenshot, form, 'every-user-add-form');
      const [, url] = await browser.$$(`${form} input`);
      await url.setValue(provider.subscriptionUrl());
      await click(browser, `${form} button[type="submit"]`);
      await shown(browser, '[data-testid="deep-link-apply"][data-phase="done"]', { timeout: 30000 });
      await click(browser, '.varnox-modal-close');
      await gone(browser, '[data-testid="deep-link-apply"]');
      await goTo(browser, 'home');
      await pageValue(browser, (s) => document.querySelector(s)?.textContent, ['.varnox-picker-face'], SUBSCRIPTION, 'the chosen subscription');
    },
  ],
  [
    'the keyboard keeps the power tile through connecting and disconnecting',
    async ({ browser }) => {
      await tabTo(browser, tile);
      await browser.keys(' ');
      await statusIs(browser, 'Connected', 40000);
      if (!(await focusedIs(browser, tile))) throw new Error('the tile lost the focus while connecting');
      await browser.keys('Enter');
      await statusIs(browser, 'Not connected', 20000);
      if (!(await focusedIs(browser, tile))) throw new Error('the tile lost the focus while disconnecting');
      await browser.keys(' ');
      await statusIs(browser, 'Connected', 40000);
    },
  ],
  [
    'every control on the home screen shows the focus ring when reached with Tab',
    async ({ browser, keepScreenshot }) => {
      await shown(browser, '[data-screen="home"] section[aria-labelledby="varnox-node-title"] .varnox-select-face');
      await browser.execute(() => {
        window.__ringOf = (e) => {
          const s = getComputedStyle(e);
          return `${s.boxShadow}|${s.outlineStyle} ${s.outlineWidth} ${s.outlineColor}`;
        };
        window.__nameOf = (e) => `${e.tagName.toLowerCase()}.${[...e.classList].join('.')} "${(e.getAttribute('aria-label') ?? e.textContent).trim().slice(0, 30)}"`;
      });
      await tabTo(browser, tile);
      const missing = [];
      const reached = [];
      for (let i = 0; i < 40; i++) {
        const focused = await browser.execute(() => {
          window.__last = document.activeElement;
          return document.activeElement === document.body ? null : { name: window.__nameOf(window.__last), ring: window.__ringOf(window.__last) };
        });
        await browser.keys('Tab');
        if (!focused) continue;
        if (reached.includes(focused.name)) break;
        reached.push(focused.name);
        const blurred = await browser.execute(() => window.__ringOf(window.__last));
        if (blurred === focused.ring) missing.push(focused.name);
      }
      if (reached.filter((name) => name.startsWith('button.varnox-select-face')).length !== 2)
        throw new Error(`Tab did not reach both pickers: ${JSON.stringify(reached)}`);
      if (missing.length) throw new Error(`no focus ring on ${JSON.stringify(missing)}`);
      await tabTo(browser, 'section[aria-labelledby="varnox-sub-title"] .varnox-select-face');
      await bothThemes(browser, keepScreenshot, '[data-screen="home"]', 'every-user-focus-subscription');
      await tabTo(browser, 'section[aria-labelledby="varnox-node-title"] .varnox-select-face');
      await bothThemes(browser, keepScreenshot, '[data-screen="home"]', 'every-user-focus-node');
    },
  ],
  [
    'rule values show whole; toasts cover neither the back button, the tile nor a sheet\'s field, and take no click',
    async ({ browser, keepScreenshot }) => {
      await goTo(browser, 'settings');
      await click(browser, '[data-row="router-settings"]');
      await shown(browser, rulesScreen);
      await click(browser, '[data-action="add-rule"]');
      await shown(browser, addSheet);
      for (const value of RULES) {
        const field = await shown(browser, `${addSheet} textarea`);
        await field.setValue(value);
        await click(browser, `${addSheet} [data-submit="add"]`);
        await shown(browser, `[data-rule="direct:domain:${value}"]`);
        // The toast leaves the sheet's field and button alone.
        await shown(browser, toastBoxes);
        const covered = await browser.execute(
          (boxes, sheet) => {
            const over = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
            const toasts = [...document.querySelectorAll(boxes)].map((t) => t.getBoundingClientRect());
            return [`${sheet} textarea`, `${sheet} [data-submit="add"]`].filter((s) => {
              const r = document.querySelector(s).getBoundingClientRect();
              return toasts.some((t) => over(t, r));
            });
          },
          toastBoxes,
          addSheet,
        );
        if (covered.length) throw new Error(`a toast covers ${JSON.stringify(covered)} of the add sheet`);
      }
      await browser.keys('Escape');
      await gone(browser, addSheet);
      // A toast over the screen itself: a rule deleted from its row.
      const spare = 'spare.tour-example.org';
      await click(browser, '[data-action="add-rule"]');
      await (await shown(browser, `${addSheet} textarea`)).setValue(spare);
      await click(browser, `${addSheet} [data-submit="add"]`);
      await browser.keys('Escape');
      await gone(browser, addSheet);
      await click(browser, `[data-rule="direct:domain:${spare}"] [data-action="delete"]`);
      await shown(browser, toastBoxes);
      const seen = await browser.execute((boxes) => {
        const rects = [...document.querySelectorAll(boxes)].map((t) => t.getBoundingClientRect());
        const inToaster = (x, y) => document.elementFromPoint(x, y)?.closest('[data-sonner-toaster]') != null;
        const strays = [];
        for (const r of rects) {
          for (const [x, y] of [
            [r.left + r.width / 2, r.top - 5],
            [r.left + r.width / 2, r.bottom + 5],
            [r.left - 5, r.top + r.height / 2],
            [r.right + 5, r.top + r.height / 2],
            [r.left + r.width / 2, r.top + r.height / 2],
          ]) {
            if (x >= 0 && y >= 0 && x < innerWidth && y < innerHeight && inToaster(x, y)) strays.push([Math.round(x), Math.round(y)]);
          }
        }
        return { rects: rects.map((r) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom })), strays };
      }, toastBoxes);
      if (seen.rects.length === 0) throw new Error('no toast showed');
      if (seen.strays.length) throw new Error(`toasts take the clicks meant for what lies under them at ${JSON.stringify(seen.strays)}`);
      const back = await rect(browser, `${rulesScreen} header button`);
      if (seen.rects.some((r) => overlaps(r, back))) throw new Error(`a toast covers the back button: ${JSON.stringify({ back, toasts: seen.rects })}`);
      await gone(browser, `[data-rule="direct:domain:${spare}"]`);
      const values = await browser.execute(() =>
        [...document.querySelectorAll('.varnox-rule-value')].map((e) => ({ text: e.textContent, cut: e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight + 1 })),
      );
      const cut = values.filter((v) => v.cut).map((v) => v.text);
      if (cut.length || values.length !== RULES.length) throw new Error(`rule values cut: ${JSON.stringify(values)}`);
      await bothThemes(browser, keepScreenshot, rulesScreen, 'every-user-rules-toast');
      // A click on the back button reaches it while the toasts show.
      await click(browser, `${rulesScreen} header button`);
      await shown(browser, '[data-screen="settings"]');
      await goTo(browser, 'home');
      const power = await rect(browser, tile);
      if (seen.rects.some((r) => overlaps(r, power))) throw new Error(`the toasts' place covers the power tile: ${JSON.stringify({ power, toasts: seen.rects })}`);
    },
  ],
  [
    "a subscription's name keeps its place beside a status chip",
    async ({ browser, keepScreenshot }) => {
      await goTo(browser, 'configuration');
      const row = `//div[contains(@class,"varnox-sub-row")][.//span[contains(@class,"varnox-sub-name")][normalize-space()="${SUBSCRIPTION}"]]`;
      await click(browser, `${row}//button[@aria-expanded]`);
      await click(browser, `${row}//div[contains(@class,"varnox-sub-actions-inner")]/button[2]`);
      await shown(browser, '.varnox-sub-row .varnox-chip');
      const name = await browser.execute(() => {
        const e = document.querySelector('.varnox-sub-row .varnox-sub-name');
        return { text: e.textContent, cut: e.scrollWidth > e.clientWidth };
      });
      if (name.cut) throw new Error(`the name "${name.text}" is cut beside the status chip`);
      await bothThemes(browser, keepScreenshot, '[data-screen="configuration"]', 'every-user-subscription-chip');
      const details = '[data-testid="subscription-details"]';
      await click(browser, `${row}//div[contains(@class,"varnox-sub-actions-inner")]/button[1]`);
      await shown(browser, details);
      await bothThemes(browser, keepScreenshot, details, 'every-user-details');
      await browser.keys('Escape');
      await gone(browser, details);
    },
  ],
  [
    "the log window's toolbar keeps every control in reach at 360×260",
    async ({ browser, keepScreenshot }) => {
      const main = await browser.getWindowHandle();
      await goTo(browser, 'settings');
      await click(browser, '[data-row="about"]');
      await click(browser, '[data-action="developer-options"]');
      await shown(browser, '[data-screen="developer_options"]');
      await click(browser, '[data-row="log-window"]');
      await toWindowWith(browser, '[data-window="log"] [role="tablist"]');
      await browser.setWindowSize(360, 260);
      await pageValue(browser, () => innerWidth <= 360 && innerHeight <= 260, [], true, 'the log window shrunk to 360×260');
      const outside = await browser.execute(() =>
        [...document.querySelectorAll('.varnox-mac-toolbar button, .varnox-mac-toolbar input')]
          .filter((e) => {
            const r = e.getBoundingClientRect();
            return r.width === 0 || r.left < 0 || r.right > innerWidth || r.bottom > innerHeight;
          })
          .map((e) => e.getAttribute('aria-label') ?? e.textContent),
      );
      if (outside.length) throw new Error(`toolbar controls out of reach at 360×260: ${JSON.stringify(outside)}`);
      if (await browser.execute(() => document.documentElement.scrollWidth > innerWidth)) throw new Error('the log window scrolls sideways at 360×260');
      await bothThemes(browser, keepScreenshot, '[data-window="log"]', 'every-user-log-window-360');
      // Out of the main window's way.
      await browser.setWindowRect(840, 0, 360, 260);
      await browser.switchToWindow(main);
    },
  ],
  [
    'the Chinese interface shows no English word that is not a name, on every screen and sheet',
    async ({ browser, keepScreenshot }) => {
      // The journey's own data, and the rule kinds' example values.
      const userData = [SUBSCRIPTION, ...NODES, ...RULES, 'auto', 'Auto', 'example.com', '192.168.1.0/24'];
      const stray = {};
      const look = async (where, selector) => {
        if (selector) await settled(browser, selector);
        const words = strayLatin(await browser.execute(visibleTexts), userData);
        if (Object.keys(words).length) stray[where] = words;
      };
      const sheet = async (where, open, selector, shot) => {
        await open();
        await shown(browser, selector);
        await look(where, selector);
        if (shot) await bothThemes(browser, keepScreenshot, selector, shot);
        await browser.keys('Escape');
        await gone(browser, selector);
      };
      await goTo(browser, 'settings');
      await click(browser, '[data-row="language"]');
      await pageValue(browser, () => document.documentElement.lang, [], 'zh', 'the interface language');

      await goTo(browser, 'home');
      await look('home', '[data-screen="home"]');
      await bothThemes(browser, keepScreenshot, '[data-screen="home"]', 'every-user-zh-home');
      await sheet('home: subscription menu', () => click(browser, 'section[aria-labelledby="varnox-sub-title"] .varnox-select-face'), '.varnox-menu', 'every-user-zh-subscription-menu');
      await sheet('home: node menu', () => click(browser, 'section[aria-labelledby="varnox-node-title"] .varnox-select-face'), '.varnox-menu');

      await goTo(browser, 'configuration');
      await look('subscriptions', '[data-screen="configuration"]');
      const row = '.varnox-sub-row';
      if (!(await browser.execute((r) => document.querySelector(`${r} [aria-expanded="true"]`) !== null, row))) await click(browser, `${row} button[aria-expanded]`);
      await shown(browser, `${row} .varnox-sub-actions-inner`);
      await look('subscriptions: row actions', '[data-screen="configuration"]');
      await sheet('subscription details', () => click(browser, `${row} .varnox-sub-actions-inner > button:first-child`), '[data-testid="subscription-details"]', 'every-user-zh-details');
      await sheet('add subscription', () => click(browser, '.varnox-actions-card > button:last-child'), '[data-testid="add-subscription-form"]');
      await bothThemes(browser, keepScreenshot, '[data-screen="configuration"]', 'every-user-zh-subscriptions');

      await goTo(browser, 'settings');
      await look('settings', '[data-screen="settings"]');
      await bothThemes(browser, keepScreenshot, '[data-screen="settings"]', 'every-user-zh-settings');
      for (const id of ['autostart', 'proxy-mode', 'about']) {
        await sheet(`settings: ${id}`, () => click(browser, `[data-row="${id}"]`), '[role="dialog"]');
      }
      await click(browser, '[data-row="router-settings"]');
      await shown(browser, rulesScreen);
      await look('rules', rulesScreen);
      await bothThemes(browser, keepScreenshot, rulesScreen, 'every-user-zh-rules');
      await sheet('rules: add', () => click(browser, '[data-action="add-rule"]'), addSheet);
      await sheet('rules: edit', () => click(browser, `[data-rule="direct:domain:${RULES[0]}"] [data-action="edit"]`), '[data-sheet="edit-rule"]');
      await sheet('rules: information', () => click(browser, `${rulesScreen} [data-action="info"]`), '[role="dialog"]');

      await goTo(browser, 'settings');
      await click(browser, '[data-row="about"]');
      await click(browser, '[data-action="developer-options"]');
      await shown(browser, '[data-screen="developer_options"]');
      await look('developer options', '[data-screen="developer_options"]');
      await bothThemes(browser, keepScreenshot, '[data-screen="developer_options"]', 'every-user-zh-developer');
      for (const id of ['appearance', 'update-stage', 'tun-stack', 'direct-dns', 'user-agent']) {
        await sheet(`developer options: ${id}`, () => click(browser, `[data-row="${id}"]`), '[role="dialog"]');
      }

      const main = await browser.getWindowHandle();
      await click(browser, '[data-row="log-window"]');
      await toWindowWith(browser, '[data-window="log"] [role="tablist"]');
      await pageValue(browser, () => document.documentElement.lang, [], 'zh', 'the log window language');
      for (const tab of await browser.execute(() => [...document.querySelectorAll('[role="tab"]')].map((t) => t.id))) {
        await click(browser, `#${tab}`);
        await look(`log window: ${tab}`, '[data-window="log"]');
      }
      await bothThemes(browser, keepScreenshot, '[data-window="log"]', 'every-user-zh-log-window');
      await browser.switchToWindow(main);
      if (Object.keys(stray).length) throw new Error(`English in the Chinese interface: ${JSON.stringify(stray)}`);
    },
  ],
];

