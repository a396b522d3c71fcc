// Signed application updates. The backend fetches the update manifest from
// its configured endpoints, verifies the package's signature with the
// configured public key (a failure's text contains "signature verification
// failed") and installs it.
//
// Commands:
//   plugin:updater|check {headers: [string, string][], timeout?: number (ms), target?: string}
//     -> null (no newer version) | {rid: number, currentVersion: string, version: string,
//                                   date: string | null, body: string | null, rawJson: object}
//   plugin:updater|download             {rid, onEvent: number (channel id)} -> null, after verifying
//   plugin:updater|install              {rid}                               -> null
//   plugin:updater|download_and_install {rid, onEvent: number}              -> null
//   plugin:resources|close              {rid}                               -> null (drops the update)
// Progress messages on the channel:
//   {event: "Started", data: {contentLength?: number}}
//   {event: "Progress", data: {chunkLength: number}}
//   {event: "Finished"}
import { Channel, invoke } from "./core";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength?: number } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface CheckOptions {
  headers?: HeadersInit;
  /** Milliseconds. */
  timeout?: number;
  target?: string;
}

interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: Record<string, unknown>;
}

export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date: string | null;
  readonly body: string | null;
  readonly rawJson: Record<string, unknown>;

  constructor(meta: UpdateMetadata) {
    this.rid = meta.rid;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date ?? null;
    this.body = meta.body ?? null;
    this.rawJson = meta.rawJson ?? {};
  }

  private async withProgress(command: string, onEvent?: (event: DownloadEvent) => void): Promise<void> {
    const channel = new Channel<DownloadEvent>((event) => onEvent?.(event));
    try {
      await invoke(command, { rid: this.rid, onEvent: channel.id });
    } finally {
      channel.close();
    }
  }

  download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return this.withProgress("plugin:updater|download", onEvent);
  }

  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return this.withProgress("plugin:updater|download_and_install", onEvent);
  }

  async install(): Promise<void> {
    await invoke("plugin:updater|install", { rid: this.rid });
  }

  async close(): Promise<void> {
    await invoke("plugin:resources|close", { rid: this.rid });
  }
}

export async function check(options: CheckOptions = {}): Promise<Update | null> {
  const headers = [...new Headers(options.headers ?? {}).entries()];
  const meta = await invoke<UpdateMetadata | null>("plugin:updater|check", {
    headers,
    timeout: options.timeout,
    target: options.target,
  });
  return meta ? new Update(meta) : null;
}
