// The subscription's nodes as the builder passes them to the core: pure, so
// that it runs in the data worker as well as on the page.
import { DROPPED_OUTBOUND_TYPES, stripUnsafeMembers, UNSAFE_OUTBOUND_TYPES } from "./untrustedOutbounds";

export const SUBSCRIPTION_CONFIG_MISSING = "subscription_config_missing";

type Json = Record<string, unknown>;

function isRecord(value: unknown): value is Json {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/**
 * The subscription's nodes that may reach the core, in order: no group or
 * utility types, nothing that runs a program, no member naming a local file
 * or program, no second node of one tag. Each refusal is passed to `warn`.
 */
export function selectNodes(outbounds: unknown[], warn: (line: string) => void): Json[] {
  const kept: Json[] = [];
  const tags = new Set<unknown>();
  for (const entry of outbounds) {
    if (!isRecord(entry)) continue;
    const type = entry.type;
    if (typeof type === "string" && DROPPED_OUTBOUND_TYPES.includes(type)) {
      if (UNSAFE_OUTBOUND_TYPES.includes(type)) warn(`[CONFIG] Dropping outbound of type ${type}: ${String(entry.tag)}`);
      continue;
    }
    if (tags.has(entry.tag)) {
      warn("[CONFIG] Skipping duplicate outbound tag: " + String(entry.tag));
      continue;
    }
    stripUnsafeMembers(entry, (member) =>
      warn(`[CONFIG] Removed member ${member} of outbound ${String(entry.tag)}: it names a local file or program`),
    );
    tags.add(entry.tag);
    kept.push(entry);
  }
  return kept;
}

/**
 * Appends the subscription's kept nodes to the template's outbounds and
 * their tags to the groups at positions 1 and 2. Throws
 * "subscription_config_missing" when the subscription has no outbounds list.
 */
export function addNodes(config: { outbounds: unknown[] }, subscription: unknown, warn: (line: string) => void): void {
  const outbounds = isRecord(subscription) ? subscription.outbounds : undefined;
  if (!Array.isArray(outbounds)) throw new Error(SUBSCRIPTION_CONFIG_MISSING);
  const nodes = selectNodes(outbounds, warn);
  const group = config.outbounds[1] as { outbounds: unknown[] };
  const urltest = config.outbounds[2] as { outbounds: unknown[] };
  // One loop, no spread: spreading a list of 100,000 tags into push() would
  // pass them as arguments and overflow the engine's stack.
  for (const node of nodes) {
    node.domain_resolver = "system";
    group.outbounds.push(node.tag);
    urltest.outbounds.push(node.tag);
    config.outbounds.push(node);
  }
}
