// The subscription's nodes as the builder passes them to the core: pure, so
// that it runs in the data worker as well as on the page. The same rules
// decide whether a provider's reply is a configuration at all.
import { DROPPED_OUTBOUND_TYPES, stripUnsafeMembers, UNSAFE_OUTBOUND_TYPES } from "./untrustedOutbounds";

export const SUBSCRIPTION_CONFIG_MISSING = "subscription_config_missing";

type Json = Record<string, unknown>;

function isRecord(value: unknown): value is Json {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function isDroppedType(entry: Json): boolean {
  return typeof entry.type === "string" && DROPPED_OUTBOUND_TYPES.includes(entry.type);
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
 * an object, an outbounds list, and in it a node of a usable type and tag.
 */
export function holdsNodes(data: unknown): boolean {
  if (!isRecord(data) || !Array.isArray(data.outbounds)) return false;
  return data.outbounds.some((entry) => isRecord(entry) && !isDroppedType(entry) && hasUsableTag(entry));
}

/**
 * The subscription's nodes that may reach the core, in order: no group or
 * utility types, nothing that runs a program, no member naming a local file
 * or program, a non-empty text tag that neither the template's own
 * outbounds (`reserved`) nor an earlier node holds. Each refusal is passed
 * to `warn`.
 */
export function selectNodes(outbounds: unknown[], warn: (line: string) => void, reserved: ReadonlySet<string> = new Set()): Json[] {
  const kept: Json[] = [];
  const tags = new Set<string>();
  for (const entry of outbounds) {
    if (!isRecord(entry)) continue;
    if (isDroppedType(entry)) {
      if (UNSAFE_OUTBOUND_TYPES.includes(entry.type as string)) warn(`[CONFIG] Dropping outbound of type ${String(entry.type)}: ${String(entry.tag)}`);
      continue;
    }
    if (!hasUsableTag(entry)) {
      warn(`[CONFIG] Dropping outbound without a text tag: ${shownTag(entry.tag)}`);
      continue;
    }
    const tag = entry.tag;
    if (reserved.has(tag)) {
      warn(`[CONFIG] Dropping outbound whose tag the template's own outbounds use: ${tag}`);
      continue;
    }
    if (tags.has(tag)) {
      warn("[CONFIG] Skipping duplicate outbound tag: " + tag);
      continue;
    }
    stripUnsafeMembers(entry, (member) =>
      warn(`[CONFIG] Removed member ${member} of outbound ${tag}: it names a local file or program`),
    );
    tags.add(tag);
    kept.push(entry);
  }
  return kept;
}

/** The tags of the template's own outbounds, which no node may take. */
export function templateTags(outbounds: unknown[]): Set<string> {
  const tags = new Set<string>();
  for (const entry of outbounds) if (isRecord(entry) && typeof entry.tag === "string") tags.add(entry.tag);
  return tags;
}

/**
 * Appends the subscription's kept nodes to the template's outbounds and
 * their tags to the groups at positions 1 and 2. Throws
 * "subscription_config_missing" when the subscription has no outbounds list.
 */
export function addNodes(config: { outbounds: unknown[] }, subscription: unknown, warn: (line: string) => void): void {
  const outbounds = isRecord(subscription) ? subscription.outbounds : undefined;
  if (!Array.isArray(outbounds)) throw new Error(SUBSCRIPTION_CONFIG_MISSING);
  const nodes = selectNodes(outbounds, warn, templateTags(config.outbounds));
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
