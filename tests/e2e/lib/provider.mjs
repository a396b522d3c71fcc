// A subscription provider on loopback for journeys: HTTPS with a certificate
// made for the run (the app trusts it through the "extra_ca_file" address
// key), answering the configuration with the userinfo, website and file-name
// headers, a favicon, the "/generate_204" page that the reachability and
// delay checks ask for, and a captive-portal check page answering 200. Also the profile files a journey starts from.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

export const GIB = 1024 ** 3;
export const DAY_MS = 86_400_000;

// A 1x1 PNG: the provider's icon.
const FAVICON = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
  'base64',
);

export function nodeConfiguration(names) {
  return {
    outbounds: names.map((name, i) => ({ tag: name, type: 'shadowsocks', server: '127.0.0.1', server_port: 20000 + i, method: 'aes-128-gcm', password: 'x' })),
  };
}

function certificate(dir) {
  const key = path.join(dir, 'provider-key.pem');
  const cert = path.join(dir, 'provider-cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2',
    '-keyout', key, '-out', cert, '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1',
    '-addext', 'basicConstraints=critical,CA:TRUE',
  ], { stdio: 'ignore' });
  return { key, cert };
}

export class Provider {
  // nodes: the configuration's node names; usage: {used, total, expireMs};
  // outbounds: the configuration's nodes themselves (servers that answer).
  static async start(dir, { nodes = ['node-a', 'node-b'], usage, outbounds } = {}) {
    const provider = new Provider();
    provider.outbounds = outbounds;
    provider.hits = [];
    provider.userAgents = [];
    provider.nodes = nodes;
    provider.usage = usage ?? { upload: 1024 ** 2, download: 2 * 1024 ** 2, total: 10 * GIB, expireMs: Date.now() + 30.5 * DAY_MS };
    const { key, cert } = certificate(dir);
    provider.caFile = cert;
    const handler = (req, res) => provider.#serve(req, res);
    provider.server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, handler);
    provider.plain = http.createServer(handler);
    await Promise.all([provider.server, provider.plain].map((s) => new Promise((resolve) => s.listen(0, '127.0.0.1', resolve))));
    provider.base = `https://127.0.0.1:${provider.server.address().port}`;
    provider.plainBase = `http://127.0.0.1:${provider.plain.address().port}`;
    return provider;
  }

  #serve(req, res) {
    this.hits.push(`${req.method} ${req.url}`);
    const url = new URL(req.url, 'http://x');
    if (url.pathname === '/sub') this.userAgents.push(req.headers['user-agent'] ?? '');
    if (url.pathname === '/generate_204') {
      res.writeHead(204);
      return res.end();
    }
    // A network without a captive portal answers the check page with 200.
    if (url.pathname === '/connecttest.txt') {
      res.writeHead(200, { 'content-type': 'text/plain' });
      return res.end('Connect Test OK');
    }
    if (url.pathname === '/favicon.ico') {
      res.writeHead(200, { 'content-type': 'image/png', 'content-length': FAVICON.length });
      return res.end(FAVICON);
    }
    if (url.pathname === '/sub') {
      const u = this.usage;
      // A journey may set `subscriptionBody` to serve a text of its own.
      const body = this.subscriptionBody ?? JSON.stringify(this.outbounds ? { outbounds: this.outbounds } : nodeConfiguration(this.nodes));
      res.writeHead(200, {
        'content-type': 'application/json',
        'subscription-userinfo': `upload=${u.upload}; download=${u.download}; total=${u.total}; expire=${Math.floor(u.expireMs / 1000)}`,
        'official-website': this.base,
        'content-disposition': 'attachment; filename="Loopback%20Provider.json"',
      });
      return res.end(body);
    }
    res.writeHead(404);
    res.end();
  }

  subscriptionUrl() {
    return `${this.base}/sub`;
  }

  fetches() {
    return this.hits.filter((hit) => hit.startsWith('GET /sub')).length;
  }

  async stop() {
    await Promise.all([this.server, this.plain].map((s) => new Promise((resolve) => s.close(() => resolve()))));
  }
}

// The application's data directory in a journey's profile.
export function appDataDir(desktop) {
  return path.join(desktop.home, '.local/share/cloud.quorlet.varnox');
}

// Writes the run's extra outside addresses into the endpoints file.
export function addEndpoints(desktop, extra) {
  const table = JSON.parse(fs.readFileSync(desktop.endpointsFile, 'utf8'));
  fs.writeFileSync(desktop.endpointsFile, JSON.stringify({ ...table, ...extra }, null, 2));
}

// Points the app's checks at the provider: its CA is trusted, the delay
// tests ask its HTTPS server (the core takes no plain-HTTP address for
// them), and the reachability and captive-portal checks its plain server.
export function useProviderForChecks(desktop, provider) {
  addEndpoints(desktop, {
    extra_ca_file: provider.caFile,
    delay_test_url: `${provider.base}/generate_204`,
    reachability_check_url: `${provider.plainBase}/generate_204`,
    captive_check_url: `${provider.plainBase}/connecttest.txt`,
  });
}

// Settings the app starts with, and the allowlist cache holding `hosts`.
export function seedProfile(desktop, { settings = {}, allowHosts = [] } = {}) {
  const dir = appDataDir(desktop);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'settings.json'), JSON.stringify(settings));
  const hashes = allowHosts.map((host) => crypto.createHash('sha256').update(host).digest('hex'));
  fs.writeFileSync(path.join(dir, 'whitelist_cache.json'), JSON.stringify({ hashes, updated_at: Math.floor(Date.now() / 1000) }));
}
