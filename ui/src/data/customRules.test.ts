import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { installFakeStore, type FakeStore } from "../test/fakeStore";
import { resetSettingsStoreForTests } from "../settings/store";
import { builtinTemplateObject, MARKER_HOSTS } from "./builtinTemplates";
import {
  addRules,
  addToast,
  deleteRule,
  editRule,
  emptyRuleSets,
  filterRules,
  flattenRules,
  loadCustomRuleSet,
  mergeCustomRules,
  parseRuleSet,
  sameFamilyKinds,
  saveRuleSets,
  type RuleSets,
} from "./customRules";

let bridge: FakeBridge;
let store: FakeStore;

function start(settings: Record<string, unknown> = {}) {
  bridge = installFakeBridge();
  store = installFakeStore(bridge, { "settings.json": settings });
}

function sets(partial: Partial<Record<keyof RuleSets, Partial<RuleSets["direct"]>>>): RuleSets {
  const out = emptyRuleSets();
  for (const [action, set] of Object.entries(partial)) Object.assign(out[action as keyof RuleSets], set);
  return out;
}

beforeEach(() => {
  resetSettingsStoreForTests();
  vi.spyOn(console, "debug").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => bridge?.remove());

describe("stored rule sets", () => {
  it.each([
    [undefined, { domain: [], domain_suffix: [], ip_cidr: [] }],
    ["", { domain: [], domain_suffix: [], ip_cidr: [] }],
    ["null", { domain: [], domain_suffix: [], ip_cidr: [] }],
    ["[1]", { domain: [], domain_suffix: [], ip_cidr: [] }],
    ["42", { domain: [], domain_suffix: [], ip_cidr: [] }],
    ['"text"', { domain: [], domain_suffix: [], ip_cidr: [] }],
    ['{"domain":"x"}', { domain: [], domain_suffix: [], ip_cidr: [] }],
    ['{"domain":["a"],"ip_cidr":[1]}', { domain: ["a"], domain_suffix: [], ip_cidr: [] }],
    ['{"domain":["a",null,"b",{}]}', { domain: ["a", "b"], domain_suffix: [], ip_cidr: [] }],
    ['{"domain_suffix":["b"],"extra":1}', { domain: [], domain_suffix: ["b"], ip_cidr: [] }],
  ])("%j reads as %j", (text, expected) => {
    expect(parseRuleSet(text)).toEqual(expected);
  });

  it("reads invalid JSON as empty with the console message", async () => {
    start({ custom_ruleset_proxy: "{oops" });
    expect(await loadCustomRuleSet("proxy")).toEqual({ domain: [], domain_suffix: [], ip_cidr: [] });
    expect(console.error).toHaveBeenCalledWith("解析自定义规则集失败:", expect.any(SyntaxError));
  });
});

describe("adding", () => {
  it.each([
    [
      "two domains and the first again in capitals",
      emptyRuleSets(),
      "proxy",
      "domain",
      "a.com, b.com\nA.COM",
      { proxy: { domain: ["a.com", "b.com", "A.COM"] } },
      { key: "rules_bulk_added", added: 3, dupes: 0 },
    ],
    ["one domain twice", emptyRuleSets(), "direct", "domain", "x.com,x.com", { direct: { domain: ["x.com"] } }, { key: "rules_bulk_added", added: 1, dupes: 1 }],
    ["a single new value", emptyRuleSets(), "reject", "ip_cidr", "  10.0.0.0/8  ", { reject: { ip_cidr: ["10.0.0.0/8"] } }, { key: "add_success" }],
    [
      "a value another action holds",
      sets({ direct: { domain: ["x.com"] } }),
      "reject",
      "domain_suffix",
      "x.com",
      { direct: { domain: ["x.com"] }, reject: { domain_suffix: ["x.com"] } },
      { key: "rule_conflict_other_action" },
    ],
  ] as const)("%s", (_name, before, action, kind, input, after, toastKey) => {
    const outcome = addRules(before, action, kind, input);
    expect(outcome.kind).toBe("added");
    if (outcome.kind !== "added") return;
    expect(outcome.sets).toEqual(sets(after as never));
    expect(addToast(outcome)).toEqual(toastKey);
    expect(before).not.toBe(outcome.sets);
  });

  it.each([
    ["blank input", " , \n ", "empty"],
    ["only values already held", "a.com\na.com", "exists"],
  ])("%s adds nothing", (_name, input, kind) => {
    const before = sets({ direct: { domain: ["a.com"] } });
    expect(addRules(before, "direct", "domain", input).kind).toBe(kind);
    expect(before).toEqual(sets({ direct: { domain: ["a.com"] } }));
  });

  // Each form as the real core (sing-box check) takes it: the ranges it
  // refuses stop it from starting; the domains it takes but that are no
  // names would never match.
  it.each([
    ["ip_cidr", "10.0.0.0/8", "accepted"],
    ["ip_cidr", "10.0.0.1/8", "accepted"],
    ["ip_cidr", "1.2.3.4", "accepted"],
    ["ip_cidr", "0.0.0.0/0", "accepted"],
    ["ip_cidr", "2001:db8::/32", "accepted"],
    ["ip_cidr", "2001:db8::1", "accepted"],
    ["ip_cidr", "::ffff:1.2.3.4/128", "accepted"],
    ["ip_cidr", "999.1.2.3/77", "refused"],
    ["ip_cidr", "1.2.3.4/33", "refused"],
    ["ip_cidr", "10.0.0.0/08", "refused"],
    ["ip_cidr", "01.2.3.4", "refused"],
    ["ip_cidr", "2001:db8::/129", "refused"],
    ["ip_cidr", "example.com", "refused"],
    ["domain", "example.com", "accepted"],
    ["domain", "a_b.example.com", "accepted"],
    ["domain", "xn--fiqs8s.cn", "accepted"],
    ["domain", "中国.cn", "accepted"],
    ["domain", "localhost", "accepted"],
    ["domain", "not a domain!!", "refused"],
    ["domain", "a..com", "refused"],
    ["domain", "-a.com", "refused"],
    ["domain", "example.com.", "refused"],
    ["domain", ".example.com", "refused"],
    ["domain", "*.example.com", "refused"],
    ["domain", "10.0.0.0/8", "refused"],
    ["domain", `${"a".repeat(64)}.com`, "refused"],
    ["domain_suffix", ".example.com", "accepted"],
    ["domain_suffix", "example.com", "accepted"],
    ["domain_suffix", "..example.com", "refused"],
    ["domain_suffix", "not a domain!!", "refused"],
  ] as const)("%s %j is %s", (kind, value, verdict) => {
    const outcome = addRules(emptyRuleSets(), "proxy", kind, value);
    expect(outcome.kind).toBe(verdict === "accepted" ? "added" : "invalid");
    if (verdict === "refused") expect(outcome).toEqual({ kind: "invalid", value });
  });

  it("refuses a whole input with one value of the wrong form, naming it", () => {
    expect(addRules(emptyRuleSets(), "direct", "ip_cidr", "10.0.0.0/8, 999.1.2.3/77\n1.1.1.1")).toEqual({ kind: "invalid", value: "999.1.2.3/77" });
  });
});

describe("editing and deleting", () => {
  const rule = { action: "direct", kind: "domain", value: "a.com" } as const;
  const base = () => sets({ direct: { domain: ["a.com", "b.com"], domain_suffix: ["c.com"] }, proxy: { domain: ["z.com"] } });

  it.each([
    ["to another kind of the same action", "direct", "domain_suffix", "a.com", { direct: { domain: ["b.com"], domain_suffix: ["c.com", "a.com"] }, proxy: { domain: ["z.com"] } }, ["direct"], false],
    ["to another action", "proxy", "domain", " a2.com ", { direct: { domain: ["b.com"], domain_suffix: ["c.com"] }, proxy: { domain: ["z.com", "a2.com"] } }, ["direct", "proxy"], false],
    ["to a value another action holds", "reject", "domain", "z.com", { direct: { domain: ["b.com"], domain_suffix: ["c.com"] }, proxy: { domain: ["z.com"] }, reject: { domain: ["z.com"] } }, ["direct", "reject"], true],
  ] as const)("moves a rule %s", (_name, action, kind, input, after, changed, conflict) => {
    const outcome = editRule(base(), rule, action, kind, input);
    expect(outcome).toEqual({ kind: "saved", sets: sets(after as never), changed, conflict });
  });

  it.each([
    ["a blank value", "direct", "domain", "  ", "empty"],
    ["nothing changed", "direct", "domain", " a.com ", "unchanged"],
    ["a value the target already holds", "direct", "domain_suffix", "c.com", "exists"],
    ["a value that is no domain", "proxy", "domain", "not a domain!!", "invalid"],
  ] as const)("refuses %s", (_name, action, kind, input, kind2) => {
    expect(editRule(base(), rule, action, kind, input).kind).toBe(kind2);
  });

  it("offers kinds of the same family only", () => {
    expect(sameFamilyKinds("domain")).toEqual(["domain", "domain_suffix"]);
    expect(sameFamilyKinds("domain_suffix")).toEqual(["domain", "domain_suffix"]);
    expect(sameFamilyKinds("ip_cidr")).toEqual(["ip_cidr"]);
  });

  it("deletes one value", () => {
    expect(deleteRule(base(), rule).direct.domain).toEqual(["b.com"]);
  });
});

describe("the list", () => {
  it("orders by action, kind and value, and filters without regard to case", () => {
    const all = flattenRules(sets({ proxy: { domain: ["b.com", "A.com"] }, reject: { ip_cidr: ["10.0.0.0/8"], domain: ["x.org"] } }));
    expect(all.map((r) => `${r.action}:${r.kind}:${r.value}`)).toEqual([
      "reject:domain:x.org",
      "reject:ip_cidr:10.0.0.0/8",
      "proxy:domain:A.com",
      "proxy:domain:b.com",
    ]);
    expect(filterRules(all, "  .COM ").map((r) => r.value)).toEqual(["A.com", "b.com"]);
    expect(filterRules(all, "  ")).toBe(all);
  });
});

describe("saving a move", () => {
  it("never loses the rule when the second write fails", async () => {
    const previous = sets({ direct: { domain: ["a.com"] } });
    start({ custom_ruleset_direct: JSON.stringify(previous.direct) });
    const outcome = editRule(previous, { action: "direct", kind: "domain", value: "a.com" }, "proxy", "domain", "a.com");
    if (outcome.kind !== "saved") throw new Error("expected a save");
    let writes = 0;
    bridge.on("plugin:store|set", (args) => {
      writes++;
      if (writes === 2) return { err: "disk full" };
      store.data()[String(args.key)] = args.value;
      return { ok: null };
    });
    await expect(saveRuleSets(outcome.sets, previous, outcome.changed)).rejects.toBe("disk full");
    const held = (["reject", "direct", "proxy"] as const).filter((action) =>
      parseRuleSet(store.data()[`custom_ruleset_${action}`]).domain.includes("a.com"),
    );
    expect(held.length).toBeGreaterThan(0);
  });

  it("writes each changed action once, in the stored member order", async () => {
    start();
    const next = sets({ reject: { ip_cidr: ["1.0.0.0/8"] } });
    await saveRuleSets(next, emptyRuleSets(), ["reject"]);
    expect(store.data().custom_ruleset_reject).toBe('{"domain":[],"domain_suffix":[],"ip_cidr":["1.0.0.0/8"]}');
    expect(store.writes.map(([, key]) => key)).toEqual(["custom_ruleset_reject"]);
  });
});

describe("merging into a rules template", () => {
  it("leaves out, with a line each, the stored values the core would refuse, and keeps them stored", async () => {
    const stored = JSON.stringify({ domain: ["ok.test", ""], domain_suffix: ["", "s.test"], ip_cidr: ["999.1.2.3/77", "10.0.0.0/8", "1.2.3.4/33"] });
    start({ custom_ruleset_direct: stored });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const config = builtinTemplateObject("tun");
    await mergeCustomRules(config);
    const rules = (config.route as { rules: Record<string, string[]>[] }).rules;
    expect(rules.find((r) => r.domain?.includes(MARKER_HOSTS.direct))).toMatchObject({
      domain: [MARKER_HOSTS.direct, "ok.test"],
      domain_suffix: ["s.test"],
      ip_cidr: ["10.0.0.0/8"],
    });
    expect(warn.mock.calls.map((c) => c[0])).toEqual([
      '[rules] Leaving out a stored direct domain rule the core would refuse: ""',
      '[rules] Leaving out a stored direct domain_suffix rule the core would refuse: ""',
      '[rules] Leaving out a stored direct ip_cidr rule the core would refuse: "999.1.2.3/77"',
      '[rules] Leaving out a stored direct ip_cidr rule the core would refuse: "1.2.3.4/33"',
    ]);
    expect(store.data().custom_ruleset_direct).toBe(stored);
  });

  it("appends each set to its marker rule and leaves the others with the marker host only", async () => {
    start({ custom_ruleset_proxy: JSON.stringify({ domain: ["p.com"], domain_suffix: ["q.com"], ip_cidr: ["1.2.3.0/24"] }) });
    const config = builtinTemplateObject("mixed");
    await mergeCustomRules(config);
    const rules = (config.route as { rules: Record<string, string[]>[] }).rules;
    const marker = (host: string) => rules.find((r) => r.domain?.includes(host))!;
    expect(marker(MARKER_HOSTS.proxy)).toMatchObject({ domain: [MARKER_HOSTS.proxy, "p.com"], domain_suffix: ["q.com"], ip_cidr: ["1.2.3.0/24"] });
    expect(marker(MARKER_HOSTS.reject)).toMatchObject({ domain: [MARKER_HOSTS.reject], domain_suffix: [], ip_cidr: [] });
    expect(marker(MARKER_HOSTS.direct)).toMatchObject({ domain: [MARKER_HOSTS.direct], domain_suffix: [], ip_cidr: [] });
  });

  it("creates missing lists, keeps duplicates and skips a template without markers or rules", async () => {
    start({ custom_ruleset_reject: JSON.stringify({ domain: ["r.com", "r.com"], domain_suffix: [], ip_cidr: ["9.9.9.9/32"] }) });
    const config = { route: { rules: [{ domain: [MARKER_HOSTS.reject], action: "reject" }] } };
    await mergeCustomRules(config);
    expect(config.route.rules[0]).toEqual({ domain: [MARKER_HOSTS.reject, "r.com", "r.com"], domain_suffix: [], ip_cidr: ["9.9.9.9/32"], action: "reject" });
    const global = builtinTemplateObject("mixed-global");
    const before = JSON.stringify(global);
    await mergeCustomRules(global);
    expect(JSON.stringify(global)).toBe(before);
    const noRules = { route: {} };
    await mergeCustomRules(noRules);
    expect(noRules).toEqual({ route: {} });
  });

  // The core refuses a whole configuration over one range it cannot read.
  it("leaves out, with a warning, the ranges the core cannot read and keeps them stored", async () => {
    const stored = JSON.stringify({ domain: ["d.com"], domain_suffix: [], ip_cidr: ["10.0.0.0/8", "d.com", "2001:db8::/129", "::1"] });
    start({ custom_ruleset_direct: stored });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const config = { route: { rules: [{ domain: [MARKER_HOSTS.direct], outbound: "direct" }] } };
    await mergeCustomRules(config);
    expect(config.route.rules[0]).toEqual({ domain: [MARKER_HOSTS.direct, "d.com"], domain_suffix: [], ip_cidr: ["10.0.0.0/8", "::1"], outbound: "direct" });
    expect(warn.mock.calls.map((call) => call[0])).toEqual([
      "[rules] Leaving out a stored direct ip_cidr rule the core would refuse: \"d.com\"",
      "[rules] Leaving out a stored direct ip_cidr rule the core would refuse: \"2001:db8::/129\"",
    ]);
    expect(store.data().custom_ruleset_direct).toBe(stored);
  });
});
