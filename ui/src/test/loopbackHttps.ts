// A real HTTPS server on 127.0.0.1 with a throw-away CA, and the page's
// "plugin:http|…" commands answered by real requests to it (redirects
// followed as the backend's client does, trusting that CA only).
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import https from "node:https";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { FakeBridge } from "./fakeBridge";
import { fetchHandler } from "./fakeHttpBatch";

export type Handler = (req: http.IncomingMessage, res: http.ServerResponse) => void;

export interface LoopbackServers {
  https: string;
  http: string;
  route(path: string, handler: Handler): void;
  requests: string[];
  close(): Promise<void>;
}

function makeCa(dir: string): { ca: Buffer; key: Buffer; cert: Buffer } {
  const sh = (args: string[]) => execFileSync("openssl", args, { cwd: dir, stdio: "pipe" });
  sh(["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Varnox Test CA"]);
  sh(["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"]);
  writeFileSync(join(dir, "ext.cnf"), "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  sh(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"]);
  return { ca: readFileSync(join(dir, "ca.pem")), key: readFileSync(join(dir, "server.key")), cert: readFileSync(join(dir, "server.pem")) };
}

export async function startLoopbackServers(): Promise<LoopbackServers & { ca: Buffer }> {
  const dir = mkdtempSync(join(tmpdir(), "varnox-tls-"));
  const { ca, key, cert } = makeCa(dir);
  const routes = new Map<string, Handler>();
  const requests: string[] = [];
  const handle: Handler = (req, res) => {
    requests.push(req.url ?? "");
    const path = (req.url ?? "").split("?")[0];
    const handler = routes.get(path);
    if (handler) handler(req, res);
    else {
      res.writeHead(404, "Not Found");
      res.end("missing");
    }
  };
  const secure = https.createServer({ key, cert }, handle);
  const plain = http.createServer(handle);
  await Promise.all([secure, plain].map((s) => new Promise<void>((ok) => s.listen(0, "127.0.0.1", ok))));
  return {
    ca,
    https: `https://127.0.0.1:${(secure.address() as AddressInfo).port}`,
    http: `http://127.0.0.1:${(plain.address() as AddressInfo).port}`,
    route: (path, handler) => void routes.set(path, handler),
    requests,
    close: async () => {
      secure.closeAllConnections?.();
      plain.closeAllConnections?.();
      await Promise.all([secure, plain].map((s) => new Promise<void>((ok) => s.close(() => ok()))));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

interface Transfer {
  url: string;
  body?: Promise<Buffer>;
}

function request(url: string, ca: Buffer, redirects = 0): Promise<{ res: http.IncomingMessage; url: string }> {
  return new Promise((resolve, reject) => {
    const client = url.startsWith("https:") ? https : http;
    const req = client.get(url, url.startsWith("https:") ? { ca } : {}, (res) => {
      const location = res.headers.location;
      if (res.statusCode && res.statusCode >= 300 && res.statusCode < 400 && location && redirects < 5) {
        res.resume();
        resolve(request(new URL(location, url).toString(), ca, redirects + 1));
        return;
      }
      resolve({ res, url });
    });
    req.on("error", reject);
  });
}

/** Answers the page's HTTP service over real connections that trust `ca`. */
export function installHttpBridge(bridge: FakeBridge, ca: Buffer): void {
  const transfers = new Map<number, Transfer>();
  let next = 1;
  bridge.on(
    "plugin:http|fetch",
    fetchHandler(bridge, (args) => {
      const config = args.clientConfig as { url: string };
      const rid = next++;
      transfers.set(rid, { url: config.url });
      // With a cancel key the request is sent at once and answered with its head.
      return args.cancelKey === undefined ? { ok: rid } : send(rid);
    }),
  );
  bridge.on("plugin:http|fetch_send", (args) => send(Number(args.rid)));
  async function send(rid: number) {
    const transfer = transfers.get(rid)!;
    try {
      const { res, url } = await request(transfer.url, ca);
      const bodyRid = next++;
      const body = new Promise<Buffer>((resolve, reject) => {
        const parts: Buffer[] = [];
        res.on("data", (chunk: Buffer) => parts.push(chunk));
        res.on("aborted", () => reject(new Error("transfer closed with outstanding read data remaining")));
        res.on("error", reject);
        res.on("end", () => (res.complete ? resolve(Buffer.concat(parts)) : reject(new Error("transfer closed with outstanding read data remaining"))));
      });
      body.catch(() => {});
      transfers.set(bodyRid, { url, body });
      const headers = Object.entries(res.headers).map(([k, v]) => [k, String(v)]);
      return { ok: { status: res.statusCode, statusText: res.statusMessage ?? "", url, headers, rid: bodyRid } };
    } catch (error) {
      return { err: (error as Error).message };
    }
  }
  bridge.on("plugin:http|fetch_read_body", async (args) => {
    const transfer = transfers.get(Number(args.rid));
    if (!transfer?.body) return { err: "unknown body" };
    try {
      const bytes = await transfer.body;
      transfers.delete(Number(args.rid));
      return { ok: { data: bytes.toString("base64"), done: true } };
    } catch (error) {
      return { err: (error as Error).message };
    }
  });
  bridge.on("plugin:http|fetch_cancel_body", () => ({ ok: null }));
  bridge.on("plugin:http|fetch_cancel", () => ({ ok: null }));
}
