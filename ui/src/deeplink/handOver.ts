// The add form hands an address to the apply flow through the main
// interface's deepLinkApplyUrl; the name typed beside it travels here, keyed
// by that address, and is taken once by the run that imports it.
const typedNames = new Map<string, string>();

export function rememberTypedName(url: string, name: string): void {
  if (name.trim() === "") typedNames.delete(url);
  else typedNames.set(url, name);
}

export function takeTypedName(url: string): string | undefined {
  const name = typedNames.get(url);
  typedNames.delete(url);
  return name;
}
