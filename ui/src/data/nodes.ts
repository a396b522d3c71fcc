// The subscription's nodes as the builder passes them to the core: pure, so
// that it runs in the data worker as well as on the page. The same rules
// decide whether a provider's reply is a configuration at all.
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
type Warn = (line: string) => void;

function isRecord(value: unknown): value is Json {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function isDroppedType(entry: Json): boolean {
  return typeof entry.type === "string" && DROPPED_OUTBOUND_TYPES.includes(entry.type);
}

function isCoreRefusedType(entry: Json): boolean {
  return typeof entry.type === "string" && Object.hasOwn(CORE_REFUSED_OUTBOUND_TYPES, entry.type);
}

function isNodeEndpoint(entry: unknown): entry is Json {
  return isRecord(entry) && typeof entry.type === "string" && NODE_ENDPOINT_TYPES.includes(entry.type);
}

/** The core names outbounds by tag: a node without a text tag cannot be chosen, listed or told apart. */
function hasUsableTag(entry: Json): entry is Json & { tag: string } {
  return typeof entry.tag === "string" && entry.tag !== "";
}

/** A tag as a log line may show it: a provider can send any JSON value, of any size. */
function shownTag(tag: unknown): string {
  const text = tag === undefined ? "(none)" : JSON.stringify(tag);
  return text.length > 80 ? `${text.slice(0, 77)}...` : text;
}

/**
 * True when a reply holds at least one node the builder would keep (leaving
 * aside the template's own tags, which may change before the next build):
 * an object, an outbounds list, and in it (or in its endpoints) a node of a
 * usable type and tag.
 */
export function holdsNodes(data: unknown): boolean {
  if (!isRecord(data) || !Array.isArray(data.outbounds)) return false;
  const usableOutbound = (entry: unknown) => isRecord(entry) && !isDroppedType(entry) && !isCoreRefusedType(entry) && hasUsableTag(entry);
  const usableEndpoint = (entry: unknown) => isNodeEndpoint(entry) && hasUsableTag(entry);
  return data.outbounds.some(usableOutbound) || (Array.isArray(data.endpoints) && data.endpoints.some(usableEndpoint));
}

/**
 * Whether one node (an outbound or an endpoint of a usable type) may reach
 * the core: a non-empty text tag that neither the template's own outbounds
 * (`reserved`) nor an earlier node (`tags`) holds, and no member naming a
 * local file or program (such members are removed; a node left in a form
 * the core refuses without them is dropped). Each refusal goes to `warn`;
 * a kept node's tag is added to `tags`.
 */
function accepted(entry: Json, warn: Warn, reserved: ReadonlySet<string>, tags: Set<string>): entry is Json & { tag: string } {
  if (!hasUsableTag(entry)) {
    warn(`[CONFIG] Dropping outbound without a text tag: ${shownTag(entry.tag)}`);
    return false;
  }
  const tag = entry.tag;
  if (reserved.has(tag)) {
    warn(`[CONFIG] Dropping outbound whose tag the template's own outbounds use: ${tag}`);
    return false;
  }
  if (tags.has(tag)) {
    warn("[CONFIG] Skipping duplicate outbound tag: " + tag);
    return false;
  }
  let removed = false;
  stripUnsafeMembers(entry, (member) => {
    removed = true;
    warn(`[CONFIG] Removed member ${member} of outbound ${tag}: it names a local file or program`);
  });
  const unpaired = removed ? unpairedMember(entry) : undefined;
  if (unpaired !== undefined) {
    warn(`[CONFIG] Dropping outbound ${tag}: ${unpaired} is left without its pair once the local files are removed`);
    return false;
  }
  tags.add(tag);
  return true;
}

/**
 * The subscription's nodes that may reach the core, in order: no group or
 * utility types, nothing that runs a program, no type the core refuses, and
 * each node `accepted`. `tags` holds the tags kept so far, shared by the
 * outbounds and the endpoints.
 */
export function selectNodes(
  outbounds: unknown[],
  warn: Warn,
  reserved: ReadonlySet<string> = new Set(),
  tags = new Set<string>(),
): Json[] {
  const kept: Json[] = [];
  for (const entry of outbounds) {
    if (!isRecord(entry)) continue;
    if (isDroppedType(entry)) {
      if (UNSAFE_OUTBOUND_TYPES.includes(entry.type as string)) warn(`[CONFIG] Dropping outbound of type ${String(entry.type)}: ${String(entry.tag)}`);
      continue;
    }
    if (isCoreRefusedType(entry)) {
      const type = entry.type as string;
      warn(`[CONFIG] Dropping outbound of type ${type}: ${String(entry.tag)}: ${CORE_REFUSED_OUTBOUND_TYPES[type]}`);
      continue;
    }
    if (accepted(entry, warn, reserved, tags)) kept.push(entry);
  }
  return kept;
}

/** The subscription's WireGuard endpoints that may reach the core, held to the same rules as the outbounds. */
function selectEndpoints(endpoints: unknown, warn: Warn, reserved: ReadonlySet<string>, tags: Set<string>): Json[] {
  if (!Array.isArray(endpoints)) return [];
  return endpoints.filter((entry): entry is Json => isNodeEndpoint(entry) && accepted(entry, warn, reserved, tags));
}

/** The tags of the template's own outbounds, which no node may take. */
export function templateTags(outbounds: unknown[]): Set<string> {
  const tags = new Set<string>();
  for (const entry of outbounds) if (isRecord(entry) && typeof entry.tag === "string") tags.add(entry.tag);
  return tags;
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
  warn: Warn,
): void {
  const outbounds = isRecord(subscription) ? subscription.outbounds : undefined;
  if (!Array.isArray(outbounds)) throw new Error(SUBSCRIPTION_CONFIG_MISSING);
  const reserved = templateTags(config.outbounds);
  const tags = new Set<string>();
  const nodes = selectNodes(outbounds, warn, reserved, tags);
  const endpoints = selectEndpoints((subscription as Json).endpoints, warn, reserved, tags);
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
