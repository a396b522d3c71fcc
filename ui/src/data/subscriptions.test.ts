import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { toast } from "sonner";
import { installFakeBridge, type FakeBridge, type FakeBridgeOptions } from "../test/fakeBridge";
import { pieceLimits } from "../platform/core";
import { offThread } from "./offThread";
import { installFakeStore } from "../test/fakeStore";
import { resetSettingsStoreForTests } from "../settings/store";
import { SettingKey } from "../settings";
import { setCurrentLanguage } from "../texts";
import { maskUrl, parseUserinfoHeader, subscriptionName, userinfoNumbers } from "./subscriptionText";
import {
  addSubscription,
  buildUserAgent,
  dedupeSubscriptions,
  deleteSubscription,
  getSubscriptionConfig,
  importCauseText,
  importSubscription,
  importSubscriptionOutcome,
  listSubscriptions,
  LOCAL_FILE_EXPIRE_MS,
  renameSubscription,
  resetSubscriptionStoreForTests,
  updateSubscription,
} from "./subscriptions";
import { installSqlite, type SqliteFixture } from "../test/sqliteBridge";

let bridge: FakeBridge;
let db: SqliteFixture;

type Reply = { ok: unknown } | { err: string };
let fetchReply: (args: Record<string, unknown>) => Reply | Promise<Reply>;

const NODE_CONFIG = { outbounds: [{ tag: "A", type: "vless", server: "a.test" }] };

function reply(data: unknown, headers: Record<string, string> = {}, status = 200): Reply {
  return { ok: { data, headers, status } };
}

/** A 200 whose body the backend could not read whole, for this cause. */
function bodyFailure(cause: string): Reply {
  return { ok: { data: null, headers: {}, status: 200, bodyError: cause } };
}

function start(settings: Record<string, unknown> = {}, bridgeOptions: FakeBridgeOptions = {}) {
  bridge = installFakeBridge({
    "plugin:os|os_type": () => ({ ok: "linux" }),
    "plugin:os|arch": () => ({ ok: "x86_64" }),
    "plugin:os|version": () => ({ ok: "6.1.0" }),
    "plugin:os|locale": () => ({ ok: "en-US" }),
    get_app_version: () => ({ ok: "1.4.43" }),
    fetch_config_with_optimal_dns: (args) => fetchReply(args),
  }, bridgeOptions);
  installFakeStore(bridge, { "settings.json": settings });
  db = installSqlite(bridge);
}

// Downloads answer NODE_CONFIG once the returned function is called.
function holdDownloads(): () => void {
  let release!: () => void;
  const gate = new Promise<void>((resolve) => (release = resolve));
  fetchReply = async () => {
    await gate;
    return reply(NODE_CONFIG);
  };
  return release;
}

function rows(): Record<string, unknown>[] {
  return db.run("SELECT * FROM subscriptions ORDER BY id");
}
function configs(): Record<string, unknown>[] {
  return db.run("SELECT identifier, config_content FROM subscription_configs ORDER BY id");
}

beforeEach(() => {
  resetSettingsStoreForTests();
  resetSubscriptionStoreForTests();
  fetchReply = () => reply(NODE_CONFIG);
  for (const level of ["debug", "info", "warn", "log", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  bridge?.remove();
  db?.dispose();
});

describe("userinfo header", () => {
  it.each([
    ["upload=100; download=200; total=1000; expire=1767225600", { used: 300, total: 1000, expireMs: 1767225600000 }],
    ["upload=1;download=2", { used: 2, total: 1, expireMs: 1000 }],
    ["", { used: 2, total: 1, expireMs: 1000 }],
    ["upload=5; total=; expire=abc", { used: 6, total: 1, expireMs: 0 }],
    ["upload = 7 ; download=3kb; total=10=20", { used: 10, total: 10, expireMs: 1000 }],
  ])("%j reads as %j", (header, numbers) => {
    expect(userinfoNumbers(header)).toEqual(numbers);
  });

  it("keeps the first two pieces of a part", () => {
    expect(parseUserinfoHeader("upload=1;download=2")).toEqual({ upload: "1;download", download: "1", total: "1", expire: "1" });
  });
});

describe("subscription name", () => {
  it.each([
    ["a given name is kept", "mine", 'attachment; filename="x.json"', "mine"],
    ["quoted and encoded", undefined, 'attachment; filename="My%20Sub.json"', "My Sub.json"],
    ["single quotes", "", "attachment; filename='a.json'; size=3", "a.json"],
    ["unquoted up to ;", null, "attachment; filename=b%E4%B8%AD.yaml; x=1", "b中.yaml"],
    ["the default marker counts as none", "默认配置", "attachment; filename=c.json", "c.json"],
    ["no file name", undefined, "attachment", "配置"],
    ["an empty file name", undefined, "attachment; filename=", "配置"],
  ])("%s", (_case, given, header, expected) => {
    expect(subscriptionName(given, header)).toBe(expected);
  });

  it("fails on a bad percent sequence", () => {
    expect(() => subscriptionName(undefined, "attachment; filename=%zz")).toThrow(URIError);
  });
});

describe("addresses in logs", () => {
  it.each([
    ["https://sub.test:8443/api/v1/client/token123?flag=meta&t=9", "https://sub.test:8443 (path 23 bytes, query 13 bytes)"],
    ["https://user:pass@sub.test/s", "https://sub.test (path 2 bytes, user information 8 bytes)"],
    ["file:///home/u/conf.json", "file:// (path 17 bytes)"],
    ["not a url", "(unparsable address, 9 bytes)"],
  ])("%s is logged as %s", (url, masked) => {
    expect(maskUrl(url)).toBe(masked);
  });

  it("never writes the token of an imported address to the console", async () => {
    start();
    await importSubscription("https://sub.test/secret-token?key=hunter2", "n");
    fetchReply = () => reply(null, {}, 403);
    await importSubscription("https://sub.test/secret-token?key=hunter2", "n");
    fetchReply = () => ({ err: "connect failed" });
    await importSubscription("https://sub.test/secret-token?key=hunter2", "n");
    const logged = JSON.stringify(
      (["info", "warn", "error", "log", "debug"] as const).flatMap((level) => vi.mocked(console[level]).mock.calls),
    );
    expect(logged).toContain("https://sub.test (path 13 bytes, query 11 bytes)");
    expect(logged).not.toContain("secret-token");
    expect(logged).not.toContain("hunter2");
  });
});

describe("User-Agent", () => {
  it.each([
    [undefined, "VOD/1.4.43 (linux x86_64 6.1.0; sing-box 1.14.1; language en-US)"],
    ["  default ", "VOD/1.4.43 (linux x86_64 6.1.0; sing-box 1.14.1; language en-US)"],
    ["   ", "VOD/1.4.43 (linux x86_64 6.1.0; sing-box 1.14.1; language en-US)"],
    [" clash.meta ", " clash.meta "],
  ])("setting %j sends %j", async (setting, expected) => {
    start(setting === undefined ? {} : { [SettingKey.userAgent]: setting });
    expect(await buildUserAgent()).toBe(expected);
  });
});

describe("import", () => {
  const url = "https://sub.test/s";

  it("inserts a new row with the header's numbers and answers its identifier", async () => {
    start();
    fetchReply = () =>
      reply(NODE_CONFIG, {
        "subscription-userinfo": "upload=100; download=200; total=1000; expire=2000000000",
        "content-disposition": 'attachment; filename="My%20Sub.json"',
      });
    const id = await importSubscription(url);
    expect(id).toMatch(/^[0-9a-f]{32}$/);
    const [row] = rows();
    expect(row).toMatchObject({
      identifier: id,
      name: "My Sub.json",
      subscription_url: url,
      official_website: "https://website.varnox.invalid", // the endpoint table's fallback without a backend
      used_traffic: 300,
      total_traffic: 1000,
      expire_time: 2000000000000,
    });
    expect(Math.abs(Number(row.last_update_time) - Date.now())).toBeLessThan(60000);
    expect(configs()).toEqual([{ identifier: id, config_content: JSON.stringify(NODE_CONFIG) }]);
    expect(bridge.calls("fetch_config_with_optimal_dns")[0].userAgent).toMatch(/^VOD\/1\.4\.43 /);
  });

  it("updates only the newest row of an address, keeping its website; the clean-up then drops the older", async () => {
    start();
    db.run(`INSERT INTO subscriptions (identifier, name, subscription_url, official_website) VALUES ('old', 'o', '${url}', 'w1'), ('new', 'n', '${url}', 'w2'), ('other', 'x', NULL, NULL), ('other2', 'y', NULL, NULL)`);
    db.run(`INSERT INTO subscription_configs (identifier, config_content) VALUES ('old', '{}'), ('new', '{}')`);
    expect(await importSubscription(url, "renamed")).toBe("new");
    expect(rows().map((r) => [r.identifier, r.name, r.official_website])).toEqual([
      ["old", "o", "w1"],
      ["new", "renamed", "w2"],
      ["other", "x", null],
      ["other2", "y", null],
    ]);
    expect(configs().find((c) => c.identifier === "new")?.config_content).toBe(JSON.stringify(NODE_CONFIG));
    await dedupeSubscriptions();
    expect(rows().map((r) => r.identifier)).toEqual(["new", "other", "other2"]);
    expect(configs().map((c) => c.identifier)).toEqual(["new"]);
  });

  it("gives a stored subscription whose configuration row is gone a new one", async () => {
    start();
    db.run(`INSERT INTO subscriptions (identifier, name, subscription_url) VALUES ('lonely', 'l', '${url}')`);
    expect(await importSubscription(url)).toBe("lonely");
    expect(configs()).toEqual([{ identifier: "lonely", config_content: JSON.stringify(NODE_CONFIG) }]);
  });

  it("makes one download and one row for two imports of one address at once", async () => {
    start();
    const release = holdDownloads();
    const both = Promise.all([importSubscription(url), importSubscription(url)]);
    release();
    const [a, b] = await both;
    expect(a).toBe(b);
    expect(bridge.calls("fetch_config_with_optimal_dns")).toHaveLength(1);
    expect(rows()).toHaveLength(1);
    // Settled imports are forgotten: a later one downloads again.
    await importSubscription(url);
    expect(bridge.calls("fetch_config_with_optimal_dns")).toHaveLength(2);
  });

  const NOT_CONFIG = "The reply is not a config with nodes";
  it.each([
    ["a 404", () => reply(null, {}, 404), "The server answered with HTTP status 404"],
    ["a 200 without a configuration (an HTML login page)", () => reply(null), NOT_CONFIG],
    ["a 200 holding an array", () => reply([1, 2]), NOT_CONFIG],
    ["a 200 holding {}", () => reply({}), NOT_CONFIG],
    ["a 200 with an empty node list", () => reply({ outbounds: [] }), NOT_CONFIG],
    ["a 200 with only groups and utilities", () => reply({ outbounds: [{ tag: "d", type: "direct" }, { tag: "s", type: "selector" }, { tag: "t", type: "tor" }] }), NOT_CONFIG],
    ["a 200 whose nodes have no text tag", () => reply({ outbounds: [{ tag: null, type: "vless" }, { type: "ss" }, { tag: "", type: "ss" }] }), NOT_CONFIG],
    ["a 200 over the body cap", () => reply(null, { "content-length": String(64 * 1024 * 1024 + 1) }), "The reply is too large (over 64 MiB)"],
    // The body's own failure, as the backend found it (no length announced).
    ["a chunked 200 past the body cap", () => bodyFailure("too_large"), "The reply is too large (over 64 MiB)"],
    ["a 200 whose body outlasted the deadline", () => bodyFailure("timeout"), "The reply did not arrive whole in time"],
    ["a 200 whose connection closed early", () => bodyFailure("cut_short"), "The reply was cut short: the connection ended before its end"],
    ["a 200 with an unknown body failure", () => bodyFailure("other"), NOT_CONFIG],
    ["a time-out", () => ({ err: "[CONFIG_LOAD] PRIMARY_FAILED: TIMEOUT, domain not verified, accelerator disabled" }) as Reply, "The server did not answer in time"],
    ["a refused connection", () => ({ err: "[CONFIG_LOAD] BOTH_FAILED: primary=CONNECT_ERROR(Connection refused), accelerator=TIMEOUT" }) as Reply, "Cannot connect to the server"],
    ["another fetch failure", () => ({ err: "missing host in URL" }) as Reply, "missing host in URL"],
    ["a bad file name", () => reply(NODE_CONFIG, { "content-disposition": "attachment; filename=%zz" }), "URI malformed"],
  ])("%s stores nothing and answers nothing, with its cause", async (_name, answer, cause) => {
    start();
    fetchReply = answer;
    const outcome = await importSubscriptionOutcome(url);
    expect(outcome.identifier).toBeUndefined();
    expect(importCauseText(outcome.cause!)).toBe(cause);
    expect(await importSubscription(url)).toBeUndefined();
    expect(rows()).toEqual([]);
    expect(configs()).toEqual([]);
  });

  it("tells a full disk, and stores nothing", async () => {
    start();
    db.failWhen(/^INSERT INTO subscriptions/, "database or disk is full");
    const outcome = await importSubscriptionOutcome(url);
    expect(importCauseText(outcome.cause!)).toBe("No space left on the disk");
    expect(rows()).toEqual([]);
  });

  it("tells the causes in Chinese too", async () => {
    start();
    setCurrentLanguage("zh");
    try {
      expect(importCauseText({ key: "import_cause_http", status: 404 })).toBe("服务器返回 HTTP 状态码 404");
      expect(importCauseText({ key: "import_cause_not_config" })).toBe("返回的内容不是含节点的配置");
      expect(importCauseText({ key: "import_cause_body_timeout" })).toBe("返回的内容未能按时传完");
      expect(importCauseText({ key: "import_cause_cut_short" })).toBe("返回的内容不完整：连接在传完前断开");
    } finally {
      setCurrentLanguage("en");
    }
  });

  it("stores nothing for an import cancelled while it downloads, and a new import does not wait for it", async () => {
    start();
    const release = holdDownloads();
    const controller = new AbortController();
    const cancelled = importSubscriptionOutcome(url, "n", controller.signal);
    controller.abort();
    fetchReply = () => reply(NODE_CONFIG);
    const again = await importSubscriptionOutcome(url, "again");
    expect(again.identifier).toMatch(/^[0-9a-f]{32}$/);
    release();
    expect((await cancelled).identifier).toBeUndefined();
    expect(rows().map((r) => r.name)).toEqual(["again"]);
  });

  it.each(["file:///etc/passwd", "file:///home/u/.config/cloud.quorlet.varnox/settings.json"])(
    "refuses the local file %s named by an address",
    async (file) => {
      start();
      bridge.on("plugin:fs|read_text_file", () => ({ ok: JSON.stringify(NODE_CONFIG) }));
      expect(await importSubscription(file)).toBeUndefined();
      expect(bridge.calls("plugin:fs|read_text_file")).toEqual([]);
      expect(rows()).toEqual([]);
    },
  );
});

describe("subscriptions larger than a message", () => {
  const url = "https://sub.test/big";
  // Flags are two UTF-16 units each; quotes and backslashes are escaped in every message.
  const big = { outbounds: Array.from({ length: 400 }, (_, i) => ({ tag: `🇯🇵 "${i}" \\`, type: "vless", server: `s${i}.test` })) };

  async function inSmallPieces<T>(run: () => Promise<T>): Promise<T> {
    const before = pieceLimits.chars;
    pieceLimits.chars = 1009;
    try {
      return await run();
    } finally {
      pieceLimits.chars = before;
    }
  }

  it("are downloaded, stored and re-imported in pieces, whole, and nothing stays held", async () => {
    start({}, { replyPieceChars: 997 });
    fetchReply = () => reply(big);
    const id = await inSmallPieces(() => importSubscription(url));
    expect(id).toMatch(/^[0-9a-f]{32}$/);
    expect(configs()).toEqual([{ identifier: id, config_content: JSON.stringify(big) }]);
    const messages = (cmd: string) => bridge.pieceMessages.filter((m) => m.cmd === cmd).length;
    expect(messages("bridge:take")).toBeGreaterThan(10);
    expect(messages("bridge:append")).toBeGreaterThan(10);
    // A re-import updates the row, also in pieces.
    const changed = { outbounds: big.outbounds.slice(1) };
    fetchReply = () => reply(changed);
    expect(await inSmallPieces(() => importSubscription(url))).toBe(id);
    expect(configs()).toEqual([{ identifier: id, config_content: JSON.stringify(changed) }]);
    expect(await offThread("heldCount")).toBe(0);
  });

  it("are updated and added in pieces, and nothing stays held after a failure either", async () => {
    start({}, { replyPieceChars: 997 });
    fetchReply = () => reply(big);
    const id = (await importSubscription(url))!;
    fetchReply = () => reply({ outbounds: [] }, {}, 403);
    expect((await inSmallPieces(() => updateSubscription(id))).messageType).toBe("warning");
    fetchReply = () => reply({ ...big, marker: 1 });
    expect((await inSmallPieces(() => updateSubscription(id))).messageType).toBe("success");
    expect(JSON.parse(String(configs()[0].config_content))).toEqual({ ...big, marker: 1 });
    bridge.on("plugin:fs|read_text_file", () => ({ ok: JSON.stringify(big) }));
    await inSmallPieces(() => addSubscription("file:///home/u/big.json", "big"));
    expect(configs().map((c) => JSON.parse(String(c.config_content)))).toEqual([{ ...big, marker: 1 }, big]);
    expect(await offThread("heldCount")).toBe(0);
  });
});

describe("add (dropped files)", () => {
  it("stores a dropped file as a local subscription without expiry, twice as two rows", async () => {
    start();
    bridge.on("plugin:fs|read_text_file", (args) => (args.path === "/home/u/conf.json" ? { ok: JSON.stringify(NODE_CONFIG) } : { err: "denied" }));
    const success = vi.spyOn(toast, "success");
    await addSubscription("file:///home/u/conf.json", "conf");
    await addSubscription("file:///home/u/conf.json", "conf");
    expect(success).toHaveBeenCalledTimes(2);
    expect(rows().map((r) => [r.name, r.subscription_url, r.used_traffic, r.total_traffic, r.expire_time])).toEqual([
      ["conf", "file:///home/u/conf.json", 0, 1125899906842624, LOCAL_FILE_EXPIRE_MS],
      ["conf", "file:///home/u/conf.json", 0, 1125899906842624, LOCAL_FILE_EXPIRE_MS],
    ]);
  });

  it.each([
    ["an unreadable file", { err: "No such file" }, "No such file"],
    ["a file that is not JSON", { ok: "proxies:\n - a" }, expect.stringMatching(/JSON/)],
    ["a file holding {}", { ok: "{}" }, "The reply is not a config with nodes"],
  ])("%s shows the failure toast with its cause and stores nothing", async (_name, answer, cause) => {
    start();
    bridge.on("plugin:fs|read_text_file", () => answer);
    const error = vi.spyOn(toast, "error");
    await addSubscription("file:///home/u/conf.json", "conf");
    expect(error).toHaveBeenCalledWith(
      "Add config failed, please paste the correct URL or restart your computer",
      expect.objectContaining({ duration: 5000, description: cause }),
    );
    expect(rows()).toEqual([]);
  });
});

describe("update", () => {
  const url = "https://sub.test/s";
  function seed() {
    db.run(`INSERT INTO subscriptions (identifier, name, subscription_url, official_website, used_traffic, total_traffic, expire_time, last_update_time) VALUES ('id1', 'mine', '${url}', 'w', 5, 6, 7, 8)`);
    db.run(`INSERT INTO subscription_configs (identifier, config_content) VALUES ('id1', '{"outbounds":[]}')`);
  }

  it("rewrites the counters and the configuration but not the name", async () => {
    start();
    seed();
    fetchReply = () => reply(NODE_CONFIG, { "subscription-userinfo": "upload=1; download=2; total=3; expire=4", "official-website": "https://p.test" });
    expect(await updateSubscription("id1")).toEqual({ message: "Update config success", messageType: "success" });
    expect(rows()[0]).toMatchObject({ name: "mine", official_website: "https://p.test", used_traffic: 3, total_traffic: 3, expire_time: 4000 });
    expect(configs()[0].config_content).toBe(JSON.stringify(NODE_CONFIG));
  });

  it.each([
    ["a 403", () => reply(null, {}, 403), { message: "Update config failed", messageType: "warning" }],
    ["a 200 that is no configuration", () => reply("<html>"), { message: "Update config failed", messageType: "error" }],
    ["a 200 holding {}", () => reply({}), { message: "Update config failed", messageType: "error" }],
    ["a 200 without nodes", () => reply({ outbounds: [{ tag: "direct", type: "direct" }], route: {} }), { message: "Update config failed", messageType: "error" }],
    ["a fetch failure", () => ({ err: "timed out" }) as Reply, { message: "Update config failed", messageType: "error" }],
  ])("%s keeps everything stored", async (_name, answer, result) => {
    start();
    seed();
    fetchReply = answer;
    const before = [rows(), configs()];
    expect(await updateSubscription("id1")).toEqual(result);
    expect([rows(), configs()]).toEqual(before);
  });

  it("recreates a missing configuration row instead of reporting a success that stored nothing", async () => {
    start();
    seed();
    db.run("DELETE FROM subscription_configs");
    expect((await updateSubscription("id1")).messageType).toBe("success");
    expect(configs()).toEqual([{ identifier: "id1", config_content: JSON.stringify(NODE_CONFIG) }]);
  });

  it("reports a subscription deleted while it downloads as gone, leaving no configuration behind", async () => {
    start();
    seed();
    fetchReply = () => {
      db.run("DELETE FROM subscriptions WHERE identifier = 'id1'");
      return reply(NODE_CONFIG);
    };
    expect(await updateSubscription("id1")).toEqual({ message: "Config not exist", messageType: "error" });
    expect(configs()).toEqual([]);
  });

  it("reports an unknown identifier", async () => {
    start();
    expect(await updateSubscription("nope")).toEqual({ message: "Config not exist", messageType: "error" });
  });

  it("shows a local file's own error", async () => {
    start();
    db.run(`INSERT INTO subscriptions (identifier, subscription_url) VALUES ('f', 'file:///gone.json')`);
    bridge.on("plugin:fs|read_text_file", () => ({ err: "path not allowed: /gone.json" }));
    expect(await updateSubscription("f")).toEqual({ message: "path not allowed: /gone.json", messageType: "error" });
  });
});

describe("rename, delete, read", () => {
  it("renames with a trimmed name and ignores a blank one", async () => {
    start();
    db.run(`INSERT INTO subscriptions (identifier, name) VALUES ('a', 'old')`);
    await renameSubscription("a", "  new  ");
    await renameSubscription("a", "   ");
    expect(rows()[0].name).toBe("new");
  });

  it("deletes both rows; a failure becomes a toast", async () => {
    start();
    db.run(`INSERT INTO subscriptions (identifier) VALUES ('a')`);
    db.run(`INSERT INTO subscription_configs (identifier, config_content) VALUES ('a', '{}')`);
    await deleteSubscription("a");
    expect([rows(), configs()]).toEqual([[], []]);
    db.failWhen(/^DELETE/, "database is locked");
    const error = vi.spyOn(toast, "error");
    await deleteSubscription("a");
    expect(error).toHaveBeenCalledWith("Delete config failed");
  });

  it.each([
    ["a stored configuration", `INSERT INTO subscription_configs (identifier, config_content) VALUES ('a', '{"x":1}')`, { x: 1 }, null],
    ["no row", "SELECT 1", undefined, "Config not exist"],
    ["text that is not JSON", `INSERT INTO subscription_configs (identifier, config_content) VALUES ('a', '{oops')`, undefined, "Get config failed"],
  ])("reads %s", async (_name, setup, expected, toastText) => {
    start();
    db.run("INSERT INTO subscriptions (identifier) VALUES ('a')");
    db.run(setup);
    const error = vi.spyOn(toast, "error");
    expect(await getSubscriptionConfig("a")).toEqual(expected);
    if (toastText) expect(error).toHaveBeenCalledWith(toastText);
    else expect(error).not.toHaveBeenCalled();
  });

  it("lists every row, and an empty list with a toast on failure", async () => {
    start();
    db.run(`INSERT INTO subscriptions (identifier, name) VALUES ('a', 'x'), ('b', 'y')`);
    expect((await listSubscriptions()).map((r) => r.identifier)).toEqual(["a", "b"]);
    db.failWhen(/SELECT \* FROM subscriptions/, "disk I/O error");
    const error = vi.spyOn(toast, "error");
    expect(await listSubscriptions()).toEqual([]);
    expect(error).toHaveBeenCalledWith("订阅失败 disk I/O error");
  });
});
