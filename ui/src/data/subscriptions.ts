// SubscriptionStore: the only code that touches the subscription tables of
// "data.db". Downloads go through the backend's DNS-aware fetch, or read a
// local file the user dropped or chose.
import { mutate } from "swr";
import { toast } from "sonner";
import { fetchConfigWithOptimalDnsReply, getAppVersion } from "../backend/commands";
import { errorText, fs, os, sql } from "../platform";
import { pieceLimits } from "../platform/core";
import { getUserAgentSetting } from "../settings";
import { translate } from "../texts";
import { coreVersionNumber } from "../utils/sing-box-version";
import { endpoint, EndpointKey } from "./endpoints";
import { newTextKey, offThread, textFromWorker, textToWorker } from "./offThread";
import { causeOfError, maskUrl, newIdentifier, subscriptionName, userinfoNumbers, type ImportCause } from "./subscriptionText";

export const DATABASE_URL = "sqlite:data.db";
export const SUBSCRIPTIONS_KEY = "get-subscriptions-list";
/** The website of a subscription whose provider names none (an address of the endpoint table). */
export const defaultOfficialWebsite = () => endpoint(EndpointKey.officialWebsite);
export const LOCAL_FILE_USERINFO = "upload=0; download=0; total=1125899906842624; expire=32503680000";
/** The stored expiry of a local file (the year 3000), which the screens show as "no expiry". */
export const LOCAL_FILE_EXPIRE_MS = 32503680000000;

export class FileError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "FileError";
  }
}

/** Local files are read only through a grant of the user's own (a drop or a file dialog). */
export const LOCAL_FILE_NOT_GRANTED = "local files are added by dropping or choosing them, not by address";

export interface SubscriptionReply {
  data: unknown;
  headers: { "subscription-userinfo": string; "official-website": string; "content-disposition": string };
  status: number;
}

export interface SubscriptionRow {
  id: number;
  identifier: string;
  name: string;
  subscription_url: string | null;
  official_website: string | null;
  used_traffic: number;
  total_traffic: number;
  expire_time: number;
  last_update_time: number;
  [column: string]: unknown;
}

let database: Promise<sql.Database> | null = null;

/** The page's one handle on data.db; concurrent first uses share one load. */
export function subscriptionDatabase(): Promise<sql.Database> {
  if (!database) {
    database = sql.Database.load(DATABASE_URL);
    database.catch(() => {
      database = null;
    });
  }
  return database;
}

/** For tests: forget the handle and the imports in flight. */
export function resetSubscriptionStoreForTests(): void {
  database = null;
  inFlight.clear();
}

export async function buildUserAgent(): Promise<string> {
  const stored = await getUserAgentSetting();
  const trimmed = stored.trim();
  if (trimmed !== "" && trimmed !== "default") return stored;
  const [version, type, arch, osVersion, locale] = await Promise.all([
    getAppVersion(),
    os.type(),
    os.arch(),
    os.version(),
    os.locale(),
  ]);
  return `VOD/${version} (${type} ${arch} ${osVersion}; sing-box ${coreVersionNumber}; language ${locale})`;
}

/**
 * A download whose configuration stays with the data worker under `handle`
 * (release it when done): a subscription of tens of megabytes is parsed and
 * serialised there, never on the page's main thread.
 */
interface HeldReply {
  handle: number;
  /** The data is a configuration: it holds at least one node the builder would keep. */
  configuration: boolean;
  headers: SubscriptionReply["headers"];
  status: number;
  /** The provider announced a body larger than the backend reads. */
  tooLarge: boolean;
  /** Why the backend could not read the body whole ("too_large", "timeout", "cut_short"). */
  bodyError?: string;
}

const BODY_CAUSES = new Map<string, "import_cause_too_large" | "import_cause_body_timeout" | "import_cause_cut_short">([
  ["too_large", "import_cause_too_large"],
  ["timeout", "import_cause_body_timeout"],
  ["cut_short", "import_cause_cut_short"],
]);

/** The most of a reply's body the backend reads; a longer body reaches the page as no data. */
export const FETCH_BODY_LIMIT = 64 * 1024 * 1024;

/** Why a reply cannot be stored, or null when it can. */
function replyCause(reply: HeldReply): ImportCause | null {
  if (reply.status !== 200) return { key: "import_cause_http", status: reply.status };
  if (!reply.configuration) {
    const body = reply.bodyError === undefined ? undefined : BODY_CAUSES.get(reply.bodyError);
    if (body) return { key: body };
    return { key: reply.tooLarge ? "import_cause_too_large" : "import_cause_not_config" };
  }
  return null;
}

/** An import or add that failed for a known cause. */
class ImportFailure extends Error {
  constructor(readonly reason: ImportCause) {
    super(reason.key);
    this.name = "ImportFailure";
  }
}

function causeOf(error: unknown): ImportCause {
  return error instanceof ImportFailure ? error.reason : causeOfError(errorText(error));
}

/** The cause in the interface's language, for the line beneath a failure's text. */
export function importCauseText(cause: ImportCause): string {
  if (cause.key === "import_cause_http") return translate(cause.key, { status: cause.status });
  if (cause.key === "import_cause_other") return translate(cause.key, { error: cause.error });
  return translate(cause.key);
}

function localFileHeaders(): SubscriptionReply["headers"] {
  return {
    "subscription-userinfo": LOCAL_FILE_USERINFO,
    "official-website": defaultOfficialWebsite(),
    "content-disposition": `attachment; filename=local-config-${Date.now()}.json`,
  };
}

async function fetchHeld(url: string): Promise<HeldReply> {
  if (url.startsWith("file://")) {
    let opened: { handle: number; configuration: boolean };
    try {
      const reply = fs.readTextFileReply(url.slice(7));
      opened = await offThread("openTextFileReply", reply.cmd, await textToWorker(reply.pieces));
    } catch (error) {
      throw new FileError(errorText(error));
    }
    return { ...opened, headers: localFileHeaders(), status: 200, tooLarge: false };
  }
  const text = fetchConfigWithOptimalDnsReply(url, await buildUserAgent());
  const reply = await offThread("openFetchReply", text.cmd, await textToWorker(text.pieces));
  const headers = reply.headers;
  return {
    handle: reply.handle,
    configuration: reply.configuration,
    headers: {
      "subscription-userinfo": headers["subscription-userinfo"] ?? "",
      "official-website": headers["official-website"] ?? defaultOfficialWebsite(),
      "content-disposition": headers["content-disposition"] ?? "",
    },
    status: reply.status,
    tooLarge: Number(headers["content-length"] ?? 0) > FETCH_BODY_LIMIT,
    bodyError: reply.bodyError,
  };
}

function release(handle: number): void {
  offThread("release", handle).catch(() => undefined);
}

/** Runs an `execute` whose value at `index` is the held configuration's JSON text, sent in pieces. */
async function executeWithHeld(
  db: sql.Database,
  handle: number,
  query: string,
  values: unknown[],
  index: number,
): Promise<sql.QueryResult> {
  const key = newTextKey();
  const count = await offThread("prepareCall", handle, { ...db.executeCall(query, values), index }, pieceLimits.chars, key);
  return db.executePrepared(textFromWorker(key, count));
}

export async function fetchSubscription(url: string): Promise<SubscriptionReply> {
  const reply = await fetchHeld(url);
  try {
    return { data: await offThread("take", reply.handle), headers: reply.headers, status: reply.status };
  } finally {
    release(reply.handle);
  }
}

/** An import's outcome: the stored row's identifier, or why nothing was stored. */
export type ImportOutcome = { identifier: string; cause?: undefined } | { identifier?: undefined; cause: ImportCause };

const inFlight = new Map<string, { run: Promise<ImportOutcome>; signal?: AbortSignal }>();

/**
 * Imports (or re-imports) a subscription by address; answers its identifier,
 * or undefined when nothing was stored. Two imports of one address at the
 * same time share one download and one row.
 */
export async function importSubscription(url: string, name?: string): Promise<string | undefined> {
  return (await importSubscriptionOutcome(url, name)).identifier;
}

/**
 * importSubscription, answering the cause when nothing was stored. Once
 * `signal` is aborted nothing is stored: the download itself runs on to its
 * own time-out in the backend, and its reply is dropped.
 */
export function importSubscriptionOutcome(url: string, name?: string, signal?: AbortSignal): Promise<ImportOutcome> {
  const pending = inFlight.get(url);
  // A cancelled import stores nothing: a new one does not wait for it.
  if (pending && !pending.signal?.aborted) return pending.run;
  const run = runImport(url, name, signal);
  inFlight.set(url, { run, signal });
  const forget = () => {
    if (inFlight.get(url)?.run === run) inFlight.delete(url);
  };
  run.then(forget, forget);
  return run;
}

async function runImport(url: string, name?: string, signal?: AbortSignal): Promise<ImportOutcome> {
  const started = performance.now();
  const since = (t: number) => Math.round(performance.now() - t);
  const masked = maskUrl(url);
  try {
    // Typed addresses and deep links never reach local files.
    if (url.startsWith("file://")) throw new FileError(LOCAL_FILE_NOT_GRANTED);
    const reply = await fetchHeld(url);
    try {
      console.info(`[import] fetch done status=${reply.status} elapsed=${since(started)}ms url=${masked}`);
      if (signal?.aborted) {
        console.info(`[import] cancelled url=${masked}`);
        return { cause: { key: "import_cause_other", error: "cancelled" } };
      }
      const refused = replyCause(reply);
      if (refused?.key === "import_cause_http") console.warn(`[import] abort non-200 status=${reply.status} url=${masked}`);
      else if (refused && reply.bodyError !== undefined)
        console.warn(`[import] abort body not read whole cause=${reply.bodyError} url=${masked}`);
      else if (refused) console.warn(`[import] abort reply is not a configuration with nodes url=${masked}`);
      if (refused) return { cause: refused };
      const fetched = performance.now();
      const rowName = subscriptionName(name, reply.headers["content-disposition"]);
      const numbers = userinfoNumbers(reply.headers["subscription-userinfo"]);
      const db = await subscriptionDatabase();
      const rows = await db.select<{ identifier: string }[]>(
        "SELECT identifier FROM subscriptions WHERE subscription_url = ? ORDER BY id DESC LIMIT 1",
        [url],
      );
      if (rows.length > 0) {
        const identifier = rows[0].identifier;
        await db.execute(
          "UPDATE subscriptions SET name = ?, used_traffic = ?, total_traffic = ?, expire_time = ?, last_update_time = ? WHERE identifier = ?",
          [rowName, numbers.used, numbers.total, numbers.expireMs, Date.now(), identifier],
        );
        await writeConfigRow(db, identifier, reply.handle);
        console.info(`[import] db update elapsed=${since(fetched)}ms total=${since(started)}ms identifier=${identifier}`);
        return { identifier };
      }
      const identifier = newIdentifier();
      await insertRows(db, identifier, rowName, url, reply.headers["official-website"], numbers, reply.handle);
      console.info(`[import] db insert elapsed=${since(fetched)}ms total=${since(started)}ms identifier=${identifier}`);
      return { identifier };
    } finally {
      release(reply.handle);
    }
  } catch (error) {
    console.error(`[import] error total=${since(started)}ms err=${errorText(error)} url=${masked}`);
    return { cause: causeOf(error) };
  }
}

async function insertRows(
  db: sql.Database,
  identifier: string,
  name: string,
  url: string,
  website: string,
  numbers: { used: number; total: number; expireMs: number },
  content: number,
): Promise<void> {
  await db.execute(
    "INSERT INTO subscriptions (identifier, name, subscription_url, official_website, used_traffic, total_traffic, expire_time, last_update_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
    [identifier, name, url, website, numbers.used, numbers.total, numbers.expireMs, Date.now()],
  );
  await executeWithHeld(db, content, "INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)", [identifier, null], 1);
}

// A subscription whose configuration row went missing gets one again rather
// than a silent "success" that stored nothing. `content` is the handle of the
// held configuration.
async function writeConfigRow(db: sql.Database, identifier: string, content: number): Promise<void> {
  const result = await executeWithHeld(
    db,
    content,
    "UPDATE subscription_configs SET config_content = ? WHERE identifier = ?",
    [null, identifier],
    0,
  );
  if (result.rowsAffected === 0) {
    await executeWithHeld(db, content, "INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)", [identifier, null], 1);
  }
}

/** Adds a dropped (or chosen) local file, or any address, as a new row; reports by toasts. */
export async function addSubscription(url: string, name: string): Promise<void> {
  const id = toast.loading(translate("adding_subscription"));
  try {
    const reply = await fetchHeld(url);
    try {
      const refused = replyCause(reply);
      if (refused) throw new ImportFailure(refused);
      const rowName = subscriptionName(name, reply.headers["content-disposition"]);
      const numbers = userinfoNumbers(reply.headers["subscription-userinfo"]);
      const db = await subscriptionDatabase();
      await insertRows(db, newIdentifier(), rowName, url, reply.headers["official-website"], numbers, reply.handle);
    } finally {
      release(reply.handle);
    }
    toast.success(translate("add_subscription_success"), { id });
  } catch (error) {
    console.error("Error adding subscription:", errorText(error));
    toast.error(translate("add_subscription_failed"), { id, duration: 5000, description: importCauseText(causeOf(error)) });
  }
}

export type UpdateMessageType = "success" | "warning" | "error";
export interface UpdateResult {
  message: string;
  messageType: UpdateMessageType;
}

/** Refreshes one subscription's counters and configuration; never throws. */
export async function updateSubscription(identifier: string): Promise<UpdateResult> {
  const failed = (messageType: UpdateMessageType): UpdateResult => ({
    message: translate("update_subscription_failed"),
    messageType,
  });
  const missing: UpdateResult = { message: translate("subscription_not_exist"), messageType: "error" };
  try {
    const db = await subscriptionDatabase();
    const rows = await db.select<{ subscription_url: string }[]>(
      "SELECT subscription_url FROM subscriptions WHERE identifier = ?",
      [identifier],
    );
    if (rows.length === 0) return missing;
    const reply = await fetchHeld(rows[0].subscription_url);
    try {
      if (reply.status !== 200) return failed("warning");
      // A 200 that carries no configuration keeps the stored one.
      if (!reply.configuration) return failed("error");
      const numbers = userinfoNumbers(reply.headers["subscription-userinfo"]);
      const updated = await db.execute(
        "UPDATE subscriptions SET official_website = ?, used_traffic = ?, total_traffic = ?, expire_time = ?, last_update_time = ? WHERE identifier = ?",
        [reply.headers["official-website"], numbers.used, numbers.total, numbers.expireMs, Date.now(), identifier],
      );
      // Deleted while the download ran: nothing to update, and no orphan row either.
      if (updated.rowsAffected === 0) return missing;
      await writeConfigRow(db, identifier, reply.handle);
    } finally {
      release(reply.handle);
    }
    return { message: translate("update_subscription_success"), messageType: "success" };
  } catch (error) {
    if (error instanceof FileError) return { message: error.message, messageType: "error" };
    console.error("[update] error:", errorText(error));
    return failed("error");
  }
}

export async function renameSubscription(identifier: string, name: string): Promise<void> {
  const trimmed = name.trim();
  if (trimmed === "") return;
  const db = await subscriptionDatabase();
  await db.execute("UPDATE subscriptions SET name = ? WHERE identifier = ?", [trimmed, identifier]);
}

export async function deleteSubscription(identifier: string): Promise<void> {
  try {
    const db = await subscriptionDatabase();
    await db.execute("DELETE FROM subscriptions WHERE identifier = ?", [identifier]);
    await db.execute("DELETE FROM subscription_configs WHERE identifier = ?", [identifier]);
  } catch (error) {
    console.error("Error deleting subscription:", errorText(error));
    toast.error(translate("delete_subscription_failed"));
  }
}

/** The stored configuration parsed, or undefined (with a toast) when there is none. */
export async function getSubscriptionConfig(identifier: string): Promise<unknown> {
  try {
    const db = await subscriptionDatabase();
    const rows = await db.select<{ config_content: string }[]>(
      "SELECT config_content FROM subscription_configs WHERE identifier = ?",
      [identifier],
    );
    if (rows.length === 0) {
      toast.error(translate("subscription_not_exist"));
      return undefined;
    }
    return JSON.parse(rows[0].config_content);
  } catch (error) {
    console.error("Error getting subscription config:", errorText(error));
    toast.error(translate("get_subscription_config_failed"));
    return undefined;
  }
}

/**
 * getSubscriptionConfig for the builder: the stored configuration parsed and
 * held by the data worker; answers its handle (release it with
 * releaseSubscriptionConfig), or undefined with the same toasts and console
 * lines as getSubscriptionConfig.
 */
export async function openSubscriptionConfig(identifier: string): Promise<number | undefined> {
  try {
    const db = await subscriptionDatabase();
    const text = db.selectText("SELECT config_content FROM subscription_configs WHERE identifier = ?", [identifier]);
    const stored = await offThread("openStoredReply", text.cmd, await textToWorker(text.pieces));
    if (stored.rows === 0) {
      toast.error(translate("subscription_not_exist"));
      return undefined;
    }
    return stored.handle;
  } catch (error) {
    console.error("Error getting subscription config:", errorText(error));
    toast.error(translate("get_subscription_config_failed"));
    return undefined;
  }
}

export function releaseSubscriptionConfig(handle: number): void {
  release(handle);
}

export async function listSubscriptions(): Promise<SubscriptionRow[]> {
  try {
    const db = await subscriptionDatabase();
    return await db.select<SubscriptionRow[]>("SELECT * FROM subscriptions");
  } catch (error) {
    console.error("Error fetching subscriptions:", errorText(error));
    toast.error(`订阅失败 ${errorText(error)}`);
    return [];
  }
}

export const DEDUPE_STATEMENT = `
      DELETE FROM subscriptions
      WHERE id NOT IN (
        SELECT MAX(id)
        FROM subscriptions
        WHERE subscription_url IS NOT NULL
        GROUP BY subscription_url
      )
      AND subscription_url IS NOT NULL
    `;

/** Keeps only the newest row of each address; run once when the main interface mounts. */
export async function dedupeSubscriptions(): Promise<void> {
  const db = await subscriptionDatabase();
  await db.execute(DEDUPE_STATEMENT);
}

/** Makes every reader of the list fetch it again. */
export function revalidateSubscriptions(): Promise<unknown> {
  return mutate(SUBSCRIPTIONS_KEY);
}
