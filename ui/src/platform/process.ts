// The application process.
//
// Commands:
//   plugin:process|exit    {code: number} -> never answers when it succeeds
//   plugin:process|restart {}             -> starts a new instance, then exits
import { invoke } from "./core";

export async function exit(code = 0): Promise<void> {
  await invoke("plugin:process|exit", { code });
}

export async function relaunch(): Promise<void> {
  await invoke("plugin:process|restart");
}
