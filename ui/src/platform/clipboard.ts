// The system clipboard through the backend (works without a user gesture).
//
// Commands:
//   plugin:clipboard-manager|write_text {text: string} -> null
import { invoke } from "./core";

export async function writeText(text: string): Promise<void> {
  await invoke("plugin:clipboard-manager|write_text", { text });
}
