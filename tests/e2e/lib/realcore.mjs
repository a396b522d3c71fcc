// The real sing-box core in tests: the path that scripts/test hands over
// (VARNOX_REAL_CORE), shadowsocks node servers run by a second real core on
// loopback, the remote rule sets that the templates name (compiled by the
// real core from small sources and served on loopback), a loopback HTTP
// origin, and a DNS server for the direct DNS.
//
// Every server here listens on loopback only; names under ORIGIN_SUFFIX are
// the test's own: the node servers and the DNS server answer them with
// 127.0.0.1.
import { execFileSync, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { freePort, listening, until } from './desktop.mjs';
import { addEndpoints, Provider, seedProfile, useProviderForChecks } from './provider.mjs';

export const ORIGIN_SUFFIX = 'varnox.test';
// The names under ORIGIN_SUFFIX that the node servers resolve.
export const ORIGIN_NAMES = ['origin', 'direct', 'probe', 'rules'];
export const SKIP = 77;

// The real core, or the run ends here: skipped (exit 77) with one clear
// line, or failed where the real core is required (CI).
export function realCoreOrSkip() {
  const core = process.env.VARNOX_REAL_CORE;
  if (core && fs.existsSync(core)) return core;
  if (process.env.VARNOX_REQUIRE_REAL_CORE === '1') {
    console.log('not ok - the real sing-box core is required (VARNOX_REQUIRE_REAL_CORE=1) but VARNOX_REAL_CORE names none');
    process.exit(1);
  }
  console.log('real sing-box core not built (scripts/setup builds it); skipped');
  process.exit(SKIP);
}

// A real core run on a config file; its output (the log) goes to a file.
// `prefix` runs it through another command (["ip", "netns", "exec", name]
// for a namespace); `host` is where its ports are checked.
export class CoreProcess {
  static async start(core, dir, name, config, { waitPorts = [], prefix = [], host = '127.0.0.1' } = {}) {
    const proc = new CoreProcess();
    fs.mkdirSync(dir, { recursive: true });
    proc.configFile = path.join(dir, `${name}.json`);
    proc.logFile = path.join(dir, `${name}.log`);
    fs.writeFileSync(proc.configFile, JSON.stringify(config, null, 2));
    const out = fs.openSync(proc.logFile, 'w');
    const command = [...prefix, core, 'run', '-c', proc.configFile, '-D', dir, '--disable-color'];
    proc.child = spawn(command[0], command.slice(1), { stdio: ['ignore', out, out] });
    fs.closeSync(out);
    proc.child.on('error', () => {});
    try {
      for (const port of waitPorts)
        await until(async () => {
          if (proc.child.exitCode !== null) throw new Error(`the ${name} core ended: ${proc.log()}`);
          return listening(port, host);
        }, `the ${name} core listening on ${host}:${port}`);
    } catch (error) {
      // Nobody else holds it to stop it.
      await proc.stop();
      throw error;
    }
    return proc;
  }

  log() {
    return fs.existsSync(this.logFile) ? fs.readFileSync(this.logFile, 'utf8') : '';
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await ended;
    clearTimeout(timer);
  }
}

// Shadowsocks servers on loopback, one inbound per node, all in one real
// core. Each node's log lines name its inbound ("inbound/shadowsocks[node-0]"),
// so a test sees which server carried a connection.
export class NodeServers {
  static METHOD = 'aes-128-gcm';
  static PASSWORD = 'varnox-test-password';

  // `listen` and `ports` place them elsewhere than on free loopback ports
  // (with `prefix`, in another namespace: see CoreProcess).
  static async start(core, dir, count = 2, { names = ORIGIN_NAMES, listen = '127.0.0.1', ports = null, prefix = [] } = {}) {
    const servers = new NodeServers();
    servers.listen = listen;
    servers.ports = ports ?? [];
    for (let i = servers.ports.length; i < count; i++) servers.ports.push(await freePort());
    const config = {
      log: { level: 'debug', timestamp: false },
      dns: {
        servers: [{ tag: 'hosts', type: 'hosts', predefined: Object.fromEntries(names.map((name) => [`${name}.${ORIGIN_SUFFIX}`, '127.0.0.1'])) }],
      },
      inbounds: servers.ports.map((port, i) => ({
        tag: `node-${i}`,
        type: 'shadowsocks',
        listen,
        listen_port: port,
        method: NodeServers.METHOD,
        password: NodeServers.PASSWORD,
      })),
      outbounds: [{ tag: 'direct', type: 'direct' }],
      route: { final: 'direct', default_domain_resolver: 'hosts' },
    };
    servers.core = await CoreProcess.start(core, dir, 'node-servers', config, { waitPorts: servers.ports, prefix, host: listen });
    return servers;
  }

  // The subscription's outbounds: node i named names[i].
  outbounds(names) {
    return names.map((tag, i) => ({
      tag,
      type: 'shadowsocks',
      server: this.listen,
      server_port: this.ports[i],
      method: NodeServers.METHOD,
      password: NodeServers.PASSWORD,
    }));
  }

  // The hosts that node i was asked to connect to ("host:port"), in order.
  targets(i) {
    const mark = `inbound/shadowsocks[node-${i}]: inbound connection to `;
    return this.core
      .log()
      .split('\n')
      .filter((line) => line.includes(mark))
      .map((line) => line.slice(line.indexOf(mark) + mark.length).trim());
  }

  // Every target any node was asked for.
  allTargets() {
    return this.ports.flatMap((_, i) => this.targets(i));
  }

  stop() {
    return this.core.stop();
  }
}

// A loopback HTTP origin, also on HTTPS with a certificate made for the run
// (for 127.0.0.1 and the test's names): "/generate_204" answers 204; every
// other path answers 200 with the Host it was asked for. Records each
// request's scheme, Host and path.
export class Origin {
  // `host`, `port`: where it listens; `tls`: whether it also serves HTTPS.
  static async start(dir, { host = '127.0.0.1', port = 0, tls = true } = {}) {
    const origin = new Origin();
    origin.hits = [];
    const handler = (scheme) => (req, res) => {
      origin.hits.push({ scheme, host: req.headers.host ?? '', path: req.url });
      if (req.url.startsWith('/generate_204')) {
        res.writeHead(204);
        return res.end();
      }
      // "/stream?seconds=N": 64 KiB every 50 ms for N seconds, for figures
      // that sample a transfer once a second.
      if (req.url.startsWith('/stream')) {
        const seconds = Number(new URL(req.url, 'http://x').searchParams.get('seconds') ?? 3);
        const chunk = Buffer.alloc(64 * 1024, 'x');
        res.writeHead(200, { 'content-type': 'application/octet-stream' });
        const ends = Date.now() + seconds * 1000;
        const timer = setInterval(() => {
          if (Date.now() >= ends || res.destroyed) {
            clearInterval(timer);
            return res.end();
          }
          res.write(chunk);
        }, 50);
        return undefined;
      }
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end(`origin says hello to ${req.headers.host}\n`);
    };
    origin.server = http.createServer(handler('http'));
    await new Promise((resolve) => origin.server.listen(port, host, resolve));
    origin.port = origin.server.address().port;
    if (!tls) return origin;
    fs.mkdirSync(dir, { recursive: true });
    const key = path.join(dir, 'origin-key.pem');
    origin.caFile = path.join(dir, 'origin-cert.pem');
    execFileSync('openssl', [
      'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
      '-keyout', key, '-out', origin.caFile, '-subj', '/CN=127.0.0.1',
      '-addext', `subjectAltName=IP:127.0.0.1,DNS:*.${ORIGIN_SUFFIX}`,
      '-addext', 'basicConstraints=critical,CA:TRUE',
    ], { stdio: 'ignore' });
    origin.tls = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(origin.caFile) }, handler('https'));
    await new Promise((resolve) => origin.tls.listen(0, host, resolve));
    origin.tlsPort = origin.tls.address().port;
    return origin;
  }

  // A certificate bundle of the system's authorities and the origin's, for
  // SSL_CERT_FILE: the core checks its delay tests against the system's
  // authorities alone, and takes only an https address for them.
  trustBundle(dir) {
    const bundle = path.join(dir, 'trust-bundle.pem');
    const system = '/etc/ssl/certs/ca-certificates.crt';
    fs.writeFileSync(bundle, Buffer.concat([fs.existsSync(system) ? fs.readFileSync(system) : Buffer.alloc(0), fs.readFileSync(this.caFile)]));
    return bundle;
  }

  // The HTTPS "generate_204" page on 127.0.0.1.
  generate204() {
    return `https://127.0.0.1:${this.tlsPort}/generate_204`;
  }

  // The origin's address under a test name (the node servers and the DNS
  // server resolve it to 127.0.0.1).
  url(name, pathname = '/') {
    return `http://${name}.${ORIGIN_SUFFIX}:${this.port}${pathname}`;
  }

  hitsFor(name) {
    return this.hits.filter((hit) => hit.host.startsWith(`${name}.${ORIGIN_SUFFIX}`));
  }

  // An HTTP origin in another process (`prefix` places it, as for
  // CoreProcess: in another namespace) on host:port; its hits are read back
  // from the child's output.
  static async spawn(prefix, host, port) {
    const origin = new Origin();
    origin.hits = [];
    origin.port = port;
    const command = [...prefix, process.execPath, fileURLToPath(import.meta.url), 'origin', host, String(port)];
    origin.child = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
    let buffer = '';
    origin.child.stdout.setEncoding('utf8');
    origin.child.stdout.on('data', (chunk) => {
      buffer += chunk;
      for (let newline; (newline = buffer.indexOf('\n')) >= 0; buffer = buffer.slice(newline + 1)) origin.hits.push(JSON.parse(buffer.slice(0, newline)));
    });
    try {
      await until(async () => {
        if (origin.child.exitCode !== null) throw new Error('the origin ended');
        return listening(port, host);
      }, `the origin on ${host}:${port}`);
    } catch (error) {
      // Nobody else holds it to stop it, and it shares the caller's error output.
      origin.child.kill('SIGKILL');
      throw error;
    }
    return origin;
  }

  stop() {
    if (this.child) {
      this.child.kill('SIGTERM');
      return Promise.resolve();
    }
    return Promise.all(
      [this.server, this.tls].filter(Boolean).map(
        (server) =>
          new Promise((resolve) => {
            server.closeAllConnections?.();
            server.close(() => resolve());
          }),
      ),
    );
  }
}

// The templates' remote rule sets, served over HTTP on loopback at the paths
// the templates name below their base address: a ".srs" path gets a binary
// set that the real core compiled, a ".json" path the source. Sets are chosen
// by the path's file name (`sets` maps a name fragment to its rules); any
// other path gets a set that matches only a name that never resolves, so
// that every rule set the templates name loads.
export class RuleSetServer {
  static async start(core, dir, sets = {}, { host = '127.0.0.1' } = {}) {
    const server = new RuleSetServer();
    server.hits = [];
    server.dir = path.join(dir, 'rule-sets');
    fs.mkdirSync(server.dir, { recursive: true });
    server.compiled = new Map();
    const entries = [...Object.entries(sets), ['', [{ domain: ['never.invalid'] }]]];
    for (const [fragment, rules] of entries) {
      const name = fragment === '' ? 'default' : fragment.replace(/[^A-Za-z0-9-]/g, '_');
      const source = path.join(server.dir, `${name}.json`);
      const binary = path.join(server.dir, `${name}.srs`);
      fs.writeFileSync(source, JSON.stringify({ version: 3, rules }));
      execFileSync(core, ['rule-set', 'compile', '--output', binary, source], { stdio: 'pipe' });
      server.compiled.set(fragment, { source: fs.readFileSync(source), binary: fs.readFileSync(binary) });
    }
    server.server = http.createServer((req, res) => {
      server.hits.push(req.url);
      const file = decodeURIComponent(new URL(req.url, 'http://x').pathname.split('/').pop() ?? '');
      const format = file.endsWith('.srs') ? 'binary' : file.endsWith('.json') ? 'source' : null;
      if (!format) {
        res.writeHead(404);
        return res.end();
      }
      const set = entries.find(([fragment]) => file.includes(fragment))[0];
      const body = server.compiled.get(set)[format];
      res.writeHead(200, { 'content-type': format === 'binary' ? 'application/octet-stream' : 'application/json', 'content-length': body.length });
      res.end(body);
    });
    await new Promise((resolve) => server.server.listen(0, host, resolve));
    server.base = `http://${host}:${server.server.address().port}`;
    return server;
  }

  stop() {
    return new Promise((resolve) => {
      this.server.closeAllConnections?.();
      this.server.close(() => resolve());
    });
  }
}

// A DNS server on UDP answering A queries for names under ORIGIN_SUFFIX with
// 127.0.0.1 and every other name with NXDOMAIN: the resolver that the app
// probes (the "dns_servers" address key) and writes into the configuration as
// the direct DNS server. Port 53 needs a namespace of the test's own.
export class TestDns {
  static async start(address, port = 53) {
    const dns = new TestDns();
    dns.queries = [];
    dns.socket = dgram.createSocket('udp4');
    dns.socket.on('message', (query, peer) => {
      const answer = TestDns.answer(query, (name) => dns.queries.push(name));
      if (answer) dns.socket.send(answer, peer.port, peer.address);
    });
    await new Promise((resolve, reject) => {
      dns.socket.once('error', reject);
      dns.socket.bind(port, address, resolve);
    });
    return dns;
  }

  // The reply to one query message; null for what is not one question.
  static answer(query, seen) {
    if (query.length < 12 || query.readUInt16BE(4) !== 1) return null;
    const labels = [];
    let at = 12;
    while (at < query.length && query[at] !== 0) {
      const length = query[at];
      labels.push(query.subarray(at + 1, at + 1 + length).toString('latin1'));
      at += length + 1;
    }
    const questionEnd = at + 5;
    if (questionEnd > query.length) return null;
    const type = query.readUInt16BE(at + 1);
    const name = labels.join('.').toLowerCase();
    seen(name);
    const ours = name === ORIGIN_SUFFIX || name.endsWith(`.${ORIGIN_SUFFIX}`);
    const header = Buffer.from(query.subarray(0, 12));
    header.writeUInt16BE(0x8180 | (ours ? 0 : 3), 2); // a response, recursion available; NXDOMAIN for others
    header.writeUInt16BE(ours && type === 1 ? 1 : 0, 6);
    header.writeUInt32BE(0, 8);
    const parts = [header, query.subarray(12, questionEnd)];
    if (ours && type === 1) parts.push(Buffer.from([0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1]));
    return Buffer.concat(parts);
  }

  stop() {
    return new Promise((resolve) => this.socket.close(() => resolve()));
  }
}

// The main road's world with the real core: node servers for `names` run by
// a second real core, an HTTP origin, the templates' rule sets compiled by
// the core and served on loopback (the names of the test's own domain are
// all "not in China": rules mode sends them to the proxy without resolving
// them first), the resolver the app probes and then writes into the
// templates' direct DNS server, and a provider whose subscription holds the
// nodes. The run's endpoints point at them, and the profile is seeded to
// connect in manual mode on a free port. stop() ends them all, also when a
// later one failed to start. The nodes at the indexes in `dead` point at a
// free port that no server listens on: a provider's node whose server is down.
export async function startMainRoad(core, desktop, names, { dead = [] } = {}) {
  const started = [];
  const stop = async () => {
    while (started.length) await started.pop().stop().catch(() => {});
  };
  const start = async (server) => {
    started.push(await server);
    return started.at(-1);
  };
  try {
    const nodes = await start(NodeServers.start(core, path.join(desktop.dir, 'node-servers'), names.length));
    const origin = await start(Origin.start(desktop.dir));
    const ruleSets = await start(RuleSetServer.start(core, desktop.dir, { 'geolocation-!cn': [{ domain_suffix: [ORIGIN_SUFFIX] }] }));
    const dns = await start(TestDns.start('127.0.0.1'));
    const outbounds = nodes.outbounds(names);
    for (const i of dead) outbounds[i].server_port = await freePort();
    const provider = await start(Provider.start(desktop.dir, { nodes: names, outbounds }));
    useProviderForChecks(desktop, provider);
    addEndpoints(desktop, {
      ruleset_base_url: ruleSets.base,
      dns_servers: ['127.0.0.1'],
      dns_probe_name: `probe.${ORIGIN_SUFFIX}`,
      delay_test_url: origin.generate204(),
      urltest_url: origin.generate204(),
    });
    desktop.extraEnv.SSL_CERT_FILE = origin.trustBundle(desktop.dir);
    const port = await freePort();
    seedProfile(desktop, { settings: { proxy_mode_key: 'manual', proxy_port_key: port } });
    return { nodes, origin, ruleSets, dns, provider, port, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

// One request through an HTTP proxy (the mixed inbound) with curl, as a user's
// program would send it; answers {code, body}.
export function curlThrough(proxyPort, url, { timeoutS = 10 } = {}) {
  return new Promise((resolve) => {
    const child = spawn('curl', ['-sS', '--max-time', String(timeoutS), '-x', `http://127.0.0.1:${proxyPort}`, '-o', '-', '-w', '\n%{http_code}', url], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.stderr.on('data', (chunk) => (err += chunk));
    child.on('exit', () => {
      const newline = out.lastIndexOf('\n');
      resolve({ code: Number(out.slice(newline + 1)) || 0, body: out.slice(0, newline), error: err.trim() });
    });
  });
}

// Run as a program: `node realcore.mjs origin <host> <port>` serves an
// Origin there, writing each request as a line of JSON.
if (process.argv[1] === fileURLToPath(import.meta.url) && process.argv[2] === 'origin') {
  const origin = await Origin.start(null, { host: process.argv[3], port: Number(process.argv[4]), tls: false });
  const record = origin.hits.push.bind(origin.hits);
  origin.hits.push = (hit) => {
    process.stdout.write(`${JSON.stringify(hit)}\n`);
    return record(hit);
  };
  process.on('SIGTERM', () => process.exit(0));
}
