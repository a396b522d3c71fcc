// Runs one journey file against the real app in a desktop of its own:
//   node tests/e2e/lib/run_journey.mjs tests/e2e/journeys/<name>.mjs
// A journey exports `steps`, a list of [title, async (t) => {...}] run in
// order on one app; a failing step ends the journey (later steps build on
// it). On a failure the run keeps a screenshot, the app's output and its log
// file under $VARNOX_E2E_ARTIFACTS (default: the system's temp directory)
// and prints their paths. With $VARNOX_E2E_SCREENSHOT_DIR set, a journey's
// `t.keepScreenshot(name)` writes <dir>/<name>.png.
//
// Environment: VARNOX_APP (the executable to run).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { AppSession } from './app_session.mjs';
import { Desktop } from './desktop.mjs';

const journeyFile = process.argv[2];
if (!journeyFile || !process.env.VARNOX_APP) {
  console.error('usage: VARNOX_APP=<varnox executable> node run_journey.mjs <journey.mjs>');
  process.exit(2);
}
const journeyName = path.basename(journeyFile, '.mjs');
const artifacts = path.join(
  process.env.VARNOX_E2E_ARTIFACTS ?? os.tmpdir(),
  `${journeyName}-${new Date().toISOString().replace(/[:.]/g, '-')}`,
);
const runLog = path.join(artifacts, 'app-output.log');

// Keeps what shows the failure; every step is best effort, the report is not.
async function keepEvidence(desktop, session) {
  const kept = [];
  fs.mkdirSync(artifacts, { recursive: true });
  if (session?.browser) {
    try {
      kept.push(await session.screenshot(path.join(artifacts, 'failure.png')));
    } catch (error) {
      console.log(`# no screenshot: ${error.message}`);
    }
    try {
      const html = await session.browser.execute(() => document.documentElement.outerHTML);
      fs.writeFileSync(path.join(artifacts, 'page.html'), html);
      kept.push(path.join(artifacts, 'page.html'));
    } catch {
      // the page is gone
    }
  }
  if (fs.existsSync(runLog)) kept.push(runLog);
  const appLog = desktop?.appLogFile();
  if (appLog && fs.existsSync(appLog)) {
    const copy = path.join(artifacts, 'Varnox.log');
    fs.copyFileSync(appLog, copy);
    kept.push(copy);
  }
  for (const file of kept) console.log(`# kept ${file}`);
}

const journey = await import(pathToFileURL(path.resolve(journeyFile)).href);
const { steps } = journey;

// A journey that exports `installWithCore` runs the app from a directory of
// its own with the stand-in core beside it, where the app looks for its core
// (and, with `installWithHelper`, the TUN helper, which runs only the core
// beside it, as the package installs them); `installWithRealCore` puts the
// real core there instead.
function installBesideCore(desktop, withHelper, real) {
  const core = real ? process.env.VARNOX_REAL_CORE : process.env.VARNOX_FAKE_CORE;
  if (!core) throw new Error(real ? 'this journey needs the real core: set VARNOX_REAL_CORE' : 'this journey needs the stand-in core: set VARNOX_FAKE_CORE');
  const dir = path.join(desktop.dir, 'install');
  fs.mkdirSync(dir, { recursive: true });
  const names = ['varnox', 'sing-box'];
  fs.copyFileSync(process.env.VARNOX_APP, path.join(dir, 'varnox'));
  fs.copyFileSync(core, path.join(dir, 'sing-box'));
  if (withHelper) {
    const helper = process.env.VARNOX_TUN_HELPER;
    if (!helper) throw new Error('this journey needs the TUN helper: set VARNOX_TUN_HELPER');
    fs.copyFileSync(helper, path.join(dir, 'varnox-tun-helper'));
    names.push('varnox-tun-helper');
    // The helper trusts only a core whose directories others cannot write.
    for (const d of [desktop.dir, dir]) fs.chmodSync(d, 0o755);
  }
  for (const name of names) fs.chmodSync(path.join(dir, name), 0o755);
  return path.join(dir, 'varnox');
}
let passed = 0;
let failed = 0;
let desktop;
let session;
// A journey may export prepare(desktop): it runs before the app starts
// (servers, profile files, addresses) and may answer {app, stop()}.
let prepared = null;
const started = Date.now();
try {
  desktop = await Desktop.start();
  if (journey.prepare) prepared = (await journey.prepare(desktop)) ?? null;
  // `installApart` asks for the same copy for a journey that changes the
  // executable (an update) but never runs the core, so takes no port lock.
  const app =
    journey.installWithCore || journey.installWithRealCore || journey.installApart
      ? installBesideCore(desktop, journey.installWithHelper, journey.installWithRealCore)
      : process.env.VARNOX_APP;
  session = await AppSession.start(desktop, { app, outputLog: runLog });
  const t = {
    browser: session.browser,
    session,
    desktop,
    prepared,
    async keepScreenshot(name) {
      const dir = process.env.VARNOX_E2E_SCREENSHOT_DIR;
      if (!dir) return null;
      const file = path.resolve(dir, `${name}.png`);
      await session.screenshot(file);
      console.log(`# screenshot ${file}`);
      return file;
    },
  };
  for (const [title, step] of steps) {
    const stepStarted = Date.now();
    try {
      await step(t);
      passed++;
      console.log(`ok ${passed + failed} - ${title} (${Date.now() - stepStarted} ms)`);
    } catch (error) {
      failed++;
      console.log(`not ok ${passed + failed} - ${title}`);
      console.log(`# ${String(error?.stack ?? error).split('\n').join('\n# ')}`);
      break;
    }
  }
  if (failed) await keepEvidence(desktop, session);
} catch (error) {
  failed++;
  console.log(`not ok - starting the app: ${error?.stack ?? error}`);
  await keepEvidence(desktop, session);
} finally {
  await session?.stop().catch(() => {});
  await prepared?.stop?.().catch(() => {});
  await desktop?.stop().catch(() => {});
}
const skipped = failed ? steps.length - passed - failed : 0;
console.log(`# ${journeyName}: ${((Date.now() - started) / 1000).toFixed(1)} s`);
console.log(`${passed} passed, ${failed} failed${skipped > 0 ? `, ${skipped} skipped` : ''}`);
process.exit(failed ? 1 : 0);
