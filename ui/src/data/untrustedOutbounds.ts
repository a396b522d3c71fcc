// Subscription content is untrusted, and in TUN mode a privileged core reads
// it. This is the one list of what the builder refuses to pass on: outbound
// types the core itself provides or that make it run a program, and members
// that name a local file or program. Changing it changes what reaches the core.

/** Types dropped as nodes: the template's own group and utility types, and "tor" (runs a program). */
export const DROPPED_OUTBOUND_TYPES: readonly string[] = ["selector", "urltest", "direct", "block", "dns", "tor"];
/** The group and utility types are silently not nodes; these are refused with a warning. */
export const UNSAFE_OUTBOUND_TYPES: readonly string[] = ["tor"];

/** Members that name a local file or program, removed at any depth of a kept node. */
export const UNSAFE_MEMBER_NAMES: readonly string[] = ["data_directory", "executable_path", "extra_args"];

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
