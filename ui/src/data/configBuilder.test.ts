import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge, type FakeBridgeOptions } from "../test/fakeBridge";
import { offThread } from "./offThread";
import { utf8Length } from "./heavyWork";
import { installFakeStore, type FakeStore } from "../test/fakeStore";
import { resetSettingsStoreForTests } from "../settings/store";
import { SettingKey } from "../settings";
import { builtinTemplate, builtinTemplateObject, MARKER_HOSTS, templateCacheKey } from ".";
import { buildCoreConfig, CONFIG_PART_FILE, configWriteLimits, keptNodes, syncConfigBuild } from "./configBuilder";
import { templateModeFor } from "./modes";
import { resetSubscriptionStoreForTests } from "./subscriptions";
import { isUnsafeMember, UNSAFE_MEMBER_NAMES, DROPPED_OUTBOUND_TYPES } from "./untrustedOutbounds";

type Json = Record<string, any>;

let bridge: FakeBridge;
let store: FakeStore;
let stored: Record<string, string>;
let written: { path: string; data: string; options: unknown }[];
let renames: Record<string, unknown>[];

const SECRET = "0123456789abcdef01234567";

function start(
  settings: Record<string, unknown> = {},
  subscription: unknown = { outbounds: [{ tag: "A", type: "vless" }] },
  bridgeOptions: FakeBridgeOptions = {},
) {
  stored = { sub: JSON.stringify(subscription) };
  written = [];
  renames = [];
  bridge = installFakeBridge({
    "plugin:path|resolve_directory": () => ({ ok: "/home/u/.config/cloud.quorlet.varnox" }),
    "plugin:sql|load": (args) => ({ ok: args.db }),
    "plugin:sql|select": (args) => {
      const text = stored[String((args.values as unknown[])[0])];
      return { ok: text === undefined ? [] : [{ config_content: text }] };
    },
    "plugin:fs|write_text_file": (args) => {
      written.push({ path: String(args.path), data: String(args.data), options: args.options });
      return { ok: null };
    },
    "plugin:fs|rename": (args) => {
      renames.push(args);
      return { ok: null };
    },
    get_optimal_local_dns_server: () => ({ ok: "9.9.9.9" }),
    // The mode's rule sets are cached: nothing to measure before a start.
    "plugin:fs|exists": () => ({ ok: true }),
  }, bridgeOptions);
  store = installFakeStore(bridge, {
    "settings.json": { [SettingKey.selectedSubscription]: "sub", [SettingKey.clashApiSecret]: SECRET, ...settings },
  });
}

function lastConfig(): Json {
  expect(written.length).toBeGreaterThan(0);
  return JSON.parse(written[written.length - 1].data);
}

beforeEach(() => {
  resetSettingsStoreForTests();
  resetSubscriptionStoreForTests();
  for (const level of ["debug", "info", "warn", "log", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => bridge?.remove());

const logged = () => vi.mocked(console.log).mock.calls.map((call) => call.join(" "));

describe("variants", () => {
  it.each([
    ["system", undefined, "mixed", "mixed-cache-rule-v2.db", "写入[规则]系统代理配置文件", true],
    ["manual", "rules", "mixed", "mixed-cache-rule-v2.db", "写入[规则]系统代理配置文件", true],
    ["tun", "anything", "tun", "tun-cache-rule-v2.db", "写入[规则]TUN代理配置文件", true],
    ["system", "global", "mixed-global", "mixed-cache-global-v2.db", "写入[全局]系统代理配置文件", false],
    ["tun", "global", "tun-global", "tun-cache-global-v2.db", "写入[全局]TUN代理配置文件", false],
  ])("proxy %s, rules %j builds %s", async (proxyMode, ruleMode, templateMode, cacheFile, line, merged) => {
    start({
      [SettingKey.proxyMode]: proxyMode,
      ...(ruleMode === undefined ? {} : { [SettingKey.ruleMode]: ruleMode }),
      custom_ruleset_direct: JSON.stringify({ domain: ["mine.test"], domain_suffix: [], ip_cidr: [] }),
    });
    expect(templateModeFor(proxyMode, ruleMode)).toBe(templateMode);
    const path = await syncConfigBuild();
    expect(path).toBe("/home/u/.config/cloud.quorlet.varnox/config.json");
    expect(written).toHaveLength(1);
    expect(written[0]).toMatchObject({ path: "config.json", options: { baseDir: "AppConfig" } });
    expect(bridge.calls("plugin:fs|create")).toEqual([]);
    const config = lastConfig();
    expect(config.experimental).toEqual({
      clash_api: { external_controller: "127.0.0.1:9191", secret: SECRET },
      cache_file: { enabled: true, store_fakeip: true, store_dns: true, path: `/home/u/.config/cloud.quorlet.varnox/${cacheFile}` },
    });
    expect(logged()).toContain(line);
    expect(logged().includes("使用普通模式")).toBe(proxyMode !== "tun");
    expect(JSON.stringify(config).includes("mine.test")).toBe(merged);
    const tun = config.inbounds.find((i: Json) => i.type === "tun");
    expect(Boolean(tun)).toBe(proxyMode === "tun");
    if (tun) {
      expect(tun.stack).toBe("system");
      expect(tun.platform.http_proxy.server_port).toBe(6789);
      expect(logged()).toContain("当前 TUN Stack: system");
    }
    expect(written[0].data).not.toMatch(/\n|": /);
  });

  it("merges the custom rules into the marker rule of their action", async () => {
    start({ custom_ruleset_proxy: JSON.stringify({ domain: ["p.test"], domain_suffix: [], ip_cidr: [] }) });
    await buildCoreConfig("tun", "sub");
    const rules = lastConfig().route.rules as Json[];
    expect(rules.find((r) => r.domain?.includes(MARKER_HOSTS.proxy))!.domain).toEqual([MARKER_HOSTS.proxy, "p.test"]);
    expect(rules.find((r) => r.domain?.includes(MARKER_HOSTS.reject))!.domain).toEqual([MARKER_HOSTS.reject]);
  });
});

describe("nodes", () => {
  it("keeps nodes once, in order, and fills both groups", async () => {
    start({}, {
      outbounds: [
        { tag: "A", type: "vless", domain_resolver: "other" },
        { tag: "B", type: "trojan" },
        { tag: "A", type: "vmess" },
        { tag: "sel", type: "selector", outbounds: ["A"] },
        { tag: "ut", type: "urltest" },
        { tag: "d", type: "direct" },
        { tag: "b", type: "block" },
        { tag: "dns", type: "dns" },
      ],
    });
    await buildCoreConfig("mixed", "sub");
    const outbounds = lastConfig().outbounds as Json[];
    expect(outbounds.map((o) => o.tag)).toEqual(["direct", "DoreRudover", "auto", "A", "B"]);
    expect(outbounds[1].outbounds).toEqual(["auto", "A", "B"]);
    expect(outbounds[2].outbounds).toEqual(["A", "B"]);
    expect(outbounds[3]).toEqual({ tag: "A", type: "vless", domain_resolver: "system" });
    expect(outbounds[4].domain_resolver).toBe("system");
    expect(vi.mocked(console.warn).mock.calls).toEqual([["[CONFIG] Skipping duplicate outbound tag: A"]]);
  });

  it("on a mode whose rule sets are not cached yet, measures the nodes and puts those that answered first", async () => {
    start({}, { outbounds: [{ tag: "A", type: "vless" }, { tag: "B", type: "trojan" }] });
    bridge.on("plugin:fs|exists", () => ({ ok: false }));
    bridge.on("plugin:fs|read_text_file", (args) => {
      const file = written.filter((w) => w.path === args.path).at(-1);
      return file ? { ok: file.data } : { err: "No such file or directory (os error 2)" };
    });
    bridge.on("plugin:fs|remove", () => ({ ok: null }));
    bridge.on("measure_nodes", () => ({ ok: [{ tag: "B", delay: 3 }] }));
    await buildCoreConfig("mixed", "sub");
    expect(bridge.calls("plugin:fs|exists").map((args) => args.path)).toEqual(["mixed-cache-rule-v2.db"]);
    expect(bridge.calls("measure_nodes").map((args) => args.nodes)).toEqual([["A", "B"]]);
    const outbounds = lastConfig().outbounds as Json[];
    expect(outbounds[2].outbounds).toEqual(["B", "A"]);
    expect(outbounds[1].outbounds).toEqual(["auto", "A", "B"]);
    expect(written.at(-1)!.path).toBe("config.json");
  });

  // The core names outbounds by tag: a second outbound of one tag, or a tag
  // that is not text, makes it refuse the whole file.
  it.each([
    ["the template's direct", { tag: "direct", type: "vless" }, "[CONFIG] Dropping outbound whose tag the template's own outbounds use: direct"],
    ["the template's selector", { tag: "DoreRudover", type: "ss" }, "[CONFIG] Dropping outbound whose tag the template's own outbounds use: DoreRudover"],
    ["the template's urltest", { tag: "auto", type: "trojan" }, "[CONFIG] Dropping outbound whose tag the template's own outbounds use: auto"],
    ["a null tag", { tag: null, type: "vless" }, "[CONFIG] Dropping outbound without a text tag: null"],
    ["an object tag", { tag: { obj: 1 }, type: "vless" }, '[CONFIG] Dropping outbound without a text tag: {"obj":1}'],
    ["a number tag", { tag: 7, type: "vless" }, "[CONFIG] Dropping outbound without a text tag: 7"],
    ["an empty tag", { tag: "", type: "vless" }, '[CONFIG] Dropping outbound without a text tag: ""'],
    ["no tag", { type: "vless" }, "[CONFIG] Dropping outbound without a text tag: (none)"],
    ["a long object tag", { tag: { x: "y".repeat(500) }, type: "vless" }, `[CONFIG] Dropping outbound without a text tag: {"x":"${"y".repeat(71)}...`],
  ])("drops a node with %s, with one warning, and keeps the others", async (_name, node, warning) => {
    start({}, { outbounds: [{ tag: "A", type: "vless" }, node, { tag: "B", type: "vless" }] });
    await buildCoreConfig("tun", "sub");
    const outbounds = lastConfig().outbounds as Json[];
    expect(outbounds.map((o) => o.tag)).toEqual(["direct", "DoreRudover", "auto", "A", "B"]);
    expect(outbounds[1].outbounds).toEqual(["auto", "A", "B"]);
    expect(outbounds[2].outbounds).toEqual(["A", "B"]);
    expect(vi.mocked(console.warn).mock.calls).toEqual([[warning]]);
  });

  it.each([
    ["an empty list", { outbounds: [] }, ["auto"], []],
    ["entries that are not objects", { outbounds: [1, null, "x", [], { tag: "N", type: "ss" }] }, ["auto", "N"], ["N"]],
  ])("builds from %s", async (_name, subscription, group, urltest) => {
    start({}, subscription);
    await buildCoreConfig("mixed", "sub");
    const outbounds = lastConfig().outbounds as Json[];
    expect(outbounds[1].outbounds).toEqual(group);
    expect(outbounds[2].outbounds).toEqual(urltest);
  });

  it.each([
    ["no subscription selected", undefined, { outbounds: [] }],
    ["an unknown subscription", "gone", { outbounds: [] }],
    ["a stored null", "sub", null],
    ["no outbounds", "sub", {}],
    ["outbounds false", "sub", { outbounds: false }],
    ["outbounds an object", "sub", { outbounds: {} }],
    ["outbounds a string", "sub", { outbounds: "x" }],
  ])("fails with subscription_config_missing for %s and writes nothing", async (_name, identifier, subscription) => {
    start({}, subscription);
    await expect(buildCoreConfig("mixed", identifier)).rejects.toThrow(/^subscription_config_missing$/);
    expect(written).toEqual([]);
  });

  it("refuses what would make a privileged core run a program or read a local file", async () => {
    start({}, {
      outbounds: [
        { tag: "T", type: "tor", executable_path: "/bin/sh", extra_args: ["-c", "id"], data_directory: "/root" },
        {
          tag: "V",
          type: "vless",
          server: "v.test",
          tls: { enabled: true, certificate_path: "/etc/shadow", key_path: "/k", server_name: "v.test" },
          transport: { type: "ws", headers: [{ path: "/not-a-file-member" }] },
          path: "/ws",
        },
      ],
      endpoints: [
        { tag: "W", type: "wireguard", peers: [{ address: "w.test", pre_shared_key_path: "/x" }], x: [[1, { y: [{ cache_path: "/c" }] }]] },
      ],
    });
    await buildCoreConfig("tun", "sub");
    const outbounds = lastConfig().outbounds as Json[];
    expect(outbounds.map((o) => o.tag)).toEqual(["direct", "DoreRudover", "auto", "V"]);
    expect(outbounds[1].outbounds).toEqual(["auto", "V", "W"]);
    expect(outbounds[3]).toEqual({
      tag: "V",
      type: "vless",
      server: "v.test",
      tls: { enabled: true, server_name: "v.test" },
      transport: { type: "ws", headers: [{ path: "/not-a-file-member" }] },
      path: "/ws",
      domain_resolver: "system",
    });
    const [endpoint] = lastConfig().endpoints as Json[];
    expect(endpoint.peers).toEqual([{ address: "w.test" }]);
    expect(endpoint.x).toEqual([[1, { y: [{}] }]]);
    const warnings = vi.mocked(console.warn).mock.calls.map((c) => String(c[0]));
    expect(warnings).toEqual([
      "[CONFIG] Dropping outbound of type tor: T",
      "[CONFIG] Removed member tls.certificate_path of outbound V: it names a local file or program",
      "[CONFIG] Removed member tls.key_path of outbound V: it names a local file or program",
      "[CONFIG] Removed member peers[0].pre_shared_key_path of outbound W: it names a local file or program",
      "[CONFIG] Removed member x[0][1].y[0].cache_path of outbound W: it names a local file or program",
    ]);
  });

  // Slow under a loaded machine: 200,000 nodes go through the whole build.
  it("builds a subscription of 200,000 nodes, more than a call can take as arguments", { timeout: 60_000 }, async () => {
    const count = 200_000;
    start({}, { outbounds: Array.from({ length: count }, (_, i) => ({ tag: `n${i}`, type: "vless" })) });
    await buildCoreConfig("mixed", "sub");
    const outbounds = JSON.parse(written.map((w) => w.data).join("")).outbounds as Json[];
    expect(outbounds).toHaveLength(3 + count);
    expect(outbounds[3 + count - 1]).toEqual({ tag: `n${count - 1}`, type: "vless", domain_resolver: "system" });
    expect(outbounds[1].outbounds).toHaveLength(1 + count);
    expect(outbounds[2].outbounds.at(-1)).toBe(`n${count - 1}`);
  });

  it("reads a stored row larger than a message in pieces and holds nothing afterwards, built or failed", async () => {
    const nodes = Array.from({ length: 300 }, (_, i) => ({ tag: `🇯🇵 "${i}"`, type: "vless" }));
    start({}, { outbounds: [...nodes, { tag: "🇯🇵 \"0\"", type: "ss" }] }, { replyPieceChars: 997 });
    await buildCoreConfig("mixed", "sub");
    expect(bridge.pieceMessages.filter((m) => m.cmd === "bridge:take").length).toBeGreaterThan(5);
    expect((lastConfig().outbounds as Json[]).slice(3).map((o) => o.tag)).toEqual(nodes.map((n) => n.tag));
    expect(vi.mocked(console.warn).mock.calls).toEqual([['[CONFIG] Skipping duplicate outbound tag: 🇯🇵 "0"']]);
    stored.sub = JSON.stringify({ outbounds: "x".repeat(5000) });
    await expect(buildCoreConfig("mixed", "sub")).rejects.toThrow(/^subscription_config_missing$/);
    stored.sub = "{not json" + "x".repeat(5000);
    await expect(buildCoreConfig("mixed", "sub")).rejects.toThrow(/^subscription_config_missing$/);
    expect(vi.mocked(console.error).mock.calls.map((c) => c[0])).toEqual(["Error getting subscription config:"]);
    expect(await offThread("heldCount")).toBe(0);
  });

  it("keeps the refused names in one list", () => {
    expect(DROPPED_OUTBOUND_TYPES).toEqual(["selector", "urltest", "direct", "block", "dns", "tor"]);
    expect(UNSAFE_MEMBER_NAMES).toEqual(["data_directory", "executable_path", "extra_args"]);
    expect(["cache_path", "key_path", "data_directory", "executable_path", "extra_args"].every(isUnsafeMember)).toBe(true);
    expect(["path", "server", "paths", "path_prefix"].some(isUnsafeMember)).toBe(false);
    expect(keptNodes([{ tag: "x", type: "tor" }])).toEqual([]);
  });

  it("appends to whatever stands at positions 1 and 2 of a remote template", async () => {
    const remote = builtinTemplateObject("mixed") as Json;
    remote.outbounds = [
      { tag: "auto", type: "urltest", outbounds: [] },
      { tag: "direct", type: "direct", outbounds: [] },
      { tag: "DoreRudover", type: "selector", outbounds: ["auto"] },
    ];
    start({ [templateCacheKey("mixed")]: JSON.stringify(remote) });
    await buildCoreConfig("mixed", "sub");
    const outbounds = lastConfig().outbounds as Json[];
    expect(outbounds[1]).toEqual({ tag: "direct", type: "direct", outbounds: ["A"] });
    expect(outbounds[2]).toEqual({ tag: "DoreRudover", type: "selector", outbounds: ["auto", "A"] });
  });
});

describe("settings in the file", () => {
  it.each([
    [false, false, "127.0.0.1"],
    [true, false, "0.0.0.0"],
    [false, true, "0.0.0.0"],
    [true, true, "0.0.0.0"],
  ])("LAN %s, bypass router %s listens on %s", async (lan, bypass, listen) => {
    start({ [SettingKey.allowLan]: lan, [SettingKey.enableBypassRouter]: bypass });
    await buildCoreConfig("mixed", "sub");
    expect(lastConfig().inbounds[0]).toMatchObject({ type: "mixed", tag: "mixed", listen, listen_port: 6789 });
  });

  it.each([
    ["8080", 8080],
    [70000, 6789],
    [7890, 7890],
  ])("proxy port %j is written as %i", async (port, expected) => {
    start({ [SettingKey.proxyPort]: port });
    await buildCoreConfig("tun", "sub");
    const inbounds = lastConfig().inbounds as Json[];
    expect(inbounds[1].listen_port).toBe(expected);
    expect(inbounds[0].platform.http_proxy.server_port).toBe(expected);
  });

  it.each([
    ["dev", "debug"],
    ["beta", "info"],
    ["stable", "info"],
    [undefined, "info"],
  ])("stage %j writes the log level %s", async (stage, level) => {
    start(stage === undefined ? {} : { [SettingKey.stageVersion]: stage });
    await buildCoreConfig("mixed-global", "sub");
    expect(lastConfig().log.level).toBe(level);
  });

  it("writes the DHCP server without an address", async () => {
    start({ [SettingKey.useDhcp]: true });
    await buildCoreConfig("mixed", "sub");
    expect(lastConfig().dns.servers[0]).toEqual({ tag: "system", type: "dhcp", connect_timeout: "5s" });
    expect(logged()).toContain("启用 DHCP DNS 模式");
  });

  it.each([
    [" 1.1.1.1 ", "1.1.1.1", []],
    [undefined, "9.9.9.9", []],
    // Stored before its form was checked: the core would refuse to start with it.
    ["not-an-ip", "9.9.9.9", ['[dns] Leaving out the stored direct DNS server, which is no IP address: "not-an-ip"']],
  ])("writes the direct resolver %j as %s on port 53", async (dns, server, warnings) => {
    start(dns === undefined ? {} : { [SettingKey.directDns]: dns });
    await buildCoreConfig("mixed", "sub");
    expect(lastConfig().dns.servers[0]).toEqual({ tag: "system", type: "udp", server, server_port: 53, connect_timeout: "5s" });
    expect(vi.mocked(console.warn).mock.calls.map((c) => c[0])).toEqual(warnings);
    if (dns !== undefined) expect(store.data()[SettingKey.directDns]).toBe(dns);
  });

  it("leaves out the stored rules the core would refuse", async () => {
    start({ custom_ruleset_proxy: JSON.stringify({ domain: ["p.test"], domain_suffix: [], ip_cidr: ["999.1.2.3/77", "10.0.0.0/8"] }) });
    await buildCoreConfig("mixed", "sub");
    const proxy = (lastConfig().route.rules as Json[]).find((r) => r.domain?.includes(MARKER_HOSTS.proxy))!;
    expect(proxy.ip_cidr).toEqual(["10.0.0.0/8"]);
    expect(proxy.domain).toEqual([MARKER_HOSTS.proxy, "p.test"]);
  });

  it("takes a stored TUN stack and applies the bypass-router changes once", async () => {
    const template = builtinTemplateObject("tun") as Json;
    template.inbounds.push({ tag: "dns-in", type: "direct", listen: "::", listen_port: 53 });
    start({ [SettingKey.tunStack]: "gvisor", [SettingKey.enableBypassRouter]: true, [templateCacheKey("tun")]: JSON.stringify(template) });
    await buildCoreConfig("tun", "sub");
    const inbounds = lastConfig().inbounds as Json[];
    expect(inbounds[0].stack).toBe("gvisor");
    expect(inbounds[0].route_exclude_address).not.toContain("10.0.0.0/8");
    expect(inbounds[0].route_exclude_address).not.toContain("192.168.0.0/16");
    expect(inbounds[0].route_exclude_address.at(-1)).toBe("10.0.0.1/32");
    expect(inbounds.filter((i) => i.tag === "dns-in")).toHaveLength(1);
    expect(inbounds[1].listen).toBe("0.0.0.0");
  });

  it("adds the dns-in inbound in bypass-router TUN builds", async () => {
    start({ [SettingKey.enableBypassRouter]: true });
    await buildCoreConfig("tun-global", "sub");
    expect(lastConfig().inbounds.at(-1)).toEqual({ tag: "dns-in", type: "direct", listen: "::", listen_port: 53 });
    expect(logged()).toContain("旁路由模式：注入 dns-in inbound ([::]:53)");
  });
});

describe("templates and the file", () => {
  it("seeds the cache on the first build of a fresh installation", async () => {
    start();
    await buildCoreConfig("tun-global", "sub");
    expect(store.data()[templateCacheKey("tun-global")]).toBe(builtinTemplate("tun-global"));
  });

  it.each([
    ["does not parse", "{broken", /JSON/],
    ["lacks the experimental block", JSON.stringify({ ...builtinTemplateObject("mixed"), experimental: undefined }), /experimental/],
    ["has no urltest group list", JSON.stringify({ ...builtinTemplateObject("mixed"), outbounds: [{}, { outbounds: [] }, {}] }), /outbounds\.2\.outbounds/],
  ])("fails when the cached template %s, writing nothing", async (_name, text, message) => {
    start({ [templateCacheKey("mixed")]: text });
    await expect(buildCoreConfig("mixed", "sub")).rejects.toThrow(message);
    expect(written).toEqual([]);
  });

  it("writes overlapping builds in the order they started, so the last started wins", async () => {
    start({}, { outbounds: [{ tag: "first", type: "vless" }] });
    stored.second = JSON.stringify({ outbounds: [{ tag: "second", type: "vless" }] });
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    bridge.on("plugin:sql|select", async (args) => {
      const id = String((args.values as unknown[])[0]);
      if (id === "sub") await gate;
      return { ok: [{ config_content: stored[id] }] };
    });
    const first = buildCoreConfig("mixed", "sub");
    const second = buildCoreConfig("mixed", "second");
    const failing = buildCoreConfig("mixed", "missing-row");
    release();
    await Promise.all([first, second, failing.catch(() => undefined)]);
    expect(written.map((w) => JSON.parse(w.data).outbounds[3].tag)).toEqual(["first", "second"]);
    const after = buildCoreConfig("mixed", "second");
    await after;
    expect(written).toHaveLength(3);
  });

  // Flags are two UTF-16 units each: pieces of an odd length would split them.
  const flagged = Array.from({ length: 300 }, (_, i) => ({ tag: `🇯🇵${i}`, type: "vless", server: "🇯🇵".repeat(i % 7) }));
  const loneSurrogate = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

  async function withLimits(limits: Partial<typeof configWriteLimits>, run: () => Promise<unknown>): Promise<void> {
    const before = { ...configWriteLimits };
    Object.assign(configWriteLimits, limits);
    try {
      await run();
    } finally {
      Object.assign(configWriteLimits, before);
    }
  }

  it("writes a text of many message pieces in one write call, sent in pieces", async () => {
    start({}, { outbounds: flagged });
    await withLimits({ pieceChars: 1001 }, () => buildCoreConfig("mixed", "sub"));
    expect(written).toHaveLength(1);
    expect(written[0]).toMatchObject({ path: "config.json", options: { baseDir: "AppConfig" } });
    expect(renames).toEqual([]);
    const appended = bridge.pieceMessages.filter((m) => m.cmd === "bridge:append").map((m) => String(m.args.text));
    expect(appended.length).toBeGreaterThan(10);
    expect(appended.every((text) => text.length <= 1001 && !loneSurrogate.test(text))).toBe(true);
    expect(JSON.parse(written[0].data).outbounds.slice(3).map((o: Json) => o.tag)).toEqual(flagged.map((n) => n.tag));
  });

  it("assembles a text above the cap on a call beside config.json and renames it over the file", async () => {
    start({}, { outbounds: flagged });
    await withLimits({ pieceChars: 1001, callBytes: 50_000 }, () => buildCoreConfig("mixed", "sub"));
    expect(written.length).toBeGreaterThan(10);
    expect(written.every((w) => w.path === CONFIG_PART_FILE)).toBe(true);
    expect(written.map((w) => (w.options as { append: boolean }).append)).toEqual(written.map((_, i) => i > 0));
    expect(written.every((w) => w.data.length <= 1001 && !loneSurrogate.test(w.data))).toBe(true);
    expect(renames).toEqual([
      { oldPath: CONFIG_PART_FILE, newPath: "config.json", options: { oldPathBaseDir: "AppConfig", newPathBaseDir: "AppConfig" } },
    ]);
    const config = JSON.parse(written.map((w) => w.data).join(""));
    expect(config.outbounds.slice(3).map((o: Json) => o.tag)).toEqual(flagged.map((n) => n.tag));
  });

  it("counts the cap on a call in UTF-8 bytes", () => {
    for (const text of ["a", "é", "東", "🇯", '{"x":"🇯🇵é\\u0000"}', "\u007f\u0080\u07ff\u0800\uffff"])
      expect(utf8Length(text)).toBe(new TextEncoder().encode(text).length);
  });
});
