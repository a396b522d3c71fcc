// Start with the desktop session: an XDG autostart entry whose command line
// carries the launch arguments the backend registered (e.g. "--silent").
//
// Commands:
//   plugin:autostart|enable     {} -> null (writes the entry)
//   plugin:autostart|disable    {} -> null (removes it)
//   plugin:autostart|is_enabled {} -> boolean
import { invoke } from "./core";

export async function enable(): Promise<void> {
  await invoke("plugin:autostart|enable");
}

export async function disable(): Promise<void> {
  await invoke("plugin:autostart|disable");
}

export function isEnabled(): Promise<boolean> {
  return invoke<boolean>("plugin:autostart|is_enabled");
}
