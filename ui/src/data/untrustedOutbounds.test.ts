import { describe, expect, it } from "vitest";
import { addNodes, selectNodes } from "./nodes";
import { unpairedMember } from "./untrustedOutbounds";

type Json = Record<string, any>;

function select(outbounds: unknown[]) {
  const warnings: string[] = [];
  const kept = selectNodes(structuredClone(outbounds), (line) => warnings.push(line));
  return { tags: kept.map((node) => node.tag), kept, warnings };
}

describe("nodes the core would refuse", () => {
  const tls = (members: Json) => ({ tag: "n", type: "trojan", server: "t.example", tls: { enabled: true, ...members } });

  it.each([
    ["a client certificate whose key was a file", tls({ client_certificate: ["c"], client_key_path: "/k" }), "tls.client_certificate"],
    ["a client key whose certificate was a file", tls({ client_certificate_path: "/c", client_key: ["k"] }), "tls.client_key"],
    ["a pair deep in a list", { tag: "n", type: "x", a: [{ b: { client_key: ["k"], client_certificate_path: "/c" } }] }, "a[0].b.client_key"],
  ])("drops %s, with the member named", (_name, node, member) => {
    const { tags, warnings } = select([node, { tag: "m", type: "ss" }]);
    expect(tags).toEqual(["m"]);
    expect(warnings.at(-1)).toBe(`[CONFIG] Dropping outbound n: ${member} is left without its pair once the local files are removed`);
  });

  it.each([
    ["both client files", tls({ client_certificate_path: "/c", client_key_path: "/k" }), { enabled: true }],
    ["a CA file", tls({ certificate_path: "/ca", client_certificate: ["c"], client_key: ["k"] }), { enabled: true, client_certificate: ["c"], client_key: ["k"] }],
  ])("keeps a node that loses %s and stays whole", (_name, node, left) => {
    const { kept } = select([node]);
    expect(kept.map((n) => n.tls)).toEqual([left]);
  });

  // Only the removal of file members is the builder's doing; a provider's
  // own half pair is left for the core to report.
  it("leaves a half pair that no removal made", () => {
    expect(select([tls({ client_certificate: ["c"] })]).tags).toEqual(["n"]);
  });

  it.each([
    ["wireguard", "the core takes WireGuard only as an endpoint"],
    ["shadowsocksr", "the core no longer supports it"],
  ])("drops an outbound of type %s with the reason", (type, reason) => {
    const { tags, warnings } = select([{ tag: "old", type }, { tag: "m", type: "ss" }, { tag: "old", type: "ss" }]);
    expect(tags).toEqual(["m", "old"]);
    expect(warnings).toEqual([`[CONFIG] Dropping outbound of type ${type}: old: ${reason}`]);
  });

  it("finds no half pair in a whole node, an empty member counting as none", () => {
    expect(unpairedMember({ tls: { client_certificate: [], client_key: "" }, list: [1, null, { x: {} }] })).toBeUndefined();
    expect(unpairedMember({ tls: { client_certificate: ["c"], client_key: [] } })).toBe("tls.client_certificate");
  });
});

describe("WireGuard endpoints", () => {
  const template = () => ({ outbounds: [{ tag: "direct" }, { tag: "sel", outbounds: ["auto"] }, { tag: "auto", outbounds: [] }] as Json[] });

  it("adds the subscription's WireGuard endpoints after the outbound nodes, one tag once across both", () => {
    const config: Json = template();
    const warnings: string[] = [];
    addNodes(
      config as { outbounds: unknown[] },
      {
        outbounds: [{ tag: "A", type: "ss" }, { tag: "W", type: "vless" }],
        endpoints: [
          { tag: "W", type: "wireguard" },
          { tag: "X", type: "wireguard", peers: [{ pre_shared_key_path: "/p" }] },
          { tag: "T", type: "tailscale", state_directory: "/s" },
          "junk",
        ],
      },
      (line) => warnings.push(line),
    );
    expect(config.outbounds.map((o: Json) => o.tag)).toEqual(["direct", "sel", "auto", "A", "W"]);
    expect(config.endpoints).toEqual([{ tag: "X", type: "wireguard", peers: [{}], domain_resolver: "system" }]);
    expect(config.outbounds[1].outbounds).toEqual(["auto", "A", "W", "X"]);
    expect(config.outbounds[2].outbounds).toEqual(["A", "W", "X"]);
    expect(warnings).toEqual([
      "[CONFIG] Skipping duplicate outbound tag: W",
      "[CONFIG] Removed member peers[0].pre_shared_key_path of outbound X: it names a local file or program",
    ]);
  });

  it("writes no endpoints list when the subscription has none", () => {
    const config: Json = template();
    addNodes(config as { outbounds: unknown[] }, { outbounds: [], endpoints: [{ tag: "T", type: "tailscale" }] }, () => {});
    expect(config).not.toHaveProperty("endpoints");
  });
});
