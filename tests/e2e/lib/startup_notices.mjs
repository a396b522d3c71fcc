// The start-up notices sheet: what journeys about a damaged or unreadable
// profile wait for and read.
import { settled, shown } from './ui.mjs';

export const notice = '[data-modal="startup-notices"]';

// The home screen with the notices over it, done moving.
export async function noticesShown(browser) {
  await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
  await shown(browser, notice);
  await settled(browser, '[role="dialog"]');
}

// The text of each notice shown, by its kind (database_reset, ...).
export async function noticeTexts(browser) {
  return Object.fromEntries(
    await browser.execute((sel) => [...document.querySelectorAll(`${sel} [data-notice]`)].map((e) => [e.dataset.notice, e.textContent]), notice),
  );
}
