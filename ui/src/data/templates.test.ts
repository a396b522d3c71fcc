import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { installFakeStore, type FakeStore } from "../test/fakeStore";
import { resetSettingsStoreForTests } from "../settings/store";
import { SettingKey } from "../settings";
import { templateVersionFor } from "../utils/sing-box-version";
import { builtinTemplateObject, MARKER_HOSTS } from "./builtinTemplates";
import { TEMPLATE_MODES, type TemplateMode } from "./modes";
import {
  builtinTemplate,
  cacheBustedUrl,
  defaultTemplateUrl,
  getTemplatePath,
  loadTemplate,
  modeOfPathKey,
  parseTemplateText,
  primeTemplateCaches,
  purgeLegacyTemplateCache,
  templateBranch,
  templateCacheKey,
  templatePathKey,
} from "./templateCache";
import { templateProblem } from "./templateValidation";
import { installHttpBridge, startLoopbackServers } from "../test/loopbackHttps";

let bridge: FakeBridge;
let store: FakeStore;

function start(settings: Record<string, unknown> = {}) {
  bridge = installFakeBridge();
  store = installFakeStore(bridge, { "settings.json": settings });
}

beforeEach(() => {
  resetSettingsStoreForTests();
  for (const level of ["debug", "info", "warn", "log"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => {
  bridge?.remove();
  delete window.__VARNOX__?.config;
});

describe("templateVersionFor", () => {
  it.each([
    ["v1.14.1", "1.14"],
    ["1.14.0", "1.14"],
    ["v1.13.8-beta.1", "1.13.8"],
    ["1.13.10", "1.13.8"],
    ["1.13.7", "1.13"],
    ["1.12.3", "1.12"],
    ["v1.14.0-rc-2.x", "1.14"],
  ])("%s gives %s", (version, expected) => {
    expect(templateVersionFor(version)).toBe(expected);
  });

  it.each(["v1.15.0", "2.0.0", "1.11.9"])("%s is unsupported", (version) => {
    expect(() => templateVersionFor(version)).toThrow(
      `unsupported sing-box version ${version} — add a template mapping in src/utils/sing-box-version`,
    );
  });

  it.each(["1.14", "x1.14.1", "1.14.1-", "1.14.1-beta..1", " 1.14.1", ""])("%j is invalid", (version) => {
    expect(() => templateVersionFor(version)).toThrow(`invalid sing-box version "${version}"`);
  });
});

describe("keys and sources", () => {
  it("names the cache and path keys after the template version", () => {
    expect(templateCacheKey("tun-global")).toBe("key-sing-box-1.14-tun-global-template-config-cache-v2");
    expect(templatePathKey("mixed")).toBe("key-sing-box-1.14-mixed-template-path");
  });

  it.each([
    [undefined, "dev"],
    ["beta", "beta"],
    ["stable", "stable"],
    ["nightly", "dev"],
    [3, "dev"],
  ])("stored stage %j takes the branch %s", async (stage, branch) => {
    start(stage === undefined ? {} : { [SettingKey.stageVersion]: stage });
    const url = await defaultTemplateUrl("tun");
    expect(url).toMatch(new RegExp(`/conf-template/raw/refs/heads/${branch}/conf/1\\.14/zh-cn/tun-rules\\.jsonc$`));
  });

  it("has no default address for an unknown mode, and refuses a bad build branch", async () => {
    start();
    expect(await defaultTemplateUrl("rules")).toBe("");
    expect(() => templateBranch(undefined, "main")).toThrow('invalid build-time template branch "main"');
  });

  it("takes the template endpoint from the backend's endpoint table", async () => {
    start();
    window.__VARNOX__!.config = { endpoints: { template_base_url: "https://127.0.0.1:9/conf-template/" } };
    expect(await defaultTemplateUrl("mixed-global")).toBe(
      "https://127.0.0.1:9/conf-template/raw/refs/heads/dev/conf/1.14/zh-cn/mixed-global.jsonc",
    );
  });

  it("prefers a stored path and ignores an empty one", async () => {
    start({ [templatePathKey("mixed")]: "https://mine.test/t.json", [templatePathKey("tun")]: "" });
    expect(await getTemplatePath("mixed")).toBe("https://mine.test/t.json");
    expect(await getTemplatePath("tun")).toBe(await defaultTemplateUrl("tun"));
  });

  it.each([
    ["https://h.test/a.jsonc", "https://h.test/a.jsonc?_=42"],
    ["https://h.test/a.jsonc?token=x", "https://h.test/a.jsonc?token=x&_=42"],
    ["https://h.test/a.jsonc?_=1&b=2", "https://h.test/a.jsonc?_=42&b=2"],
    ["https://h.test/a.jsonc#frag", "https://h.test/a.jsonc?_=42#frag"],
  ])("cache-busts %s as %s", (address, expected) => {
    expect(cacheBustedUrl(address, 42)).toBe(expected);
  });

  it.each([
    ["key-sing-box-1.14-mixed-global-template-path", "mixed-global"],
    ["key-sing-box-1.14-tun-global-template-path", "tun-global"],
    ["key-sing-box-1.13-tun-template-path", "tun"],
    ["key-sing-box-1.14-other-template-path", undefined],
  ])("the path key %s names the mode %s", (key, mode) => {
    expect(modeOfPathKey(key)).toBe(mode);
  });
});

describe("built-in templates", () => {
  it.each(TEMPLATE_MODES)("%s has the members in order and everything the builder needs", (mode) => {
    const template = builtinTemplateObject(mode);
    expect(Object.keys(template)).toEqual(["log", "dns", "inbounds", "route", "experimental", "outbounds", "http_clients"]);
    expect(templateProblem(template)).toBeNull();
    expect(JSON.parse(builtinTemplate(mode))).toEqual(template);
    const outbounds = template.outbounds as { tag: string; type: string }[];
    expect(outbounds.map((o) => [o.tag, o.type])).toEqual([
      ["direct", "direct"],
      ["DoreRudover", "selector"],
      ["auto", "urltest"],
    ]);
  });

  it("has the marker rules in the rule templates only", () => {
    const markers = (mode: TemplateMode) =>
      ((builtinTemplateObject(mode).route as { rules: { domain?: string[] }[] }).rules ?? [])
        .filter((rule) => rule.domain?.some((d) => Object.values(MARKER_HOSTS).includes(d as never)))
        .map((rule) => rule.domain![0]);
    expect(markers("mixed")).toEqual([MARKER_HOSTS.reject, MARKER_HOSTS.direct, MARKER_HOSTS.proxy]);
    expect(markers("tun")).toEqual([MARKER_HOSTS.reject, MARKER_HOSTS.direct, MARKER_HOSTS.proxy]);
    expect(markers("mixed-global")).toEqual([]);
    expect(markers("tun-global")).toEqual([]);
  });

  it("builds the rule-set and urltest addresses from the endpoint table, every path a file of its folder", () => {
    window.__VARNOX__!.config = {
      endpoints: { ruleset_base_url: "https://127.0.0.1:8443/", urltest_url: "http://127.0.0.1:8080/generate_204" },
    };
    const template = builtinTemplateObject("tun");
    const sets = (template.route as { rule_set: { tag: string; url: string }[] }).rule_set;
    expect(sets).toHaveLength(13);
    for (const set of sets) {
      expect(set.url.startsWith("https://127.0.0.1:8443/gh/")).toBe(true);
      expect(set.url).not.toContain("@example.com");
    }
    const byTag = Object.fromEntries(sets.map((s) => [s.tag, s.url]));
    expect(byTag["geosite-linkedin-cn"]).toBe("https://127.0.0.1:8443/gh/SagerNet/sing-geosite@rule-set/geosite-linkedin@cn.srs");
    expect(byTag["geosite-microsoft-cn"]).toBe("https://127.0.0.1:8443/gh/SagerNet/sing-geosite@rule-set/geosite-microsoft@cn.srs");
    expect((template.outbounds as { url?: string }[])[2].url).toBe("http://127.0.0.1:8080/generate_204");
  });

  it("names its origin when asked for a mode it does not have", () => {
    expect(() => builtinTemplate("rules")).toThrow(/^\[template\] no built-in fallback for mode="rules" \(.*revision=[0-9a-f]{8}\)$/);
  });
});

describe("loadTemplate", () => {
  it("seeds an empty cache with the built-in template and answers a fresh copy each time", async () => {
    start();
    const first = await loadTemplate("mixed");
    expect(store.data()[templateCacheKey("mixed")]).toBe(builtinTemplate("mixed"));
    expect(console.info).toHaveBeenCalledWith("[template] cache empty for mode=mixed, seeded built-in snapshot");
    (first.log as Record<string, unknown>).level = "changed";
    expect(((await loadTemplate("mixed")).log as Record<string, unknown>).level).toBe("debug");
  });

  it("fails on a cached text that does not parse, without replacing it", async () => {
    start({ [templateCacheKey("tun")]: "{not json" });
    await expect(loadTemplate("tun")).rejects.toThrow(SyntaxError);
    expect(store.data()[templateCacheKey("tun")]).toBe("{not json");
  });
});

describe("purgeLegacyTemplateCache", () => {
  it("keeps current caches and local files, drops old versions and stale overrides with their cache", async () => {
    const current = Object.fromEntries(TEMPLATE_MODES.map((m) => [templateCacheKey(m), "{}"]));
    start({
      ...current,
      "key-sing-box-1.13-mixed-template-config-cache-v2": "{}",
      "key-sing-box-1.14-mixed-template-config-cache-v1": "{}",
      "key-sing-box-1.14-tun-global-template-path": "https://x.test/conf/1.13/zh-cn/tun-global.jsonc",
      "key-sing-box-1.14-mixed-template-path": "local file",
      "key-sing-box-1.13-tun-template-path": "https://x.test/conf/1.13/zh-cn/tun-rules.jsonc",
      "key-sing-box-1.14-tun-template-path": "https://x.test/conf/1.14/zh-cn/tun-rules.jsonc",
      proxy_port_key: 7890,
    });
    const saves = store.saves;
    await purgeLegacyTemplateCache();
    expect(Object.keys(store.data()).sort()).toEqual(
      [
        templateCacheKey("mixed"),
        templateCacheKey("mixed-global"),
        "key-sing-box-1.14-mixed-template-path",
        "key-sing-box-1.14-tun-template-path",
        "proxy_port_key",
      ].sort(),
    );
    expect(store.saves).toBe(saves + 1);
    expect(console.info).toHaveBeenCalledWith(
      `[migrate] dropped content cache poisoned by stale override: ${templateCacheKey("tun-global")}`,
    );
  });

  it("warns and ends when the keys cannot be read", async () => {
    start();
    bridge.on("plugin:store|keys", () => ({ err: "store gone" }));
    await purgeLegacyTemplateCache();
    expect(console.warn).toHaveBeenCalledWith("[migrate] store.keys() failed:", "store gone");
  });
});

describe("remote template text", () => {
  const good = JSON.stringify(builtinTemplateObject("mixed"));
  it.each([
    ["comments and trailing commas", `// head\n${good.slice(0, -1)}, /* tail */}`, true],
    ["a syntax error", good.replace('"log":', '"log"'), false],
    ["a truncated body", good.slice(0, good.length / 2), false],
    ["an array", "[1, 2]", false],
    ["null", "null", false],
    ["no node group at 1", JSON.stringify({ ...builtinTemplateObject("mixed"), outbounds: [{}, { tag: "x" }, { outbounds: [] }] }), false],
    ["no dns servers", JSON.stringify({ ...builtinTemplateObject("mixed"), dns: {} }), false],
  ])("%s is usable: %s", (_name, text, usable) => {
    expect("value" in parseTemplateText(text)).toBe(usable);
  });
});

describe("primeTemplateCaches against loopback HTTPS", () => {
  let servers: Awaited<ReturnType<typeof startLoopbackServers>>;
  const remote = { ...builtinTemplateObject("mixed"), log: { level: "warn", remote: true } };
  const body = `// served\n${JSON.stringify(remote, null, 2).replace(/\n}$/, ",\n}")}`;

  beforeAll(async () => {
    servers = await startLoopbackServers();
    servers.route("/good.jsonc", (_req, res) => res.end(body));
    servers.route("/array.jsonc", (_req, res) => res.end("[{}]"));
    servers.route("/truncated.jsonc", (_req, res) => {
      res.writeHead(200, { "content-length": String(body.length) });
      res.write(body.slice(0, 100), () => res.destroy());
    });
    servers.route("/cut.jsonc", (_req, res) => res.end(body.slice(0, body.length - 40)));
    servers.route("/to-http.jsonc", (_req, res) => {
      res.writeHead(302, { location: `${servers.http}/good.jsonc` });
      res.end();
    });
    servers.route("/to-https.jsonc", (_req, res) => {
      res.writeHead(302, { location: `${servers.https}/good.jsonc` });
      res.end();
    });
  });
  afterAll(() => servers.close());

  it.each([
    ["a template", "/good.jsonc", "remote", null],
    ["a 404", "/missing.jsonc", "builtin", "[prime] remote fetch failed for mixed: 404 Not Found"],
    ["a body cut off mid-transfer", "/truncated.jsonc", "builtin", "[prime] remote fetch threw for mixed:"],
    ["a complete body of a truncated template", "/cut.jsonc", "builtin", "[prime] remote template parse failed for mixed"],
    ["an array", "/array.jsonc", "builtin", "[prime] remote template parse failed for mixed"],
    ["a redirect to plain HTTP", "/to-http.jsonc", "builtin", "[prime] remote fetch failed for mixed: final address is not HTTPS"],
    ["a redirect within HTTPS", "/to-https.jsonc", "remote", null],
  ])("%s puts the %s template into the cache", async (_name, path, expected, warning) => {
    start({ [templatePathKey("mixed")]: `${servers.https}${path}?token=t`, [templateCacheKey("mixed")]: "{}" });
    installHttpBridge(bridge, servers.ca);
    servers.requests.length = 0;
    // The other modes point at the loopback server too, so nothing leaves the machine.
    for (const mode of ["tun", "mixed-global", "tun-global"] as const) store.data()[templatePathKey(mode)] = "local file";
    expect(await primeTemplateCaches()).toBe("ok");
    const cached = store.data()[templateCacheKey("mixed")];
    if (expected === "remote") {
      expect(JSON.parse(cached as string)).toEqual(remote);
    } else {
      expect(cached).toBe(builtinTemplate("mixed"));
      expect(console.info).toHaveBeenCalledWith("[prime] using build-time snapshot for mode=mixed");
    }
    const warnings = vi.mocked(console.warn).mock.calls.map((call) => String(call[0]));
    if (warning) expect(warnings).toContain(warning);
    else expect(warnings).toEqual([]);
    expect(servers.requests[0]).toMatch(new RegExp(`^${path.replace(".", "\\.")}\\?token=t&_=\\d+$`));
  });

  it("does not fetch a plain HTTP source and leaves local-file modes alone", async () => {
    start({
      [templatePathKey("mixed")]: `${servers.http}/good.jsonc`,
      [templatePathKey("tun")]: "local file",
      [templateCacheKey("tun")]: '{"from":"a dropped file"}',
      [templatePathKey("mixed-global")]: "local file",
      [templatePathKey("tun-global")]: "local file",
    });
    installHttpBridge(bridge, servers.ca);
    servers.requests.length = 0;
    await primeTemplateCaches();
    await primeTemplateCaches();
    expect(servers.requests).toEqual([]);
    expect(store.data()[templateCacheKey("mixed")]).toBe(builtinTemplate("mixed"));
    expect(store.data()[templateCacheKey("tun")]).toBe('{"from":"a dropped file"}');
    expect(console.warn).toHaveBeenCalledWith(`[prime] template URL for mode=mixed is not HTTPS: ${servers.http}/good.jsonc`);
  });
});
