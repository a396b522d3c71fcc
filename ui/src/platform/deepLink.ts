// Deep links of the application's URL scheme.
//
// Commands:
//   plugin:deep-link|get_current {} -> string[] | null (the links found on the start-up command line)
// Event "deep-link://new-url", payload string[]: links handed over while running.
import { invoke, listen, type UnlistenFn } from "./core";

export function getCurrent(): Promise<string[] | null> {
  return invoke<string[] | null>("plugin:deep-link|get_current");
}

export function onOpenUrl(handler: (urls: string[]) => void): Promise<UnlistenFn> {
  return listen<string[]>("deep-link://new-url", (m) => handler(m.payload ?? []));
}
