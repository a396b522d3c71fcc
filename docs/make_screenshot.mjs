// Makes docs/screenshot.png, the main window as a user sees it once
// connected: the real app with the stand-in core, in a desktop of its own
// (tests/e2e/lib: Xvfb, openbox, a fresh profile, every outside address on
// 127.0.0.1), a subscription from a loopback provider taken in through a
// deep link. The picture is the X screen (ImageMagick's `import`), cut to
// the window.
//
//   VARNOX_APP=build/src/varnox \
//   VARNOX_FAKE_CORE=build/tests/support/fake_core/sing-box \
//   node docs/make_screenshot.mjs [out.png]
//
// VARNOX_SCREENSHOT_LANGUAGE=zh shows the interface in Chinese.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const lib = (name) => import(path.join(repo, 'tests/e2e/lib', name));
const { Desktop } = await lib('desktop.mjs');
const { AppSession } = await lib('app_session.mjs');
const { pageValue, settled, shown } = await lib('ui.mjs');
const { Provider, seedProfile, useProviderForChecks } = await lib('provider.mjs');

const out = path.resolve(process.argv[2] ?? path.join(repo, 'docs/screenshot.png'));
if (!process.env.VARNOX_APP || !process.env.VARNOX_FAKE_CORE) {
  console.error('usage: VARNOX_APP=<varnox> VARNOX_FAKE_CORE=<fake-sing-box> node docs/make_screenshot.mjs [out.png]');
  process.exit(2);
}

const deepLink = (url) =>
  `quorlet-networktools://config?data=${encodeURIComponent(Buffer.from(url).toString('base64'))}&apply=1`;

function run(file, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(file, args, { env, stdio: 'ignore' });
    child.on('error', reject);
    child.on('exit', resolve);
  });
}

const desktop = await Desktop.start();
let provider;
let session;
let code = 0;
try {
  provider = await Provider.start(desktop.dir, { nodes: ['Tokyo 01', 'Osaka 02', 'Seoul 03', 'Singapore 04'] });
  useProviderForChecks(desktop, provider);
  const language = process.env.VARNOX_SCREENSHOT_LANGUAGE ?? 'en';
  seedProfile(desktop, { settings: { proxy_mode_key: 'manual', language }, allowHosts: ['127.0.0.1'] });
  const dir = path.join(desktop.dir, 'install');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(process.env.VARNOX_APP, path.join(dir, 'varnox'));
  fs.copyFileSync(process.env.VARNOX_FAKE_CORE, path.join(dir, 'sing-box'));
  for (const name of ['varnox', 'sing-box']) fs.chmodSync(path.join(dir, name), 0o755);
  session = await AppSession.start(desktop, { app: path.join(dir, 'varnox'), outputLog: path.join(desktop.dir, 'app-output.log') });
  const { browser } = session;
  await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
  // A second instance hands the link to the running one, as a browser would.
  await run(path.join(dir, 'varnox'), [deepLink(provider.subscriptionUrl())], desktop.baseEnv());
  await pageValue(browser, () => document.querySelector('.varnox-status-text')?.textContent, [], language === 'zh' ? '已连接' : 'Connected', 'the status', { timeout: 60000 });
  await browser.waitUntil(
    () => browser.execute(() => /\d+ms/.test(document.querySelector('button[aria-label="Nodes"], button[aria-label="节点选择"]')?.textContent ?? '')),
    { timeout: 30000, timeoutMsg: 'no delay shown' },
  );
  await browser.pause(3000);  // a few traffic samples
  await settled(browser, '[data-interface="live"] [data-screen="home"]');

  const env = { ...desktop.baseEnv() };
  const info = execFileSync('xwininfo', ['-name', 'Varnox'], { env, encoding: 'utf8' });
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
  const [x, y, w, h] = [field('Absolute upper-left X'), field('Absolute upper-left Y'), field('Width'), field('Height')];
  const raw = path.join(desktop.dir, 'root.png');
  execFileSync('import', ['-window', 'root', raw], { env });
  execFileSync('convert', [raw, '-crop', `${w}x${h}+${x}+${y}`, '+repage', '-strip', '-colors', '256', `PNG8:${out}`], { env });
  console.log(`screenshot: ${out} (${w}x${h}, ${fs.statSync(out).size} bytes)`);
} catch (error) {
  console.error(`no screenshot: ${error?.stack ?? error}`);
  code = 1;
} finally {
  await session?.stop().catch(() => {});
  await provider?.stop().catch(() => {});
  await desktop.stop().catch(() => {});
}
process.exit(code);
