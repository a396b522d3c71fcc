// The subscription's nodes as the builder passes them to the core: pure, so
// that it runs in the data worker as well as on the page.
import {
  CORE_REFUSED_OUTBOUND_TYPES,
  DROPPED_OUTBOUND_TYPES,
  NODE_ENDPOINT_TYPES,
  stripUnsafeMembers,
  unpairedMember,
  UNSAFE_OUTBOUND_TYPES,
} from "./untrustedOutbounds";

export const SUBSCRIPTION_CONFIG_MISSING = "subscription_config_missing";

type Json = Record<string, unknown>;

function isRecord(value: unknown): value is Json {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

/**
 * The subscription's nodes that may reach the core, in order: no group or
 * utility types, nothing that runs a program, no type the core refuses, no
 * member naming a local file or program (and no node that needed one), no
 * second node of one tag. Each refusal is passed to `warn`. `tags` holds the
 * tags kept so far, shared by the outbounds and the endpoints.
 */
export function selectNodes(outbounds: unknown[], warn: (line: string) => void, tags = new Set<unknown>()): Json[] {
  const kept: Json[] = [];
  for (const entry of outbounds) {
    if (!isRecord(entry)) continue;
    const type = entry.type;
    if (typeof type === "string" && DROPPED_OUTBOUND_TYPES.includes(type)) {
      if (UNSAFE_OUTBOUND_TYPES.includes(type)) warn(`[CONFIG] Dropping outbound of type ${type}: ${String(entry.tag)}`);
      continue;
    }
    if (typeof type === "string" && Object.hasOwn(CORE_REFUSED_OUTBOUND_TYPES, type)) {
      warn(`[CONFIG] Dropping outbound of type ${type}: ${String(entry.tag)}: ${CORE_REFUSED_OUTBOUND_TYPES[type]}`);
      continue;
    }
    if (tags.has(entry.tag)) {
      warn("[CONFIG] Skipping duplicate outbound tag: " + String(entry.tag));
      continue;
    }
    if (!sanitised(entry, warn)) continue;
    tags.add(entry.tag);
    kept.push(entry);
  }
  return kept;
}

/**
 * Removes the members naming a local file or program; false (with a
 * warning) when the node is left in a form the core refuses.
 */
function sanitised(entry: Json, warn: (line: string) => void): boolean {
  let removed = false;
  stripUnsafeMembers(entry, (member) => {
    removed = true;
    warn(`[CONFIG] Removed member ${member} of outbound ${String(entry.tag)}: it names a local file or program`);
  });
  const unpaired = removed ? unpairedMember(entry) : undefined;
  if (unpaired === undefined) return true;
  warn(`[CONFIG] Dropping outbound ${String(entry.tag)}: ${unpaired} is left without its pair once the local files are removed`);
  return false;
}

/** The subscription's WireGuard endpoints that may reach the core, sanitised as the outbounds are. */
function selectEndpoints(endpoints: unknown, warn: (line: string) => void, tags: Set<unknown>): Json[] {
  if (!Array.isArray(endpoints)) return [];
  const kept: Json[] = [];
  for (const entry of endpoints) {
    if (!isRecord(entry) || typeof entry.type !== "string" || !NODE_ENDPOINT_TYPES.includes(entry.type)) continue;
    if (tags.has(entry.tag)) {
      warn("[CONFIG] Skipping duplicate outbound tag: " + String(entry.tag));
      continue;
    }
    if (!sanitised(entry, warn)) continue;
    tags.add(entry.tag);
    kept.push(entry);
  }
  return kept;
}

/**
 * Appends the subscription's kept nodes to the template's outbounds (its
 * WireGuard endpoints to the endpoints) and their tags to the groups at
 * positions 1 and 2. Throws "subscription_config_missing" when the
 * subscription has no outbounds list.
 */
export function addNodes(
  config: { outbounds: unknown[]; endpoints?: unknown },
  subscription: unknown,
  warn: (line: string) => void,
): void {
  const outbounds = isRecord(subscription) ? subscription.outbounds : undefined;
  if (!Array.isArray(outbounds)) throw new Error(SUBSCRIPTION_CONFIG_MISSING);
  const tags = new Set<unknown>();
  const nodes = selectNodes(outbounds, warn, tags);
  const endpoints = selectEndpoints((subscription as Json).endpoints, warn, tags);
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
  if (endpoints.length === 0) return;
  if (!Array.isArray(config.endpoints)) config.endpoints = [];
  for (const endpoint of endpoints) {
    endpoint.domain_resolver = "system";
    group.outbounds.push(endpoint.tag);
    urltest.outbounds.push(endpoint.tag);
    (config.endpoints as unknown[]).push(endpoint);
  }
}
