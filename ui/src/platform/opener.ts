// Opening addresses and files with the desktop's default programs.
//
// Commands:
//   plugin:opener|open_url           {url: string, with?: string}   http(s), mailto and tel only -> null
//   plugin:opener|open_path          {path: string, with?: string}                               -> null
//   plugin:opener|reveal_item_in_dir {paths: string[]}                                            -> null
import { invoke } from "./core";

export async function openUrl(url: string, openWith?: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url, with: openWith });
}

export async function openPath(path: string, openWith?: string): Promise<void> {
  await invoke("plugin:opener|open_path", { path, with: openWith });
}

export async function revealItemInDir(path: string | string[]): Promise<void> {
  await invoke("plugin:opener|reveal_item_in_dir", { paths: Array.isArray(path) ? path : [path] });
}
