// A long run of the real app (not a CI test): connected for an hour with the
// log window open, while the stand-in core streams 50 log lines a second and
// carries traffic, and the home screen polls as it does for a user. Reports
// the memory of the app's process tree (the app, its WebKit processes, the
// core) and the CPU use of the app and of the tree at 1, 10, 30 and 60
// minutes, then the idle CPU with every window hidden and the log window
// closed.
//
// Memory comes three ways. The kernel's PSS divides each page among every
// process on the machine that maps it, so it moves when other programs that
// map the same libraries start or end. To keep that out, the run maps private
// copies of the WebKit and JavaScriptCore libraries (checked in every
// process's maps), and its headline figure, "tree PSS", divides each resident
// page only among the tree's own processes (read from their page tables):
// what the tree would cost alone on the machine. Private dirty memory (heaps,
// the JavaScript heap, buffers) stands beside both. Reading page tables needs
// root.
//
// Run it as root in a network namespace with only loopback, from copies of
// the binaries (a rebuild then leaves the run alone):
//
//   cp build/src/varnox build/tests/support/fake_core/sing-box /tmp/lr/
//   unshare -n sh -c 'ip link set lo up; VARNOX_APP=/tmp/lr/varnox \
//     VARNOX_FAKE_CORE=/tmp/lr/sing-box node bench/long_run.mjs [minutes=60] [idle-seconds=60]'
//
// A shorter run (e.g. 3) reports at the marks it reaches and at its end.
// Every minute's PSS and private dirty memory of each process go to standard error, to see which
// process grows and when. To tell which page or stream grows, two settings leave
// parts out: LONG_RUN_LOG_WINDOW=closed (the log window is never opened) and
// LONG_RUN_SCREEN=settings (the main window stays on the settings screen,
// which opens no stream, instead of the home screen).
// Everything runs in a desktop of its own (tests/e2e/lib): Xvfb, openbox, a
// private session bus, a fresh profile, outside addresses on loopback.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { Desktop, freePort } = await import(path.join(repo, 'tests/e2e/lib/desktop.mjs'));
const { AppSession } = await import(path.join(repo, 'tests/e2e/lib/app_session.mjs'));
const { click, shown } = await import(path.join(repo, 'tests/e2e/lib/ui.mjs'));

const minutes = Number(process.argv[2] ?? 60);
const idleSeconds = Number(process.argv[3] ?? 60);
if (!process.env.VARNOX_APP || !process.env.VARNOX_FAKE_CORE || !(minutes > 0) || !(idleSeconds > 0)) {
  console.error('usage: VARNOX_APP=<varnox> VARNOX_FAKE_CORE=<fake-sing-box> node bench/long_run.mjs [minutes] [idle-seconds]');
  process.exit(2);
}
const marks = [1, 10, 30, 60].filter((m) => m < minutes).concat([minutes]);
const withLogWindow = process.env.LONG_RUN_LOG_WINDOW !== 'closed';
const screen = process.env.LONG_RUN_SCREEN ?? 'home';
const LINES_PER_SECOND = 50;
const TRAFFIC_BYTES = 256 * 1024;  // fetched through the proxy once a second

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ticksPerSecond = 100;  // USER_HZ on Linux x86-64

// ---- the process tree, read from /proc ----
function children() {
  const byParent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  return byParent;
}

function tree(root) {
  const byParent = children();
  const out = [];
  const walk = (pid) => {
    out.push(pid);
    for (const child of byParent.get(pid) ?? []) walk(child);
  };
  walk(root);
  return out;
}

function cpuTicks(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]);  // utime + stime
  } catch {
    return 0;
  }
}

// PSS and the private dirty memory of a process, in KiB, as the kernel counts
// them. PSS shares a page among every process that maps it, also those of
// other programs on the machine, so it moves when they start or end. Dirty
// private memory (heaps, the JavaScript heap, buffers) is the process's own.
function memoryKiB(pid) {
  try {
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0);
    return { pss: field('Pss'), own: field('Private_Dirty') };
  } catch {
    return { pss: 0, own: 0 };
  }
}

// The resident pages of a process, by physical page number: from its page
// table (/proc/<pid>/pagemap, which shows page numbers to root only), over the
// mappings that have any resident page. A page mapped twice counts once.
const PAGE = 4096;
const PRESENT = 1n << 63n;
const PFN_MASK = (1n << 55n) - 1n;
const CHUNK_PAGES = 65536;
const chunk = Buffer.alloc(CHUNK_PAGES * 8);
function residentPages(pid) {
  const pages = new Set();
  let smaps;
  let fd;
  try {
    smaps = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
    fd = fs.openSync(`/proc/${pid}/pagemap`, 'r');
  } catch {
    return pages;
  }
  try {
    let range = null;
    for (const line of smaps.split('\n')) {
      const head = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
      if (head) {
        range = [parseInt(head[1], 16), parseInt(head[2], 16)];
        continue;
      }
      const rss = /^Rss:\s+(\d+) kB/.exec(line);
      if (!rss || !range || rss[1] === '0') continue;
      // In chunks, as a reserved heap region can span gigabytes.
      for (let from = range[0] / PAGE; from < range[1] / PAGE; from += CHUNK_PAGES) {
        const count = Math.min(CHUNK_PAGES, range[1] / PAGE - from);
        const read = fs.readSync(fd, chunk, 0, count * 8, from * 8);
        for (let at = 0; at + 8 <= read; at += 8) {
          const entry = chunk.readBigUInt64LE(at);
          if (entry & PRESENT) pages.add(Number(entry & PFN_MASK));
        }
      }
      range = null;
    }
  } catch {
    // gone meanwhile
  } finally {
    fs.closeSync(fd);
  }
  return pages;
}

// PSS with the sharing counted among the processes of the tree only, in KiB:
// a resident page mapped by n processes of the tree counts 1/n to each,
// whatever else on the machine maps it. So the tree's sum is its distinct
// resident pages, as if it ran alone, and does not move when other programs
// start or end. For a page no other program maps it equals the kernel's PSS.
function treePssKiB(pids) {
  const pagesOf = new Map(pids.map((pid) => [pid, residentPages(pid)]));
  const mappers = new Map();
  for (const pages of pagesOf.values()) for (const page of pages) mappers.set(page, (mappers.get(page) ?? 0) + 1);
  const byPid = new Map();
  for (const [pid, pages] of pagesOf) {
    let share = 0;
    for (const page of pages) share += 1 / mappers.get(page);
    byPid.set(pid, (share * PAGE) / 1024);
  }
  return byPid;
}

function comm(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

// memory: whether to read the pages too (a few hundred milliseconds), which
// the CPU snapshots that open a measured minute leave out.
function snapshot(appPid, { memory = true } = {}) {
  const pids = tree(appPid);
  const local = memory ? treePssKiB(pids) : new Map();
  const byName = {};
  const processes = [];
  let pss = 0;
  let treePss = 0;
  let own = 0;
  let ticks = 0;
  for (const pid of pids) {
    const kib = memory ? memoryKiB(pid) : { pss: 0, own: 0 };
    const used = cpuTicks(pid);
    const name = comm(pid);
    pss += kib.pss;
    own += kib.own;
    treePss += local.get(pid) ?? 0;
    ticks += used;
    byName[name] = (byName[name] ?? 0) + (local.get(pid) ?? 0);
    processes.push({ pid, name, pss: kib.pss, own: kib.own, treePss: local.get(pid) ?? 0, ticks: used });
  }
  return { at: Date.now(), pss, treePss, own, byName, processes, ticks, appTicks: cpuTicks(appPid) };
}

// CPU in % of one core between two snapshots.
const cpu = (from, to, key) => ((to[key] - from[key]) / ticksPerSecond / ((to.at - from.at) / 1000)) * 100;

// ---- traffic: a loopback server, fetched through the core's mixed port ----
async function startBlobServer() {
  const blob = Buffer.alloc(TRAFFIC_BYTES, 0x61);
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': blob.length });
    res.end(blob);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return server;
}

function fetchThroughProxy(proxyPort, target) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port: proxyPort, path: target, agent: false, timeout: 5000 }, (res) => {
      let bytes = 0;
      res.on('data', (chunk) => (bytes += chunk.length));
      res.on('end', () => resolve(bytes));
      res.on('error', () => resolve(0));
    });
    req.on('error', () => resolve(0));
    req.on('timeout', () => req.destroy());
    req.end();
  });
}

// ---- the app ----
function installBesideCore(desktop) {
  const dir = path.join(desktop.dir, 'install');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(process.env.VARNOX_APP, path.join(dir, 'varnox'));
  fs.copyFileSync(process.env.VARNOX_FAKE_CORE, path.join(dir, 'sing-box'));
  for (const name of ['varnox', 'sing-box']) fs.chmodSync(path.join(dir, name), 0o755);
  return path.join(dir, 'varnox');
}

// The WebKit and JavaScriptCore libraries, copied for this run alone. The
// page cache of a file is shared by every process that maps it, so with the
// system's copies the kernel's PSS of our processes moves whenever another
// program mapping WebKit starts or ends. A copy is a file of its own that
// nothing else maps. The dynamic loader finds the copies through
// LD_LIBRARY_PATH, which the app hands on to the web and network processes;
// those executables are found by a path built into WebKit, and stay the
// system's (14 KiB each: the code is in the library).
const webkitLibraries = ['libwebkit2gtk-4.1.so.0', 'libjavascriptcoregtk-4.1.so.0'];
const systemLibraryDir = '/usr/lib/x86_64-linux-gnu';
function privateWebKitCopies(desktop) {
  const dir = path.join(desktop.dir, 'webkit-libs');
  fs.mkdirSync(dir, { recursive: true });
  for (const name of webkitLibraries) fs.copyFileSync(fs.realpathSync(path.join(systemLibraryDir, name)), path.join(dir, name));
  desktop.extraEnv.LD_LIBRARY_PATH = dir;
  return dir;
}

// Every process that maps WebKit must map the copies and not the system's
// files, or the kernel's PSS would still be shared with other programs.
function checkPrivateCopies(appPid, dir) {
  const systemFiles = webkitLibraries.map((name) => fs.realpathSync(path.join(systemLibraryDir, name)));
  const seen = [];
  for (const pid of tree(appPid)) {
    let maps;
    try {
      maps = fs.readFileSync(`/proc/${pid}/maps`, 'utf8');
    } catch {
      continue;
    }
    const files = new Set(maps.split('\n').map((line) => line.split(/\s+/)[5]).filter((file) => file?.startsWith('/')));
    // /lib is /usr/lib on a merged-/usr system: the same file by another name.
    const real = (file) => {
      try {
        return fs.realpathSync(file);
      } catch {
        return file;
      }
    };
    if ([...files].some((file) => systemFiles.includes(real(file)))) {
      throw new Error(`${comm(pid)}[${pid}] maps the system's WebKit libraries, not the private copies`);
    }
    if (webkitLibraries.every((name) => files.has(path.join(dir, name)))) seen.push(`${comm(pid)}[${pid}]`);
  }
  for (const name of ['varnox', 'WebKitWebProces', 'WebKitNetworkPr']) {
    if (!seen.some((entry) => entry.startsWith(`${name}[`))) throw new Error(`no ${name} process maps the private WebKit copies`);
  }
  return seen;
}

// The control API's secret the pages use. A page keeps the secret it read in
// memory, so the core must get the stored one: a secret written from here
// would leave every stream refused (HTTP 401) and the run without its load.
async function controlSecret(session) {
  const stored = (await session.invoke('plugin:store|get', { path: 'settings.json', key: 'clash_api_secret_key' })).ok;
  if (stored?.exists && typeof stored.value === 'string' && stored.value !== '') return stored.value;
  const secret = 'long-run-secret';
  await session.invoke('plugin:store|set', { path: 'settings.json', key: 'clash_api_secret_key', value: secret });
  await session.invoke('plugin:store|save', { path: 'settings.json' });
  // Any page that read the key meanwhile drops what it kept.
  await session.invoke('plugin:event|emit', { event: 'varnox:secret-changed', payload: null });
  return secret;
}

async function connect(session, proxyPort) {
  const secret = await controlSecret(session);
  const { config_dir: configDir } = (await session.invoke('get_app_paths')).ok;
  fs.mkdirSync(configDir, { recursive: true });
  const configFile = path.join(configDir, 'config.json');
  const lines = Array.from({ length: LINES_PER_SECOND }, (_, i) =>
    `outbound/direct[direct]: outbound connection to 127.0.0.1:${20000 + i} (long run line ${i})`);
  fs.writeFileSync(configFile, JSON.stringify({
    log: { level: 'info' },
    inbounds: [{ type: 'mixed', tag: 'mixed-in', listen: '127.0.0.1', listen_port: proxyPort }],
    outbounds: [{ type: 'direct', tag: 'direct' }],
    experimental: { clash_api: { external_controller: '127.0.0.1:9191', secret } },
    // Five lines every 100 ms, without end: 50 a second.
    __test: { log_push_lines: lines, log_push_batch: 5, log_push_interval_ms: 100, log_push_repeat: 0 },
  }));
  const started = await session.invoke('start', { path: configFile, mode: 'ManualProxy' });
  if (started.err) throw new Error(`the core did not start: ${started.err}`);
  await session.browser.waitUntil(async () => (await session.invoke('get_engine_state')).ok?.kind === 'running', {
    timeout: 30000, timeoutMsg: 'the engine is not running',
  });
}

const dock = (id) => `nav.varnox-dock button[data-screen-id="${id}"]`;

async function openLogWindow(browser) {
  await click(browser, dock('settings'));
  await click(browser, '[data-row="about"]');
  await click(browser, '[data-action="developer-options"]');
  await click(browser, '[data-row="log-window"]');
  const main = await browser.getWindowHandle();
  await browser.waitUntil(async () => (await browser.getWindowHandles()).length > 1, { timeoutMsg: 'no log window' });
  const logWindow = (await browser.getWindowHandles()).find((handle) => handle !== main);
  // The run measures nothing unless the lines reach the list.
  await browser.switchToWindow(logWindow);
  await browser.waitUntil(async () => (await logCount(browser)) > LINES_PER_SECOND, {
    timeout: 30000, timeoutMsg: 'no log lines reach the log window',
  });
  await browser.switchToWindow(main);
  return logWindow;
}

// The number of entries in the log window's list (the current window must be the log window).
const logCount = (browser) => browser.execute(() => Number(document.querySelector('[data-log-list]')?.dataset.count ?? 0));

const mib = (kib) => (kib / 1024).toFixed(1);

const desktop = await Desktop.start();
let session;
let blobServer;
let traffic;
let exitCode = 0;
try {
  const proxyPort = await freePort();
  blobServer = await startBlobServer();
  const target = `http://127.0.0.1:${blobServer.address().port}/blob`;
  const libraryCopies = privateWebKitCopies(desktop);
  session = await AppSession.start(desktop, { app: installBesideCore(desktop), outputLog: path.join(desktop.dir, 'app-output.log') });
  const { browser } = session;
  await shown(browser, '[data-interface="live"] [data-screen="home"]', { timeout: 60000 });
  await connect(session, proxyPort);
  const logWindow = withLogWindow ? await openLogWindow(browser) : null;
  // The home screen's polling and traffic stream are what a user leaves running.
  await click(browser, dock(screen));
  const appPid = tree(session.driver.pid).find((pid) => comm(pid) === 'varnox');
  if (!appPid) throw new Error('the app process was not found under the driver');
  console.log(`# private WebKit copies (${libraryCopies}) mapped by ${checkPrivateCopies(appPid, libraryCopies).join(', ')}`);

  let carried = 0;
  let failures = 0;
  let running = true;
  traffic = (async () => {
    while (running) {
      const bytes = await fetchThroughProxy(proxyPort, target);
      if (bytes === TRAFFIC_BYTES) carried += bytes;
      else failures++;
      await sleep(1000);
    }
  })();

  console.log(`# long run: ${minutes} min connected (ManualProxy, stand-in core), log window ${withLogWindow ? 'open' : 'closed'}, ` +
    `main window on ${screen}, ${LINES_PER_SECOND} log lines/s, ${TRAFFIC_BYTES / 1024} KiB/s through the proxy; app pid ${appPid}`);
  // CPU is the mean over the minute before each mark, in % of one core.
  // "tree PSS" counts sharing among the tree's own processes only (see
  // treePssKiB); "kernel PSS" is the kernel's, shared with the whole machine.
  console.log('| minute | tree PSS (MiB) | varnox / WebKitWebProcess / WebKitNetworkProcess / sing-box, tree PSS (MiB) | kernel PSS (MiB) | private dirty (MiB) | app CPU % | tree CPU % |');
  console.log('|---|---|---|---|---|---|---|');
  const begun = Date.now();
  const rows = [];
  // Per process (not per name), so the web process of each window shows on its own.
  // With each process's CPU over the minute, in % of one core.
  let lastMinute = snapshot(appPid, { memory: false });
  const everyMinute = setInterval(() => {
    const now = snapshot(appPid);
    const seconds = (now.at - lastMinute.at) / 1000;
    const cpuOf = (p) => {
      const earlier = lastMinute.processes.find((q) => q.pid === p.pid);
      return (((p.ticks - (earlier?.ticks ?? 0)) / ticksPerSecond / seconds) * 100).toFixed(1);
    };
    const parts = now.processes.map((p) => `${p.name}[${p.pid}] ${mib(p.treePss)}/${mib(p.pss)}/${mib(p.own)} ${cpuOf(p)} %`).join(', ');
    console.error(`# minute ${((Date.now() - begun) / 60000).toFixed(0)}: tree PSS/kernel PSS/private dirty MiB, CPU: ` +
      `tree ${mib(now.treePss)}/${mib(now.pss)}/${mib(now.own)} ${cpu(lastMinute, now, 'ticks').toFixed(1)} %; ${parts}`);
    lastMinute = now;
  }, 60000);
  for (const mark of marks) {
    const due = begun + mark * 60000;
    const windowStart = Math.max(begun, due - 60000);
    await sleep(Math.max(0, windowStart - Date.now()));
    const before = snapshot(appPid, { memory: false });
    await sleep(Math.max(0, due - Date.now()));
    const after = snapshot(appPid);
    const parts = ['varnox', 'WebKitWebProces', 'WebKitNetworkPr', 'sing-box'].map((n) => mib(after.byName[n] ?? 0)).join(' / ');
    rows.push({ mark, treePss: after.treePss, pss: after.pss, own: after.own });
    console.log(`| ${mark} | ${mib(after.treePss)} | ${parts} | ${mib(after.pss)} | ${mib(after.own)} | ` +
      `${cpu(before, after, 'appTicks').toFixed(1)} | ${cpu(before, after, 'ticks').toFixed(1)} |`);
  }
  clearInterval(everyMinute);
  running = false;
  await traffic;
  console.log(`# traffic: ${(carried / 1024 / 1024).toFixed(0)} MiB carried, ${failures} failed fetches`);
  if (logWindow) {
    const main = await browser.getWindowHandle();
    await browser.switchToWindow(logWindow);
    const entries = await logCount(browser);
    await browser.switchToWindow(main);
    console.log(`# log window: ${entries} entries in its list at the end`);
  }
  const ten = rows.find((r) => r.mark === 10);
  const last = rows.at(-1);
  const growth = (from, to, key) => `${(((to[key] - from[key]) / from[key]) * 100).toFixed(1)} %`;
  const growths = (from, to) => `tree PSS ${growth(from, to, 'treePss')}, kernel PSS ${growth(from, to, 'pss')}, private dirty ${growth(from, to, 'own')}`;
  if (ten && last !== ten) console.log(`# growth after minute 10: ${growths(ten, last)}`);
  const first = rows[0];
  if (last !== first) console.log(`# growth from minute ${first.mark} to ${last.mark}: ${growths(first, last)}`);

  // Idle: the log window closed, the main window hidden, still connected.
  const labels = (await session.invoke('plugin:window|get_all_windows')).ok ?? [];
  for (const label of labels) if (label !== 'main') await session.invoke('plugin:window|close', { label });
  await session.invoke('plugin:window|hide', { label: 'main' });
  await sleep(5000);  // let the page notice it is hidden
  const before = snapshot(appPid, { memory: false });
  await sleep(idleSeconds * 1000);
  const after = snapshot(appPid, { memory: false });
  console.log(`# idle (windows hidden, log window closed, connected) over ${idleSeconds} s: app CPU ${cpu(before, after, 'appTicks').toFixed(2)} %, ` +
    `tree CPU ${cpu(before, after, 'ticks').toFixed(2)} % of one core`);
  const seconds = (after.at - before.at) / 1000;
  // By process, so a web process left by the closed log window shows on its own.
  const perProcess = after.processes
    .map((p) => `${p.name}[${p.pid}] ${(((p.ticks - (before.processes.find((q) => q.pid === p.pid)?.ticks ?? 0)) / ticksPerSecond / seconds) * 100).toFixed(2)} %`)
    .join(', ');
  console.log(`# idle CPU by process: ${perProcess}`);
} catch (error) {
  console.error(`long run failed: ${error?.stack ?? error}`);
  exitCode = 1;
} finally {
  await session?.stop().catch(() => {});
  blobServer?.close();
  await desktop.stop().catch(() => {});
}
process.exit(exitCode);
