// What journeys do as a user does: wait for what is shown, then click it.
// Nothing sleeps; every wait polls the page until its condition holds.

// WebKitWebDriver answers "stale element" when a node it has just found is
// replaced before it hands it over (React re-rendered it); looking again is
// what a user's eye does.
const isStale = (error) => /stale element/i.test(String(error?.message ?? error));

async function againIfStale(look) {
  for (let attempt = 1; ; attempt++) {
    try {
      return await look();
    } catch (error) {
      if (!isStale(error) || attempt === 5) throw error;
    }
  }
}

// The element once it is shown (and, when asked, can take a click).
export async function shown(browser, selector, { clickable = false, timeout } = {}) {
  return againIfStale(async () => {
    const element = await browser.$(selector);
    await element.waitForDisplayed({ timeout, timeoutMsg: `${selector} is not shown` });
    if (clickable) await element.waitForClickable({ timeout, timeoutMsg: `${selector} cannot be clicked` });
    return element;
  });
}

export async function gone(browser, selector, { timeout } = {}) {
  await browser.waitUntil(
    async () => {
      try {
        return !(await (await browser.$(selector)).isDisplayed());
      } catch (error) {
        if (isStale(error)) return false;
        throw error;
      }
    },
    { timeout, timeoutMsg: `${selector} is still shown` },
  );
}

export async function click(browser, selector, options) {
  const element = await shown(browser, selector, { clickable: true, ...options });
  await element.click();
  return element;
}

// Waits until fn (run in the page with args) returns `expected`; the last
// value is in the message when it does not.
export async function pageValue(browser, fn, args, expected, what, { timeout } = {}) {
  let last;
  await browser.waitUntil(
    async () => {
      last = await browser.execute(fn, ...args);
      return JSON.stringify(last) === JSON.stringify(expected);
    },
    { timeout, timeoutMsg: `${what}: expected ${JSON.stringify(expected)}` },
  ).catch((error) => {
    throw new Error(`${error.message}, last ${JSON.stringify(last)}`);
  });
}

// Waits until no animation runs and the element and its ancestors are opaque
// (screens fade in), so that a screenshot shows the settled screen.
export async function settled(browser, selector, { timeout } = {}) {
  await browser.waitUntil(
    () =>
      browser.execute((s) => {
        const running = document.getAnimations().some((a) => a.playState === 'running');
        for (let e = document.querySelector(s); e; e = e.parentElement)
          if (getComputedStyle(e).opacity !== '1') return false;
        return !running;
      }, selector),
    { timeout, timeoutMsg: `${selector} did not settle` },
  );
}

// Switches to the window that shows `selector`.
export async function toWindowWith(browser, selector) {
  await browser.waitUntil(
    async () => {
      for (const handle of await browser.getWindowHandles()) {
        await browser.switchToWindow(handle);
        if (await browser.execute((s) => document.querySelector(s) !== null, selector)) return true;
      }
      return false;
    },
    { timeoutMsg: `no window shows ${selector}` },
  );
}
