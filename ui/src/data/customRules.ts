// The user's routing rules: one rule set per action in the settings store,
// the editor's operations on them as pure functions, and their merge into the
// marker rules of the rule templates.
import { z } from "zod";
import { customRulesetKey, type RuleAction } from "../settings";
import { getStoreValue, setStoreValue } from "../settings/store";
import { MARKER_HOSTS } from "./builtinTemplates";

export type { RuleAction };
/** Actions in priority order: the core applies the first rule that matches. */
export const RULE_ACTIONS: readonly RuleAction[] = ["reject", "direct", "proxy"];
export const RULE_KINDS = ["domain", "domain_suffix", "ip_cidr"] as const;
export type RuleKind = (typeof RULE_KINDS)[number];

export interface CustomRuleSet {
  domain: string[];
  domain_suffix: string[];
  ip_cidr: string[];
}
export type RuleSets = Record<RuleAction, CustomRuleSet>;

export interface Rule {
  action: RuleAction;
  kind: RuleKind;
  value: string;
}

export function emptyRuleSet(): CustomRuleSet {
  return { domain: [], domain_suffix: [], ip_cidr: [] };
}

export function emptyRuleSets(): RuleSets {
  return { reject: emptyRuleSet(), direct: emptyRuleSet(), proxy: emptyRuleSet() };
}

function cloneSets(sets: RuleSets): RuleSets {
  return {
    reject: cloneSet(sets.reject),
    direct: cloneSet(sets.direct),
    proxy: cloneSet(sets.proxy),
  };
}

function cloneSet(set: CustomRuleSet): CustomRuleSet {
  return { domain: [...set.domain], domain_suffix: [...set.domain_suffix], ip_cidr: [...set.ip_cidr] };
}

const textValue = z.string();

/** A stored rule set's text as a set; anything unreadable reads as empty lists. */
export function parseRuleSet(text: unknown): CustomRuleSet {
  if (typeof text !== "string" || text === "") return emptyRuleSet();
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch (error) {
    console.error("解析自定义规则集失败:", error);
    return emptyRuleSet();
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) return emptyRuleSet();
  const record = value as Record<string, unknown>;
  const set = emptyRuleSet();
  // Only texts reach the core's rules; anything else in a list is dropped.
  for (const kind of RULE_KINDS) {
    const list = record[kind];
    if (Array.isArray(list)) set[kind] = list.filter((value): value is string => textValue.safeParse(value).success);
  }
  return set;
}

export async function loadCustomRuleSet(action: RuleAction): Promise<CustomRuleSet> {
  return parseRuleSet(await getStoreValue(customRulesetKey(action)));
}

export function saveCustomRuleSet(action: RuleAction, set: CustomRuleSet): Promise<void> {
  const ordered = { domain: set.domain, domain_suffix: set.domain_suffix, ip_cidr: set.ip_cidr };
  return setStoreValue(customRulesetKey(action), JSON.stringify(ordered));
}

export async function loadAllRuleSets(): Promise<RuleSets> {
  const [reject, direct, proxy] = await Promise.all(RULE_ACTIONS.map(loadCustomRuleSet));
  return { reject, direct, proxy };
}

export function sameFamilyKinds(kind: RuleKind): RuleKind[] {
  return kind === "ip_cidr" ? ["ip_cidr"] : ["domain", "domain_suffix"];
}

function isEmptySet(set: CustomRuleSet): boolean {
  return RULE_KINDS.every((kind) => set[kind].length === 0);
}

function asList(value: unknown): unknown[] | undefined {
  return Array.isArray(value) ? value : undefined;
}

/** Appends the stored rule sets to the marker rules of a configuration. */
export async function mergeCustomRules(config: Record<string, unknown>): Promise<void> {
  mergeRuleSets(config, await loadAllRuleSets());
}

export function mergeRuleSets(config: Record<string, unknown>, sets: RuleSets): void {
  const route = config.route as Record<string, unknown> | undefined;
  const rules = asList(route?.rules);
  if (!rules) return;
  for (const action of RULE_ACTIONS) {
    const set = sets[action];
    if (isEmptySet(set)) continue;
    const marker = rules.find((rule): rule is Record<string, unknown> => {
      if (rule === null || typeof rule !== "object") return false;
      const domains = asList((rule as Record<string, unknown>).domain);
      return domains !== undefined && domains.includes(MARKER_HOSTS[action]);
    });
    if (!marker) continue;
    for (const kind of RULE_KINDS) {
      const list = asList(marker[kind]) ?? [];
      for (const value of set[kind]) {
        // The core refuses the whole configuration over one range it cannot
        // read, so such a value is left out of this build (it stays stored).
        if (kind === "ip_cidr" && !isCoreIpRange(value)) {
          console.warn(`[rules] skipping ${action} ip_cidr value the core cannot read: ${value}`);
          continue;
        }
        list.push(value);
      }
      marker[kind] = list;
    }
  }
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

/** An address or a range as the core reads an ip_cidr value: IPv4 or IPv6, with an optional prefix length. */
export function isCoreIpRange(value: string): boolean {
  const slash = value.indexOf("/");
  const address = slash < 0 ? value : value.slice(0, slash);
  const bits = slash < 0 ? undefined : value.slice(slash + 1);
  // An IPv6 address may name its interface ("fe80::1%eth0").
  const zone = address.indexOf("%");
  const bare = zone < 0 ? address : address.slice(0, zone);
  let max: number;
  if (zone < 0 && IPV4.test(address)) max = 32;
  else if (bare.includes(":") && !/[^0-9a-fA-F:.]/.test(bare) && zone !== address.length - 1 && isIpv6(bare)) max = 128;
  else return false;
  return bits === undefined || (/^(0|[1-9]\d{0,2})$/.test(bits) && Number(bits) <= max);
}

function isIpv6(address: string): boolean {
  try {
    return new URL(`http://[${address}]/`).hostname !== "";
  } catch {
    return false;
  }
}

// ---- the editor's operations ----

/** All rules in action, kind and value order (values compared as the locale does). */
export function flattenRules(sets: RuleSets): Rule[] {
  const out: Rule[] = [];
  for (const action of RULE_ACTIONS) {
    for (const kind of RULE_KINDS) {
      const values = [...sets[action][kind]].sort((a, b) => a.localeCompare(b));
      for (const value of values) out.push({ action, kind, value });
    }
  }
  return out;
}

export const FILTER_THRESHOLD = 12;

export function filterRules(rules: Rule[], filter: string): Rule[] {
  const needle = filter.trim().toLowerCase();
  if (needle === "") return rules;
  return rules.filter((rule) => rule.value.toLowerCase().includes(needle));
}

export function splitInput(input: string): string[] {
  return input
    .split(/[\r\n,]+/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

export type AddOutcome =
  | { kind: "empty" }
  | { kind: "exists" }
  | { kind: "added"; sets: RuleSets; added: number; dupes: number; conflict: boolean };

/** Adds every piece of the input to one action's kind, counting duplicates and noting conflicts. */
export function addRules(sets: RuleSets, action: RuleAction, kind: RuleKind, input: string): AddOutcome {
  const pieces = splitInput(input);
  if (pieces.length === 0) return { kind: "empty" };
  const next = cloneSets(sets);
  const list = next[action][kind];
  let added = 0;
  let dupes = 0;
  let conflict = false;
  for (const piece of pieces) {
    if (list.includes(piece)) {
      dupes++;
      continue;
    }
    list.push(piece);
    added++;
    if (heldElsewhere(next, action, piece)) conflict = true;
  }
  if (added === 0) return { kind: "exists" };
  return { kind: "added", sets: next, added, dupes, conflict };
}

function heldElsewhere(sets: RuleSets, action: RuleAction, value: string): boolean {
  return RULE_ACTIONS.some((other) => other !== action && RULE_KINDS.some((kind) => sets[other][kind].includes(value)));
}

export type AddToast =
  | { key: "rules_bulk_added"; added: number; dupes: number }
  | { key: "rule_conflict_other_action" }
  | { key: "add_success" };

export function addToast(outcome: { added: number; dupes: number; conflict: boolean }): AddToast {
  if (outcome.added > 1 || outcome.dupes > 0) return { key: "rules_bulk_added", added: outcome.added, dupes: outcome.dupes };
  if (outcome.conflict) return { key: "rule_conflict_other_action" };
  return { key: "add_success" };
}

export type EditOutcome =
  | { kind: "empty" }
  | { kind: "unchanged" }
  | { kind: "exists" }
  | { kind: "saved"; sets: RuleSets; changed: RuleAction[]; conflict: boolean };

/** Replaces one rule by the chosen action, kind and value. */
export function editRule(sets: RuleSets, rule: Rule, action: RuleAction, kind: RuleKind, input: string): EditOutcome {
  const value = input.trim();
  if (value === "") return { kind: "empty" };
  if (action === rule.action && kind === rule.kind && value === rule.value) return { kind: "unchanged" };
  const next = cloneSets(sets);
  const from = next[rule.action][rule.kind];
  const index = from.indexOf(rule.value);
  if (index >= 0) from.splice(index, 1);
  if (next[action][kind].includes(value)) return { kind: "exists" };
  next[action][kind].push(value);
  const changed = action === rule.action ? [action] : [rule.action, action];
  return { kind: "saved", sets: next, changed, conflict: heldElsewhere(next, action, value) };
}

export function deleteRule(sets: RuleSets, rule: Rule): RuleSets {
  const next = cloneSets(sets);
  next[rule.action][rule.kind] = next[rule.action][rule.kind].filter((value) => value !== rule.value);
  return next;
}

/**
 * Writes the changed actions' sets. When a rule moves between actions, the
 * target is written first: should the second write fail, the rule stands
 * under both actions rather than under none, and the earlier sets are
 * restored where a write already went through.
 */
export async function saveRuleSets(next: RuleSets, previous: RuleSets, changed: RuleAction[]): Promise<void> {
  const order = [...changed].reverse();
  const written: RuleAction[] = [];
  try {
    for (const action of order) {
      await saveCustomRuleSet(action, next[action]);
      written.push(action);
    }
  } catch (error) {
    // The move did not complete: put back what was written, so the stored sets
    // are the previous ones (the rule under its old action) as far as the
    // store lets us.
    for (const action of written) await saveCustomRuleSet(action, previous[action]).catch(() => {});
    throw error;
  }
}
