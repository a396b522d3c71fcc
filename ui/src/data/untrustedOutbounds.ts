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
  if (Array.isArray(value)) {
    value.forEach((item, index) => stripUnsafeMembers(item, dropped, `${path}[${index}]`));
    return;
  }
  if (value === null || typeof value !== "object") return;
  const record = value as Record<string, unknown>;
  for (const name of Object.keys(record)) {
    const at = path === "" ? name : `${path}.${name}`;
    if (isUnsafeMember(name)) {
      delete record[name];
      dropped(at);
    } else {
      stripUnsafeMembers(record[name], dropped, at);
    }
  }
}
