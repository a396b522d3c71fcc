// The home screen's connection as a user works it: a subscription added by
// its address on the subscriptions screen, then the power tile.
import { click, gone, pageValue, shown } from './ui.mjs';

export const dockButton = (id) => `nav.varnox-dock button[data-screen-id="${id}"]`;
export const tile = 'button.varnox-power-tile';
export const homeScreen = '[data-interface="live"] [data-screen="home"]';

export async function goTo(browser, id) {
  await click(browser, dockButton(id));
  await shown(browser, `[data-screen="${id}"]`);
}

// Adds the subscription at `url` by typing it, waits for its row, then
// returns home, where the only subscription is chosen and named.
export async function addSubscription(browser, url, name) {
  await goTo(browser, 'configuration');
  await click(browser, '.varnox-empty button');
  const form = '[data-testid="add-subscription-form"]';
  await shown(browser, form);
  const [, field] = await browser.$$(`${form} input`);
  await field.setValue(url);
  await click(browser, `${form} button[type="submit"]`);
  await shown(browser, '[data-testid="deep-link-apply"][data-phase="done"]', { timeout: 30000 });
  await click(browser, '.varnox-modal-close');
  await gone(browser, '[data-testid="deep-link-apply"]');
  await goTo(browser, 'home');
  await browser.waitUntil(
    () => browser.execute((s, n) => document.querySelector(s)?.textContent?.includes(n) ?? false, homeScreen, name),
    { timeout: 20000, timeoutMsg: `the home screen does not name the subscription ${name}` },
  );
}

// The theme, chosen on the developer options as a user does; every window
// follows it.
export async function setTheme(browser, option) {
  await goTo(browser, 'settings');
  await click(browser, '[data-row="about"]');
  await click(browser, '[data-action="developer-options"]');
  await click(browser, '[data-row="appearance"]');
  await click(browser, `[data-option="${option}"]`);
  await pageValue(browser, () => document.documentElement.dataset.theme, [], option, 'data-theme');
  await gone(browser, `[data-option="${option}"]`);
}

export async function statusIs(browser, text, timeout = 30000) {
  await pageValue(browser, () => document.querySelector('.varnox-status-text')?.textContent, [], text, 'the status', { timeout });
}

export async function engineKind(session) {
  return (await session.invoke('get_engine_state')).ok?.kind;
}

// Waits for the engine to run in TUN mode; a failed start ends the wait with its reason.
export async function tunRunning(browser, session) {
  await browser.waitUntil(
    async () => {
      const state = (await session.invoke('get_engine_state')).ok;
      if (state?.kind === 'failed') throw new Error(`TUN failed: ${state.reason}`);
      return state?.kind === 'running' && state.mode === 'tun';
    },
    { timeout: 60000, timeoutMsg: 'TUN did not come up' },
  );
}

export async function storeGet(session, key) {
  const reply = await session.invoke('plugin:store|get', { path: 'settings.json', key });
  return reply.ok?.exists ? reply.ok.value : undefined;
}

// The control-API secret that the interface uses. The interface makes one on
// first use (the tray asks for it twice a second) and keeps it for the life
// of its pages, so a journey takes that one rather than writing its own: a
// secret written beside the interface's would leave its streams refused.
export async function interfaceSecret(browser, session) {
  let secret;
  await browser.waitUntil(
    async () => {
      secret = await storeGet(session, 'clash_api_secret_key');
      return typeof secret === 'string' && secret !== '';
    },
    { timeout: 20000, timeoutMsg: 'the interface stored no control-API secret' },
  );
  return secret;
}
