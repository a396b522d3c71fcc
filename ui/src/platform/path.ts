// Paths. The application directories come from the backend; the rest is pure
// POSIX path arithmetic done here (the product runs on Linux only).
//
// Commands:
//   plugin:path|resolve_directory {directory: BaseDirectory, path?: string}
//     -> string: the directory (joined with `path` when given), absolute
import { invoke } from "./core";

export type BaseDirectory = "AppConfig" | "AppData" | "AppLocalData" | "AppCache" | "AppLog" | "Resource" | "Temp" | "Home";

export function resolveDirectory(directory: BaseDirectory, path?: string): Promise<string> {
  return invoke<string>("plugin:path|resolve_directory", { directory, path });
}

export const appConfigDir = () => resolveDirectory("AppConfig");
export const appDataDir = () => resolveDirectory("AppData");
export const appLocalDataDir = () => resolveDirectory("AppLocalData");
export const appCacheDir = () => resolveDirectory("AppCache");
export const appLogDir = () => resolveDirectory("AppLog");
export const resourceDir = () => resolveDirectory("Resource");
export const tempDir = () => resolveDirectory("Temp");
export const homeDir = () => resolveDirectory("Home");

export const sep = "/";

export function isAbsolute(path: string): boolean {
  return path.startsWith("/");
}

/** Collapses "." and "..", repeated and trailing separators. */
export function normalize(path: string): string {
  if (path === "") return ".";
  const absolute = isAbsolute(path);
  const parts: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") {
      if (parts.length > 0 && parts[parts.length - 1] !== "..") parts.pop();
      else if (!absolute) parts.push("..");
      continue;
    }
    parts.push(part);
  }
  const joined = parts.join("/");
  if (absolute) return "/" + joined;
  return joined === "" ? "." : joined;
}

export function join(...paths: string[]): string {
  return normalize(paths.filter((p) => p !== "").join("/"));
}

/** Like join, but an absolute segment starts over (as in a shell's cd). */
export function resolve(...paths: string[]): string {
  let result = "";
  for (const p of paths) {
    if (p === "") continue;
    result = isAbsolute(p) || result === "" ? p : `${result}/${p}`;
  }
  return normalize(result);
}

export function basename(path: string, ext?: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const base = trimmed.slice(trimmed.lastIndexOf("/") + 1);
  return ext && base.endsWith(ext) && base !== ext ? base.slice(0, -ext.length) : base;
}

export function dirname(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const index = trimmed.lastIndexOf("/");
  if (index < 0) return ".";
  if (index === 0) return "/";
  return trimmed.slice(0, index);
}

/** The extension without its dot ("json" for "a/b.json"), "" when none. */
export function extname(path: string): string {
  const base = basename(path);
  const index = base.lastIndexOf(".");
  return index <= 0 ? "" : base.slice(index + 1);
}
