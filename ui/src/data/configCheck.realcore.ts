// Every config.json the builder makes is accepted by the real core: one table
// of builds (modes, template sources, the nodes a provider sends, custom
// rules, LAN access, TUN stacks, direct resolvers), each written by the
// builder as the app writes it and handed to `sing-box check`.
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { SettingKey } from "../settings";
import { checkWithRealCore, complaints } from "../test/realCore";
import { type CustomRuleSet } from "./customRules";
import { isIpRange } from "../utils/valueForms";
import { builtinTemplateObject } from "./builtinTemplates";
import { latencyGroupNodes, measuringConfig } from "./nodeMeasure";
import { TEMPLATE_MODES, REMOTE_FILE_NAMES, type TemplateMode } from "./modes";
import { primeTemplateCaches, templateCacheKey } from "./templateCache";
import { buildCoreConfig, startBuilder, type BuilderRun } from "../test/builderHarness";
import { installHttpBridge, startLoopbackServers, type LoopbackServers } from "../test/loopbackHttps";
import { PROVIDER_NODES, providerSubscription } from "../test/providerSubscription";
import { templateVersion } from "../utils/sing-box-version";

type Json = Record<string, any>;

let run: BuilderRun | undefined;
afterEach(() => {
  run?.bridge.remove();
  run = undefined;
  delete window.__VARNOX__?.config;
});

const rules = (set: Partial<CustomRuleSet>) => JSON.stringify({ domain: [], domain_suffix: [], ip_cidr: [], ...set });
const everyKind = {
  domain: ["blocked.example.com", "例子.中国"],
  domain_suffix: [".ads.example", "tracker.example"],
  ip_cidr: ["203.0.113.0/24", "198.51.100.7", "2001:db8::/32"],
};
const subscription = JSON.stringify(providerSubscription());

interface Case {
  name: string;
  mode: TemplateMode;
  settings?: Record<string, unknown>;
  subscriptionText?: string;
  bestDns?: { ok: string } | { err: string };
  /** What the written file must hold besides being accepted. */
  holds?: (config: Json) => void;
  /** Warnings the build must log. */
  warns?: RegExp[];
}

const tunInbound = (config: Json) => config.inbounds.find((inbound: Json) => inbound.type === "tun");
const mixedInbound = (config: Json) => config.inbounds.find((inbound: Json) => inbound.type === "mixed");
const nodeTags = PROVIDER_NODES.map((node) => node.tag);

const CASES: Case[] = [
  ...TEMPLATE_MODES.map(
    (mode): Case => ({
      name: `${mode} from the built-in template with every node type a provider sends`,
      mode,
      holds: (config) => {
        expect(config.outbounds.slice(3).map((node: Json) => node.tag)).toEqual(nodeTags);
        expect(config.outbounds[1].outbounds).toEqual(["auto", ...nodeTags]);
      },
    }),
  ),
  ...(["reject", "direct", "proxy"] as const).map(
    (action): Case => ({
      name: `custom ${action} rules of every kind`,
      mode: "mixed",
      settings: { [`custom_ruleset_${action}`]: rules(everyKind) },
      holds: (config) => expect(JSON.stringify(config.route.rules)).toContain("2001:db8::/32"),
    }),
  ),
  {
    name: "custom rules of all three actions in TUN mode, one range the core cannot read left out",
    mode: "tun",
    settings: {
      custom_ruleset_reject: rules({ domain: ["r.example"], ip_cidr: ["example.com", "10.1.0.0/16"] }),
      custom_ruleset_direct: rules({ domain_suffix: ["d.example"], ip_cidr: ["300.1.1.1"] }),
      custom_ruleset_proxy: rules({ domain: ["p.example"], ip_cidr: ["2001:db8::1/129"] }),
    },
    warns: [
      /^\[rules\] Leaving out a stored reject ip_cidr rule the core would refuse: "example\.com"$/,
      /^\[rules\] Leaving out a stored direct ip_cidr rule the core would refuse: "300\.1\.1\.1"$/,
      /^\[rules\] Leaving out a stored proxy ip_cidr rule the core would refuse: "2001:db8::1\/129"$/,
    ],
    holds: (config) => expect(JSON.stringify(config.route.rules)).toContain("10.1.0.0/16"),
  },
  ...([false, true] as const).flatMap((lan) =>
    (["mixed", "tun-global"] as const).map(
      (mode): Case => ({
        name: `LAN access ${lan ? "on" : "off"} in ${mode}`,
        mode,
        settings: { [SettingKey.allowLan]: lan, [SettingKey.proxyPort]: 7890 },
        holds: (config) => expect(mixedInbound(config)).toMatchObject({ listen: lan ? "0.0.0.0" : "127.0.0.1", listen_port: 7890 }),
      }),
    ),
  ),
  {
    name: "bypass router in TUN mode (the dns-in inbound, the narrowed exclusions)",
    mode: "tun",
    settings: { [SettingKey.enableBypassRouter]: true },
    holds: (config) => {
      expect(config.inbounds.at(-1)).toEqual({ tag: "dns-in", type: "direct", listen: "::", listen_port: 53 });
      expect(tunInbound(config).route_exclude_address).toContain("10.0.0.1/32");
    },
  },
  ...(["system", "gvisor", "mixed"] as const).flatMap((stack) =>
    (["tun", "tun-global"] as const).map(
      (mode): Case => ({
        name: `TUN stack ${stack} in ${mode}`,
        mode,
        settings: { [SettingKey.tunStack]: stack },
        holds: (config) => expect(tunInbound(config).stack).toBe(stack),
      }),
    ),
  ),
  {
    name: "the direct resolver from DHCP",
    mode: "tun",
    settings: { [SettingKey.useDhcp]: true },
    holds: (config) => expect(config.dns.servers[0]).toEqual({ tag: "system", type: "dhcp", connect_timeout: "5s" }),
  },
  ...[
    [" 1.1.1.1 ", "1.1.1.1"],
    ["2400:3200::1", "2400:3200::1"],
  ].map(
    ([stored, server]): Case => ({
      name: `the direct resolver typed as ${JSON.stringify(stored)}`,
      mode: "mixed",
      settings: { [SettingKey.directDns]: stored },
      holds: (config) => expect(config.dns.servers[0]).toMatchObject({ type: "udp", server, server_port: 53 }),
    }),
  ),
  {
    name: "the direct resolver the backend finds fastest",
    mode: "tun",
    bestDns: { ok: "119.29.29.29" },
    holds: (config) => expect(config.dns.servers[0]).toMatchObject({ type: "udp", server: "119.29.29.29" }),
  },
  {
    name: "the fallback direct resolver when the backend finds none",
    mode: "mixed-global",
    bestDns: { ok: "" },
    holds: (config) => expect(config.dns.servers[0]).toMatchObject({ type: "udp", server: "223.5.5.5" }),
  },
  {
    name: "the developer channel's debug log level",
    mode: "tun",
    settings: { [SettingKey.stageVersion]: "dev" },
    holds: (config) => expect(config.log.level).toBe("debug"),
  },
  {
    name: "nodes that named local files: kept without them, or dropped when the core would refuse what is left",
    mode: "tun",
    subscriptionText: JSON.stringify({
      outbounds: [
        { ...PROVIDER_NODES[5], tag: "ca-file", tls: { enabled: true, server_name: "x.example", certificate_path: "/etc/ca.pem" } },
        { ...PROVIDER_NODES[5], tag: "ech-file", tls: { enabled: true, server_name: "x.example", ech: { enabled: true, config_path: "/e" } } },
        {
          ...PROVIDER_NODES[5],
          tag: "half-client-cert",
          tls: { enabled: true, client_certificate: ["-----BEGIN CERTIFICATE-----", "-----END CERTIFICATE-----"], client_key_path: "/k.pem" },
        },
        {
          ...PROVIDER_NODES[5],
          tag: "half-client-key",
          tls: { enabled: true, client_certificate_path: "/c.pem", client_key: ["-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----"] },
        },
        { ...PROVIDER_NODES[5], tag: "both-client-files", tls: { enabled: true, client_certificate_path: "/c.pem", client_key_path: "/k.pem" } },
        { tag: "ssh-key-file", type: "ssh", server: "ssh.example", server_port: 22, user: "u", private_key_path: "/root/.ssh/id_ed25519" },
        { ...PROVIDER_NODES[0], tag: "protected", protect_path: "/run/protect" },
      ],
    }),
    warns: [
      /^\[CONFIG\] Dropping outbound half-client-cert: tls\.client_certificate is left without its pair/,
      /^\[CONFIG\] Dropping outbound half-client-key: tls\.client_key is left without its pair/,
    ],
    holds: (config) =>
      expect(config.outbounds.slice(3).map((node: Json) => node.tag)).toEqual(["ca-file", "ech-file", "both-client-files", "ssh-key-file", "protected"]),
  },
  {
    name: "a WireGuard node in the outbound form the core no longer takes is dropped, the rest builds",
    mode: "mixed",
    subscriptionText: JSON.stringify({
      outbounds: [
        ...PROVIDER_NODES.slice(0, 2),
        { tag: "wg-legacy", type: "wireguard", server: "wg.example", server_port: 51820, local_address: ["10.0.0.2/32"], private_key: "k" },
      ],
    }),
    warns: [/^\[CONFIG\] Dropping outbound of type wireguard: wg-legacy: the core takes WireGuard only as an endpoint$/],
    holds: (config) => expect(config.outbounds.map((node: Json) => node.tag)).not.toContain("wg-legacy"),
  },
];

describe("sing-box check accepts every configuration the builder writes", () => {
  it.each(CASES.map((entry) => [entry.name, entry] as const))("%s", async (_name, entry) => {
    run = startBuilder({
      settings: entry.settings,
      subscriptionText: entry.subscriptionText ?? subscription,
      bestDns: entry.bestDns,
    });
    await buildCoreConfig(entry.mode, "sub");
    const text = run.written();
    const answer = checkWithRealCore(text);
    expect(answer.output).toBe("");
    expect(answer.code).toBe(0);
    entry.holds?.(JSON.parse(text));
    for (const warning of entry.warns ?? []) expect(run.warnings()).toContainEqual(expect.stringMatching(warning));
  });

  // WireGuard is not in the core built here (its Go module cannot be fetched):
  // the one complaint must be that, so everything else was accepted.
  it("takes the provider's WireGuard endpoint among the nodes", async () => {
    run = startBuilder({ subscriptionText: JSON.stringify(providerSubscription({ wireguard: true })) });
    await buildCoreConfig("tun", "sub");
    const text = run.written();
    const config = JSON.parse(text) as Json;
    expect(config.endpoints.map((endpoint: Json) => endpoint.tag)).toEqual(["🇳🇱 WireGuard"]);
    expect(config.outbounds[1].outbounds.at(-1)).toBe("🇳🇱 WireGuard");
    const answer = checkWithRealCore(text);
    expect(answer.code).toBe(1);
    expect(complaints(answer.output)).toEqual([
      "initialize endpoint[0]: WireGuard is not included in this build, rebuild with -tags with_wireguard",
    ]);
  });
});

// What the nodes are measured with before a first download: the nodes of the
// written file and one latency group, with nothing that listens or downloads.
describe("sing-box check accepts the measuring run's configuration", () => {
  it.each(TEMPLATE_MODES)("%s", async (mode) => {
    run = startBuilder({ subscriptionText: subscription });
    await buildCoreConfig(mode, "sub");
    const config = JSON.parse(run.written()) as Json;
    const nodes = latencyGroupNodes(config);
    expect(nodes.length).toBeGreaterThan(1);
    const measuring = measuringConfig(config, nodes) as Json;
    expect(measuring.inbounds).toBeUndefined();
    const answer = checkWithRealCore(JSON.stringify(measuring));
    expect(answer.output).toBe("");
    expect(answer.code).toBe(0);
  });
});

describe("templates served on loopback, through the template address override", () => {
  let servers: LoopbackServers & { ca: Buffer };
  const base = "/conf-template";

  beforeAll(async () => {
    servers = await startLoopbackServers();
    for (const mode of TEMPLATE_MODES) {
      // A template as the endpoint serves it: commented, indented, with a trailing comma.
      const body = `// ${mode}\n${JSON.stringify(builtinTemplateObject(mode), null, 2).replace(/\n}$/, ",\n}")}\n`;
      servers.route(`${base}/raw/refs/heads/dev/conf/${templateVersion}/zh-cn/${REMOTE_FILE_NAMES[mode]}`, (_req, res) => res.end(body));
    }
  });
  afterAll(() => servers.close());

  it.each(TEMPLATE_MODES)("%s", async (mode) => {
    run = startBuilder({ subscriptionText: subscription, settings: { [SettingKey.tunStack]: "gvisor" } });
    window.__VARNOX__ = { ...window.__VARNOX__, config: { endpoints: { template_base_url: `${servers.https}${base}` } } } as typeof window.__VARNOX__;
    installHttpBridge(run.bridge, servers.ca);
    servers.requests.length = 0;
    expect(await primeTemplateCaches()).toBe("ok");
    expect(servers.requests).toHaveLength(4);
    // Served, not the built-in copy: the cache holds the parsed text, comments gone.
    const cached = run.store.data()[templateCacheKey(mode)] as string;
    expect(JSON.parse(cached)).toEqual(builtinTemplateObject(mode));
    expect(run.warnings().filter((line) => line.startsWith("[prime]"))).toEqual([]);
    await buildCoreConfig(mode, "sub");
    const answer = checkWithRealCore(run.written());
    expect(answer.output).toBe("");
    expect(answer.code).toBe(0);
  });
});

describe("custom ranges: the builder's reading is the core's", () => {
  it.each([
    ["203.0.113.0/24", true],
    ["198.51.100.7", true],
    ["0.0.0.0/0", true],
    ["2001:db8::/32", true],
    ["::ffff:192.0.2.1", true],
    ["::/0", true],
    ["10.0.0.0/33", false],
    ["2001:db8::/129", false],
    ["300.1.1.1", false],
    ["010.1.1.1", false],
    ["example.com", false],
    ["10.0.0.0/", false],
    ["10.0.0.0/08", false],
    ["fe80::1%eth0", true],
    ["fe80::1%", false],
    ["192.0.2.1%eth0", false],
    ["1::2::3", false],
    ["", false],
    [" 10.0.0.1", false],
  ])("%j: %s", (value, accepted) => {
    expect(isIpRange(value)).toBe(accepted);
    const answer = checkWithRealCore(JSON.stringify({ route: { rules: [{ ip_cidr: [value], action: "reject" }] } }));
    expect({ code: answer.code, output: answer.output }).toMatchObject(accepted ? { code: 0, output: "" } : { code: 1 });
  });
});

// Nodes the core refuses are not judged by the builder: they reach the file,
// and the core's refusal (what the failure dialog then shows) says why.
describe("nodes the core refuses reach the file, and the core names them", () => {
  it.each([
    ["a type the core does not know", { tag: "odd", type: "vmess2", server: "a.example" }, "outbounds[4]: unknown outbound type: vmess2"],
    [
      "a port given as text",
      { tag: "text-port", type: "trojan", server: "a.example", server_port: "443", password: "p" },
      "outbounds[4].server_port: json: cannot unmarshal string into Go struct field",
    ],
    ["reality without uTLS", { ...PROVIDER_NODES[4], tag: "bare-reality", tls: { enabled: true, reality: { enabled: true, public_key: "VGiODf-x7z9fZd6E1ElR6Y5QayAyhlDPefrmR9YdbxY" } } }, "initialize outbound[4]: uTLS is required by reality client"],
  ])("%s", async (_name, node, reason) => {
    run = startBuilder({ subscriptionText: JSON.stringify({ outbounds: [PROVIDER_NODES[0], node] }) });
    await buildCoreConfig("mixed", "sub");
    expect(JSON.parse(run.written()).outbounds[4].tag).toBe(node.tag);
    const answer = checkWithRealCore(run.written());
    expect(answer.code).toBe(1);
    expect(complaints(answer.output)).toEqual([expect.stringContaining(reason)]);
  });
});
