// An update feed on loopback: a key pair made with the minisign tool for the
// run, a .deb built with dpkg-deb holding the new version's executable, its
// signature made by minisign, and a server answering the manifest at /latest
// and the package at /package. The package is held back until the journey
// releases it, then sent in pieces, so that a user can watch it download.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

export class UpdateFeed {
  // newExecutable: the text of the new version's executable (a script).
  static async start(dir, { version, newExecutable }) {
    const feed = new UpdateFeed();
    feed.version = version;
    feed.requests = [];
    const work = path.join(dir, 'update-feed');
    fs.mkdirSync(work, { recursive: true });

    const publicKey = path.join(work, 'key.pub');
    const secretKey = path.join(work, 'key.sec');
    execFileSync('minisign', ['-G', '-W', '-f', '-p', publicKey, '-s', secretKey], { stdio: 'ignore' });

    // The package: the executable where the package installs it, and enough
    // bulk for a download that takes several pieces.
    const root = path.join(work, 'root');
    fs.mkdirSync(path.join(root, 'DEBIAN'), { recursive: true });
    fs.mkdirSync(path.join(root, 'usr/lib/Varnox'), { recursive: true });
    fs.writeFileSync(
      path.join(root, 'DEBIAN/control'),
      `Package: varnox\nVersion: ${version}\nArchitecture: amd64\nMaintainer: Journeys <journeys@localhost>\nDescription: the next version\n`,
    );
    fs.writeFileSync(path.join(root, 'usr/lib/Varnox/varnox'), newExecutable, { mode: 0o755 });
    fs.writeFileSync(path.join(root, 'usr/lib/Varnox/payload.bin'), Buffer.alloc(768 * 1024, 'journey'));
    const deb = path.join(work, `varnox_${version}_amd64.deb`);
    execFileSync('dpkg-deb', ['--root-owner-group', '-Zgzip', '-z1', '--build', root, deb], { stdio: 'ignore' });
    execFileSync('minisign', ['-S', '-s', secretKey, '-m', deb, '-t', `timestamp:${Math.floor(Date.now() / 1000)}\tfile:${path.basename(deb)}`], {
      stdio: 'ignore',
    });
    feed.package = fs.readFileSync(deb);
    feed.signature = fs.readFileSync(`${deb}.minisig`).toString('base64');
    feed.publicKey = fs.readFileSync(publicKey).toString('base64');

    feed.released = new Promise((resolve) => (feed.release = resolve));
    feed.server = http.createServer((req, res) => void feed.#serve(req, res));
    await new Promise((resolve) => feed.server.listen(0, '127.0.0.1', resolve));
    feed.base = `http://127.0.0.1:${feed.server.address().port}`;
    return feed;
  }

  async #serve(req, res) {
    this.requests.push({ url: req.url, headers: req.headers });
    if (req.url === '/latest') {
      res.writeHead(200, { 'content-type': 'application/json' });
      return res.end(
        JSON.stringify({
          version: this.version,
          notes: 'A journey through the updater',
          pub_date: new Date().toISOString(),
          platforms: { 'linux-x86_64': { url: `${this.base}/package`, signature: this.signature } },
        }),
      );
    }
    if (req.url === '/package') {
      res.writeHead(200, { 'content-type': 'application/vnd.debian.binary-package', 'content-length': this.package.length });
      // Held until released (at most a minute), then sent in ten pieces.
      await Promise.race([this.released, new Promise((resolve) => setTimeout(resolve, 60000))]);
      const piece = Math.ceil(this.package.length / 10);
      for (let at = 0; at < this.package.length; at += piece) {
        res.write(this.package.subarray(at, at + piece));
        await new Promise((resolve) => setTimeout(resolve, 120));
      }
      return res.end();
    }
    res.writeHead(404);
    res.end();
  }

  endpoints() {
    return { updater_endpoints: [`${this.base}/latest`], updater_pubkey: this.publicKey };
  }

  stop() {
    this.release();
    this.server.closeAllConnections?.();
    return new Promise((resolve) => this.server.close(() => resolve()));
  }
}
