// The built-in configuration templates, one per mode, generated from the
// endpoint table (rule-set mirror, urltest page) so that a run-time override
// reaches them. A remote template replaces one of these wholesale; the
// builder relies only on the parts that validateTemplate checks.
import { endpoint, EndpointKey } from "./endpoints";
import type { TemplateMode } from "./modes";

/** Reserved host per custom-rule action: they only mark the rules the user's rules are merged into. */
export const MARKER_HOSTS = {
  reject: "reject.custom-rules.varnox.invalid",
  direct: "direct.custom-rules.varnox.invalid",
  proxy: "proxy.custom-rules.varnox.invalid",
} as const;

const MAKER_DOMAIN = "quorlet.cloud";

/** Connectivity and captive-portal check hosts: ours, then Apple's, GNOME's, Microsoft's and Google's. */
export const CHECK_HOSTS = [
  `captive.${MAKER_DOMAIN}`,
  "captive.apple.com",
  "www.appleiphonecell.com",
  "www.ibook.info",
  "nmcheck.gnome.org",
  "www.msftconnecttest.com",
  "connectivitycheck.gstatic.com",
];

/** Public services always routed through the proxy. */
export const PROXIED_SUFFIXES = ["openai.com", "chatgpt.com"];

export const DIRECT_SUFFIXES = [
  "local",
  "lan",
  "localdomain",
  "localhost",
  "bypass.local",
  MAKER_DOMAIN,
  "varnox.app",
  "quorlet.net",
];

const RULE_SET_PATHS: [tag: string, format: "binary" | "source", path: string][] = [
  ["geoip-cn", "binary", "/gh/MetaCubeX/meta-rules-dat@sing/geo/geoip/cn.srs"],
  ["geosite-geolocation-cn", "source", "/gh/MetaCubeX/meta-rules-dat@sing/geo/geosite/geolocation-cn.json"],
  ["geosite-linkedin", "binary", "/gh/SagerNet/sing-geosite@rule-set/geosite-linkedin.srs"],
  ["geosite-linkedin-cn", "binary", "/gh/SagerNet/sing-geosite@rule-set/geosite-linkedin@cn.srs"],
  ["geosite-geolocation-!cn", "source", "/gh/MetaCubeX/meta-rules-dat@sing/geo/geosite/geolocation-!cn.json"],
  ["geosite-not-cn", "binary", "/gh/MetaCubeX/meta-rules-dat@sing/geo/geosite/geolocation-!cn.srs"],
  ["geosite-cn", "binary", "/gh/SagerNet/sing-geosite@rule-set/geosite-cn.srs"],
  ["geosite-apple", "binary", "/gh/SagerNet/sing-geosite@rule-set/geosite-apple.srs"],
  ["geosite-microsoft-cn", "binary", "/gh/SagerNet/sing-geosite@rule-set/geosite-microsoft@cn.srs"],
  ["geosite-samsung", "binary", "/gh/SagerNet/sing-geosite@rule-set/geosite-samsung.srs"],
  ["geosite-telegram", "binary", "/gh/SagerNet/sing-geosite@rule-set/geosite-telegram.srs"],
  ["geosite-private", "binary", "/gh/SagerNet/sing-geosite@rule-set/geosite-private.srs"],
  ["geosite-tiktok", "binary", "/gh/SagerNet/sing-geosite@rule-set/geosite-tiktok.srs"],
];

const ROUTE_EXCLUDE = [
  "10.0.0.0/8",
  "127.0.0.0/8",
  "169.254.0.0/16",
  "172.16.0.0/12",
  "192.0.0.0/24",
  "192.168.0.0/16",
  "224.0.0.0/4",
  "240.0.0.0/4",
  "255.255.255.255/32",
  "fe80::/10",
  "fc00::/7",
  "ff01::/16",
  "ff02::/16",
  "ff03::/16",
  "ff04::/16",
  "ff05::/16",
];

const DIRECT_RULE_SETS = ["geosite-cn", "geosite-apple", "geosite-microsoft-cn", "geosite-samsung", "geosite-private"];
const PROXIED_RULE_SETS = ["geosite-tiktok", "geosite-linkedin", "geosite-linkedin-cn"];

type Json = Record<string, unknown>;

function dnsRules(mode: TemplateMode): Json[] {
  const tun = mode === "tun" || mode === "tun-global";
  const rules = mode === "mixed" || mode === "tun";
  const out: Json[] = [{ query_type: ["HTTPS", "SVCB", "PTR"], action: "reject" }];
  if (mode === "tun") out.push({ domain_suffix: PROXIED_SUFFIXES, rule_set: PROXIED_RULE_SETS, server: "remote" });
  if (rules) {
    out.push({ domain: CHECK_HOSTS, rule_set: DIRECT_RULE_SETS, server: "system" });
    out.push({ rule_set: ["geosite-not-cn"], server: tun ? "remote" : "dns_proxy" });
    out.push({ action: "evaluate", server: "system" });
    out.push({ match_response: true, rule_set: ["geoip-cn"], ip_is_private: true, action: "respond" });
    out.push({ match_response: true, response_rcode: "NXDOMAIN", action: "respond" });
    out.push({
      type: "logical",
      mode: "and",
      rules: [
        { match_response: true, response_rcode: "NOERROR" },
        { match_response: true, ip_accept_any: true, invert: true },
      ],
      action: "respond",
    });
  } else {
    out.push({ domain: CHECK_HOSTS, server: "system" });
  }
  if (tun) out.push({ query_type: ["A", "AAAA", "CNAME"], server: "remote" });
  return out;
}

function routeRules(mode: TemplateMode): Json[] {
  const tun = mode === "tun" || mode === "tun-global";
  const rules = mode === "mixed" || mode === "tun";
  const out: Json[] = [
    { action: "sniff" },
    { type: "logical", mode: "or", rules: [{ protocol: "dns" }, { port: 53 }], action: "hijack-dns" },
    { protocol: "quic", action: "reject" },
  ];
  if (rules) {
    out.push({
      type: "logical",
      mode: "and",
      rules: [{ inbound: ["mixed"] }, { rule_set: ["geosite-not-cn"], invert: true }],
      action: "resolve",
      strategy: "prefer_ipv4",
    });
  }
  out.push({ ip_is_private: true, outbound: "direct" });
  if (tun) out.push({ network: "icmp", action: "route", outbound: "direct" });
  if (rules) {
    out.push({ domain: [MARKER_HOSTS.reject], domain_suffix: [], ip_cidr: [], action: "reject" });
    out.push({ domain: [MARKER_HOSTS.direct], domain_suffix: [], ip_cidr: [], outbound: "direct" });
    out.push({ domain: [MARKER_HOSTS.proxy], domain_suffix: [], ip_cidr: [], outbound: "DoreRudover" });
    out.push({ domain_suffix: PROXIED_SUFFIXES, rule_set: PROXIED_RULE_SETS, outbound: "DoreRudover" });
    out.push({
      domain: CHECK_HOSTS,
      domain_suffix: DIRECT_SUFFIXES,
      outbound: "direct",
      rule_set: ["geoip-cn", ...DIRECT_RULE_SETS],
    });
    out.push({
      process_path: ["/Applications/WeChat.app/Contents/MacOS/WeChat"],
      process_path_regex: ["^/System/Applications/.+"],
      outbound: "direct",
    });
  } else {
    out.push({ domain: CHECK_HOSTS, domain_suffix: DIRECT_SUFFIXES, outbound: "direct" });
  }
  return out;
}

/** The built-in template of a mode as an object (a fresh one on every call). */
export function builtinTemplateObject(mode: TemplateMode): Json {
  const tun = mode === "tun" || mode === "tun-global";
  const ruleSetBase = endpoint(EndpointKey.ruleSetBase);
  const servers: Json[] = [
    { tag: "system", type: "udp", server: "119.29.29.29", server_port: 53, connect_timeout: "5s" },
    { tag: "dns_proxy", type: "tcp", server: "1.0.0.1", server_port: 53, detour: "DoreRudover", connect_timeout: "5s" },
  ];
  if (tun) servers.push({ tag: "remote", type: "fakeip", inet4_range: "198.18.0.0/15", inet6_range: "2001:2::/48" });
  const mixed = { tag: "mixed", type: "mixed", listen: "127.0.0.1", listen_port: 6789, set_system_proxy: false };
  const tunInbound = {
    tag: "tun",
    type: "tun",
    address: ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
    platform: { http_proxy: { enabled: true, server: "127.0.0.1", server_port: 6789 } },
    mtu: 1500,
    stack: "gvisor",
    auto_route: true,
    strict_route: true,
    route_exclude_address: [...ROUTE_EXCLUDE],
  };
  return {
    log: { disabled: false, level: "debug", timestamp: false },
    dns: { servers, rules: dnsRules(mode), final: "dns_proxy", strategy: "prefer_ipv4" },
    inbounds: tun ? [tunInbound, mixed] : [mixed],
    route: {
      rules: routeRules(mode),
      final: "DoreRudover",
      default_domain_resolver: "system",
      auto_detect_interface: true,
      default_http_client: "rule-set-download",
      rule_set: RULE_SET_PATHS.map(([tag, format, path]) => ({ tag, type: "remote", format, url: ruleSetBase + path })),
    },
    experimental: { clash_api: {}, cache_file: {} },
    outbounds: [
      { tag: "direct", type: "direct", domain_resolver: "system" },
      { tag: "DoreRudover", type: "selector", outbounds: ["auto"], interrupt_exist_connections: true },
      { tag: "auto", type: "urltest", url: endpoint(EndpointKey.urltest), outbounds: [] },
    ],
    http_clients: [{ tag: "rule-set-download", detour: "DoreRudover" }],
  };
}
