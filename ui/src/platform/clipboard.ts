// The system clipboard through the backend (works without a user gesture).
//
// Commands:
//   plugin:clipboard-manager|write_text {text: string} -> null
//   plugin:clipboard-manager|read_text  {}             -> string
import { invoke } from "./core";

export async function writeText(text: string): Promise<void> {
  await invoke("plugin:clipboard-manager|write_text", { text });
}

export function readText(): Promise<string> {
  return invoke<string>("plugin:clipboard-manager|read_text");
}
