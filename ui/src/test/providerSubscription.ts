// A subscription as a provider sends it for this core: a node of every
// outbound type that the builder keeps, in the forms providers use (TLS,
// transports, reality, obfuscation, port hopping), the provider's own groups,
// and WireGuard as an endpoint, the only form the core takes it in.
// Keys and identifiers are well-formed; the servers are documentation names.

const UUID = "f8312898-2ec6-467b-b64d-74156854ae1e";

export const PROVIDER_NODES: Record<string, unknown>[] = [
  {
    tag: "🇭🇰 SS 2022",
    type: "shadowsocks",
    server: "hk.example.net",
    server_port: 8388,
    method: "2022-blake3-aes-128-gcm",
    password: "sfgdgzSvGorJYi0YQ7X/rg==",
    multiplex: { enabled: true, protocol: "h2mux", max_connections: 4, padding: true },
  },
  {
    tag: "🇭🇰 SS obfs",
    type: "shadowsocks",
    server: "hk2.example.net",
    server_port: 443,
    method: "aes-256-gcm",
    password: "secret",
    plugin: "obfs-local",
    plugin_opts: "obfs=http;obfs-host=www.example.com",
    udp_over_tcp: true,
  },
  {
    tag: "🇯🇵 VMess WS",
    type: "vmess",
    server: "jp.example.net",
    server_port: 443,
    uuid: UUID,
    security: "auto",
    alter_id: 0,
    tls: { enabled: true, server_name: "jp.example.net", utls: { enabled: true, fingerprint: "chrome" } },
    transport: {
      type: "ws",
      path: "/ray",
      headers: { Host: "jp.example.net" },
      max_early_data: 2048,
      early_data_header_name: "Sec-WebSocket-Protocol",
    },
  },
  {
    tag: "🇯🇵 VMess gRPC",
    type: "vmess",
    server: "jp2.example.net",
    server_port: 443,
    uuid: UUID,
    security: "aes-128-gcm",
    tls: { enabled: true, server_name: "jp2.example.net", alpn: ["h2"] },
    transport: { type: "grpc", service_name: "vmess-grpc", idle_timeout: "15s", ping_timeout: "15s" },
  },
  {
    tag: "🇺🇸 VLESS Reality",
    type: "vless",
    server: "us.example.net",
    server_port: 443,
    uuid: UUID,
    flow: "xtls-rprx-vision",
    packet_encoding: "xudp",
    tls: {
      enabled: true,
      server_name: "www.example.com",
      utls: { enabled: true, fingerprint: "chrome" },
      reality: { enabled: true, public_key: "VGiODf-x7z9fZd6E1ElR6Y5QayAyhlDPefrmR9YdbxY", short_id: "0123abcd" },
    },
  },
  {
    tag: "🇸🇬 Trojan",
    type: "trojan",
    server: "sg.example.net",
    server_port: 443,
    password: "trojan-password",
    tls: { enabled: true, server_name: "sg.example.net", alpn: ["h2", "http/1.1"], insecure: false },
  },
  {
    tag: "🇸🇬 Hysteria2",
    type: "hysteria2",
    server: "sg2.example.net",
    server_port: 443,
    server_ports: ["20000:30000"],
    hop_interval: "30s",
    up_mbps: 50,
    down_mbps: 200,
    password: "hy2-password",
    obfs: { type: "salamander", password: "obfs-password" },
    tls: { enabled: true, server_name: "sg2.example.net", alpn: ["h3"] },
  },
  {
    tag: "🇩🇪 TUIC",
    type: "tuic",
    server: "de.example.net",
    server_port: 443,
    uuid: UUID,
    password: "tuic-password",
    congestion_control: "bbr",
    udp_relay_mode: "native",
    zero_rtt_handshake: false,
    heartbeat: "10s",
    tls: { enabled: true, server_name: "de.example.net", alpn: ["h3"] },
  },
  {
    tag: "🇬🇧 SOCKS",
    type: "socks",
    server: "uk.example.net",
    server_port: 1080,
    version: "5",
    username: "user",
    password: "pass",
  },
  {
    tag: "🇬🇧 HTTP",
    type: "http",
    server: "uk2.example.net",
    server_port: 8443,
    username: "user",
    password: "pass",
    tls: { enabled: true, server_name: "uk2.example.net" },
  },
];

export const PROVIDER_GROUPS: Record<string, unknown>[] = [
  { tag: "Provider", type: "selector", outbounds: ["Provider auto", ...PROVIDER_NODES.map((node) => node.tag)], default: "Provider auto" },
  { tag: "Provider auto", type: "urltest", outbounds: PROVIDER_NODES.map((node) => node.tag), url: "https://www.gstatic.com/generate_204", interval: "10m" },
  { tag: "direct", type: "direct" },
  { tag: "block", type: "block" },
];

export const WIREGUARD_ENDPOINT: Record<string, unknown> = {
  tag: "🇳🇱 WireGuard",
  type: "wireguard",
  address: ["10.7.0.2/32", "fd00:7::2/128"],
  private_key: "aCep7f8JrXF8o4yKVsQaV4w636o2YXCwiDDLr/pl5Ew=",
  mtu: 1408,
  peers: [
    {
      address: "nl.example.net",
      port: 51820,
      public_key: "V23Ixa/0HG3heRsUQIICTLL/xrWnMt6aWPTKuVeJJSA=",
      allowed_ips: ["0.0.0.0/0", "::/0"],
      persistent_keepalive_interval: 25,
      reserved: [0, 0, 0],
    },
  ],
};

/** The whole subscription: groups around the nodes, as providers order them. */
export function providerSubscription(options: { wireguard?: boolean } = {}): Record<string, unknown> {
  return {
    outbounds: [PROVIDER_GROUPS[0], PROVIDER_GROUPS[1], ...PROVIDER_NODES, PROVIDER_GROUPS[2], PROVIDER_GROUPS[3]],
    ...(options.wireguard ? { endpoints: [WIREGUARD_ENDPOINT] } : {}),
  };
}
