import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { builtinTemplateObject } from "./builtinTemplates";
import {
  answeredFirst,
  downloadsThroughNodes,
  measureBeforeFirstDownload,
  measuringConfig,
  MEASURE_FILE,
  MEASURE_TIMEOUT_MS,
  resetNodeMeasureForTests,
} from "./nodeMeasure";
import { onStatusChanged } from "../tray/listeners";
import { setCurrentLanguage } from "../texts/translate";

type Json = Record<string, any>;

const DIR = "/home/u/.config/cloud.quorlet.varnox";
const NODES = ["Dead 00", "Live 01", "Live 02"];

// config.json as the builder writes it from the built-in rules template.
function builtConfig(): Json {
  const config = builtinTemplateObject("mixed") as Json;
  config.dns.servers[0] = { tag: "system", type: "udp", server: "127.0.0.1", server_port: 53 };
  config.outbounds[1].outbounds = ["auto", ...NODES];
  config.outbounds[2].outbounds = [...NODES];
  config.outbounds.push(...NODES.map((tag, i) => ({ tag, type: "shadowsocks", server: "127.0.0.1", server_port: 1000 + i })));
  config.experimental = { clash_api: { external_controller: "127.0.0.1:9191" }, cache_file: { enabled: true, path: `${DIR}/mixed-cache-rule-v2.db` } };
  return config;
}

let bridge: FakeBridge;
let files: Map<string, string>;
let measured: Json[];

function install(measure: (args: Json) => unknown, present: string[] = [], coreOutput = "") {
  files = new Map([["config.json", JSON.stringify(builtConfig())], ...present.map((name): [string, string] => [name, "db"])]);
  measured = [];
  bridge = installFakeBridge({
    "plugin:path|resolve_directory": () => ({ ok: DIR }),
    "plugin:fs|exists": (args) => ({ ok: files.has(String(args.path)) }),
    "plugin:fs|read_text_file": (args) => (files.has(String(args.path)) ? { ok: files.get(String(args.path)) } : { err: "No such file" }),
    "plugin:fs|write_text_file": (args) => {
      files.set(String(args.path), String(args.data));
      return { ok: null };
    },
    "plugin:fs|remove": (args) => {
      files.delete(String(args.path));
      return { ok: null };
    },
    "plugin:dialog|message": () => ({ ok: "Ok" }),
    read_logs: (args) => ({ ok: args.isError ? coreOutput : "" }),
    measure_nodes: (args) => {
      // What the measuring run reads is the file named, as it is at that moment.
      measured.push({ args, config: JSON.parse(files.get(MEASURE_FILE) ?? "null") });
      return measure(args);
    },
  });
}

const config = (): Json => JSON.parse(files.get("config.json")!);

beforeEach(() => {
  resetNodeMeasureForTests();
  for (const level of ["log", "warn"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});
afterEach(() => bridge?.remove());

describe("measureBeforeFirstDownload", () => {
  it("with the rule sets not cached, puts the nodes that answered, fastest first, at the head of the latency group", async () => {
    install(() => ({ ok: [{ tag: "Live 02", delay: 5 }, { tag: "Live 01", delay: 9 }] }));
    await measureBeforeFirstDownload("mixed-cache-rule-v2.db");
    expect(config().outbounds[2].outbounds).toEqual(["Live 02", "Live 01", "Dead 00"]);
    // The node group the user picks from keeps the provider's order; nothing else changes.
    const expected = builtConfig();
    expected.outbounds[2].outbounds = ["Live 02", "Live 01", "Dead 00"];
    expect(config()).toEqual(expected);
    expect(measured).toHaveLength(1);
    expect(measured[0].args).toEqual({ path: `${DIR}/${MEASURE_FILE}`, nodes: NODES, timeoutMs: MEASURE_TIMEOUT_MS });
    // The measuring run neither listens nor downloads, and its file is gone afterwards.
    const run = measured[0].config;
    expect(run.inbounds).toBeUndefined();
    expect(run.experimental).toBeUndefined();
    expect(run.route).toEqual({ final: "direct", auto_detect_interface: true, default_domain_resolver: "system" });
    expect(run.dns).toEqual({ servers: [builtConfig().dns.servers[0]], final: "system" });
    expect(run.outbounds.map((o: Json) => o.tag)).toEqual(["direct", ...NODES, "measure"]);
    expect(run.outbounds.at(-1)).toEqual({ tag: "measure", type: "urltest", outbounds: NODES, url: builtConfig().outbounds[2].url });
    expect(files.has(MEASURE_FILE)).toBe(false);
  });

  it.each([
    ["the rule sets are cached", ["mixed-cache-rule-v2.db"]],
    ["the rule sets of another mode are cached, this one is not", ["mixed-cache-global-v2.db"]],
  ])("measures only when needed: %s", async (_, present) => {
    install(() => ({ ok: [{ tag: "Live 01", delay: 9 }] }), present);
    const before = files.get("config.json");
    await measureBeforeFirstDownload("mixed-cache-rule-v2.db");
    const cached = present.includes("mixed-cache-rule-v2.db");
    expect(measured).toHaveLength(cached ? 0 : 1);
    expect(files.get("config.json") === before).toBe(cached);
  });

  // The core creates its cache file before it downloads: after a start that
  // failed on a download the file is there, and yet the nodes are measured
  // (once), while a start that failed otherwise changes nothing.
  it.each([
    ['FATAL[0000] start service: initialize rule-set[0]: initial rule-set: geoip-cn: Get "http://x/cn.srs": connection refused', 1],
    ["FATAL[0000] start service: listen tcp 127.0.0.1:6789: bind: address already in use", 0],
  ])("after a failed start with %j, the next build measures %i time(s) with the cache file present", async (output, times) => {
    install(() => ({ ok: [{ tag: "Live 01", delay: 9 }] }), ["mixed-cache-rule-v2.db"], output);
    await onStatusChanged({ code: 1, signal: null }, async () => {});
    await measureBeforeFirstDownload("mixed-cache-rule-v2.db");
    await measureBeforeFirstDownload("mixed-cache-rule-v2.db");
    expect(measured).toHaveLength(times);
  });

  // A node may fail the probe page and still carry the downloads: no answer
  // stops nothing. Only when the start then fails on its first download does
  // the dialog say why, beneath its own text, in the user's language.
  it.each([
    ["en", "Connect failed, please restart your computer if the issue persists\nThe rule sets could not be downloaded: no node answered.\n\n"],
    ["zh", "连接失败，持续出错时请重启电脑\n规则集无法下载：没有节点响应。\n\n"],
  ])("when no node answered, the start goes on, and its failure on the download says why (%s)", async (language, head) => {
    const fatal = 'FATAL[0000] start service: initialize rule-set[0]: initial rule-set: geoip-cn: Get "http://x/cn.srs": connection refused';
    install(() => ({ ok: [] }), [], fatal);
    setCurrentLanguage(language);
    try {
      const before = files.get("config.json");
      await measureBeforeFirstDownload("mixed-cache-rule-v2.db");
      expect(files.get("config.json")).toBe(before);
      expect(files.has(MEASURE_FILE)).toBe(false);
      await onStatusChanged({ code: 1, signal: null }, async () => {});
      const [shown] = bridge.calls("plugin:dialog|message").map((args) => String(args.message));
      expect(shown).toBe(`${head}${fatal}`);
    } finally {
      setCurrentLanguage("en");
    }
  });

  it.each([
    ["nodes answered at the last measurement", [{ tag: "Live 01", delay: 9 }], 'FATAL[0000] initial rule-set: geoip-cn: Get "http://x": EOF'],
    ["the start failed otherwise", [], "FATAL[0000] start service: listen tcp 127.0.0.1:6789: bind: address already in use"],
  ])("the failure dialog names no cause when %s", async (_, answered, fatal) => {
    install(() => ({ ok: answered }), [], fatal);
    await measureBeforeFirstDownload("mixed-cache-rule-v2.db");
    await onStatusChanged({ code: 1, signal: null }, async () => {});
    const [shown] = bridge.calls("plugin:dialog|message").map((args) => String(args.message));
    expect(shown).toBe(`Connect failed, please restart your computer if the issue persists\n\n${fatal}`);
  });

  it("a measuring run that cannot be made leaves config.json as built and the start goes on", async () => {
    install(() => ({ err: "the core could not be started: No such file or directory (os error 2)" }));
    const before = files.get("config.json");
    await measureBeforeFirstDownload("mixed-cache-rule-v2.db");
    expect(files.get("config.json")).toBe(before);
    expect(files.has(MEASURE_FILE)).toBe(false);
    expect(vi.mocked(console.warn).mock.calls.join(" ")).toContain("the core could not be started");
  });
});

describe("downloadsThroughNodes", () => {
  const withRoute = (change: (config: Json) => void) => {
    const config = builtConfig();
    change(config);
    return config;
  };
  it.each([
    ["the built-in template (default client through the node group)", withRoute(() => {}), true],
    ["the default client through the latency group", withRoute((c) => (c.http_clients[0].detour = "auto")), true],
    ["the default client direct", withRoute((c) => (c.http_clients[0].detour = "direct")), false],
    ["a rule set's own client through the node group", withRoute((c) => {
      c.http_clients = [{ tag: "rule-set-download", detour: "direct" }, { tag: "via-nodes", detour: "DoreRudover" }];
      c.route.rule_set[3].http_client = "via-nodes";
    }), true],
    ["a rule set's own download detour", withRoute((c) => {
      c.http_clients[0].detour = "direct";
      c.route.rule_set[0].download_detour = "DoreRudover";
    }), true],
    ["local rule sets only", withRoute((c) => (c.route.rule_set = [{ tag: "x", type: "local", format: "binary", path: "/x.srs" }])), false],
    ["no rule sets", withRoute((c) => delete c.route.rule_set), false],
  ])("%s: %s", (_, config, expected) => {
    expect(downloadsThroughNodes(config)).toBe(expected);
  });
});

describe("answeredFirst and measuringConfig", () => {
  it.each([
    [["A", "B", "C"], ["C", "A"], ["C", "A", "B"]],
    [["A", "B", "C"], [], ["A", "B", "C"]],
    // A name the group does not hold is never added; a repeat counts once.
    [["A", "B"], ["Z", "B", "B"], ["B", "A"]],
  ])("%j with %j answering gives %j", (nodes, answered, expected) => {
    expect(answeredFirst(nodes, answered)).toEqual(expected);
  });

  it("names its latency group apart from every outbound it keeps", () => {
    const config = builtConfig();
    config.outbounds.push({ tag: "measure", type: "direct" });
    const run = measuringConfig(config, NODES) as Json;
    expect(run.outbounds.at(-1).tag).toBe("measure-1");
  });
});
