// Facts about the application itself.
//
// Commands (no arguments):
//   plugin:app|name                -> string
//   plugin:app|version             -> string
//   plugin:app|identifier          -> string
//   plugin:app|default_window_icon -> string (base64 PNG) | null
import { invoke } from "./core";
import { base64ToBytes } from "./bytes";

export const getName = () => invoke<string>("plugin:app|name");
export const getVersion = () => invoke<string>("plugin:app|version");
export const getIdentifier = () => invoke<string>("plugin:app|identifier");

export async function defaultWindowIcon(): Promise<Uint8Array | null> {
  const png = await invoke<string | null>("plugin:app|default_window_icon");
  return png ? base64ToBytes(png) : null;
}
