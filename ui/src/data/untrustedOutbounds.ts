// Subscription content is untrusted, and in TUN mode a privileged core reads
// it. This is the one list of what the builder refuses to pass on: outbound
// types the core itself provides or that make it run a program, and members
// that name a local file or program. Changing it changes what reaches the core.

/** Types dropped as nodes: the template's own group and utility types, and "tor" (runs a program). */
export const DROPPED_OUTBOUND_TYPES: readonly string[] = ["selector", "urltest", "direct", "block", "dns", "tor"];
/** The group and utility types are silently not nodes; these are refused with a warning. */
export const UNSAFE_OUTBOUND_TYPES: readonly string[] = ["tor"];

/**
 * Outbound types the core (1.13 and later) refuses, with the reason written
 * when such a node is dropped: one of them would make it refuse the whole
 * configuration. WireGuard is taken only among the subscription's endpoints.
 */
export const CORE_REFUSED_OUTBOUND_TYPES: Readonly<Record<string, string>> = {
  wireguard: "the core takes WireGuard only as an endpoint",
  shadowsocksr: "the core no longer supports it",
};

/** Endpoint types the builder takes from a subscription as nodes. */
export const NODE_ENDPOINT_TYPES: readonly string[] = ["wireguard"];

/** Members that name a local file or program, removed at any depth of a kept node. */
export const UNSAFE_MEMBER_NAMES: readonly string[] = ["data_directory", "executable_path", "extra_args"];

/**
 * Members that the core takes only together, each given inline or as a file.
 * A node left with one of them once the file members are gone is refused by
 * the core (and with it the whole configuration), so it is dropped.
 */
export const PAIRED_MEMBERS: readonly (readonly [string, string])[] = [["client_certificate", "client_key"]];

// As the core reads a member: an empty list or text is none.
function given(value: unknown): boolean {
  if (value === undefined || value === null) return false;
  return !((Array.isArray(value) || typeof value === "string") && value.length === 0);
}

/** The dotted path of the first object in `value` that holds one member of a pair without the other. */
export function unpairedMember(value: unknown, path = ""): string | undefined {
  if (value === null || typeof value !== "object") return undefined;
  const entries = Array.isArray(value) ? value.map((item, index) => [`[${index}]`, item] as const) : Object.entries(value);
  if (!Array.isArray(value)) {
    const record = value as Record<string, unknown>;
    for (const [a, b] of PAIRED_MEMBERS) {
      if (given(record[a]) !== given(record[b])) return `${path === "" ? "" : `${path}.`}${given(record[a]) ? a : b}`;
    }
  }
  for (const [name, child] of entries) {
    if (child === null || typeof child !== "object") continue;
    const found = unpairedMember(child, name.startsWith("[") || path === "" ? `${path}${name}` : `${path}.${name}`);
    if (found !== undefined) return found;
  }
  return undefined;
}

export function isUnsafeMember(name: string): boolean {
  return name.endsWith("_path") || UNSAFE_MEMBER_NAMES.includes(name);
}

/**
 * Removes unsafe members from a node at any depth, in place; calls `dropped`
 * with the dotted path of each removed member.
 */
export function stripUnsafeMembers(value: unknown, dropped: (path: string) => void, path = ""): void {
  strip(value, dropped, path === "" ? [] : [path]);
}

// A subscription holds tens of thousands of nodes: the path of a member is
// kept as a trail of segments and only joined into text for a removed one.
function strip(value: unknown, dropped: (path: string) => void, trail: string[]): void {
  if (value === null || typeof value !== "object") return;
  if (Array.isArray(value)) {
    for (let index = 0; index < value.length; index++) {
      const item: unknown = value[index];
      if (item === null || typeof item !== "object") continue;
      trail.push(`[${index}]`);
      strip(item, dropped, trail);
      trail.pop();
    }
    return;
  }
  const record = value as Record<string, unknown>;
  for (const name of Object.keys(record)) {
    if (isUnsafeMember(name)) {
      delete record[name];
      dropped(joinTrail(trail, name));
      continue;
    }
    const child = record[name];
    if (child === null || typeof child !== "object") continue;
    trail.push(name);
    strip(child, dropped, trail);
    trail.pop();
  }
}

function joinTrail(trail: string[], name: string): string {
  let text = "";
  for (const segment of trail) text += text === "" || segment.startsWith("[") ? segment : `.${segment}`;
  return text === "" ? name : `${text}.${name}`;
}
