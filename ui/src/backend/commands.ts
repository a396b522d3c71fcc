// The application's own commands (the backend's command router), one typed
// function each, so that screens never write a command name. Arguments are a
// JSON object with the keys below; a failure rejects with the backend's
// plain error text.
//
// Engine (state and process):
//   get_engine_state            {}                         -> EngineState object
//   clear_engine_error          {}                         -> null
//   start                       {path, mode}               -> null   (mode: "TunProxy" | "SystemProxy" | "ManualProxy")
//   stop                        {}                         -> null
//   reload_config               {}                         -> null
//   is_running                  {secret}                   -> boolean
//   read_effective_config       {}                         -> string (config.json as the engine reads it)
//   read_logs                   {isError}                  -> string
//   prestart_check              {port?}                    -> {port_occupied, orphan_pids}
//   kill_orphans                {port?}                    -> {success, killed_pids, port_released, message}
//   engine_ensure_installed     {}                         -> null
//   engine_probe                {}                         -> string
//   measure_nodes               {path, nodes, timeoutMs}   -> {tag, delay}[] (the nodes that answered, fastest first)
// Network:
//   fetch_config_with_optimal_dns {url, userAgent}         -> {data, headers, status}
//                                 (data: the parsed 200 body, else null; headers by lower-case name)
//   get_optimal_local_dns_server  {}                       -> string ("" when none answered)
//   verify_deep_link_url          {url}                    -> boolean
//   check_captive_portal_status   {}                       -> number
//   get_captive_redirect_url      {}                       -> string
//   open_browser                  {url}                    -> null
//   ping_google                   {}                       -> boolean (a public page answered through the core)
//   get_lan_ip                    {}                       -> string
// Shell:
//   get_pending_deep_link       {}                         -> {data: string, apply: boolean} | null (taken once)
//   take_startup_notices        {}                         -> StartupNotice[] (taken once; files found unreadable at start)
//   get_app_version             {}                         -> string
//   get_app_paths               {}                         -> {log_dir, data_dir, cache_dir, config_dir, local_data_dir}
//   get_tray_icon               {}                         -> number[] (PNG bytes)
//   open_devtools               {}                         -> null
//   open_directory              {path}                     -> null
//   set_native_window_theme     {theme}                    -> null   (theme: "light" | "dark" | null)
//   create_window               {label, windowTag, title}  -> null
//   version                     {}                         -> string (the core's version output)
import { invoke, invokeTextStream } from "../platform";

export type ProxyModeName = "TunProxy" | "SystemProxy" | "ManualProxy";

export interface PrestartCheckResult {
  port_occupied: boolean;
  orphan_pids: number[];
}

export interface KillOrphansResult {
  success: boolean;
  killed_pids: number[];
  port_released: boolean;
  message: string;
}

export interface FetchConfigResponse {
  data: unknown;
  headers: Record<string, string>;
  status: number;
}

export interface PendingDeepLink {
  data: string;
  apply: boolean;
}

/** A file the backend could not read at start: moved aside and reset, or left as it was. */
export interface StartupNotice {
  kind: "settings_reset" | "database_reset" | "database_unreadable";
  /** The file concerned. */
  file: string;
  /** Where its bytes were kept ("" when it was left in place). */
  copy: string;
  /** What the system or SQLite said. */
  reason: string;
}

const NOTICE_KINDS: readonly string[] = ["settings_reset", "database_reset", "database_unreadable"];

/** The notices of a reply, leaving out any entry that is not one. */
export function startupNoticesOf(reply: unknown): StartupNotice[] {
  if (!Array.isArray(reply)) return [];
  return reply.filter(
    (entry): entry is StartupNotice =>
      typeof entry === "object" &&
      entry !== null &&
      NOTICE_KINDS.includes((entry as StartupNotice).kind) &&
      typeof (entry as StartupNotice).file === "string" &&
      typeof (entry as StartupNotice).copy === "string" &&
      typeof (entry as StartupNotice).reason === "string",
  );
}

export const getEngineState = () => invoke<unknown>("get_engine_state");
export const clearEngineError = () => invoke<null>("clear_engine_error").then(() => undefined);
export const startEngine = (path: string, mode: ProxyModeName) =>
  invoke<null>("start", { path, mode }).then(() => undefined);
export const stopEngine = () => invoke<null>("stop").then(() => undefined);
export const reloadConfig = () => invoke<null>("reload_config").then(() => undefined);
export const isRunning = (secret: string) => invoke<boolean>("is_running", { secret });
export const readEffectiveConfig = () => invoke<string>("read_effective_config");
export const readLogs = (isError: boolean) => invoke<string>("read_logs", { isError });
export const prestartCheck = (port?: number) => invoke<PrestartCheckResult>("prestart_check", { port });
export const killOrphans = (port?: number) => invoke<KillOrphansResult>("kill_orphans", { port });
export const engineEnsureInstalled = () => invoke<null>("engine_ensure_installed").then(() => undefined);
export const engineProbe = () => invoke<string>("engine_probe");
export const measureNodes = (path: string, nodes: string[], timeoutMs: number) =>
  invoke<{ tag: string; delay: number }[]>("measure_nodes", { path, nodes, timeoutMs });

export const fetchConfigWithOptimalDns = (url: string, userAgent: string) =>
  invoke<FetchConfigResponse>("fetch_config_with_optimal_dns", { url, userAgent });
/** The same call, its reply undecoded (JSON text in pieces) for decoding off the main thread. */
export const fetchConfigWithOptimalDnsReply = (url: string, userAgent: string) =>
  invokeTextStream("fetch_config_with_optimal_dns", { url, userAgent });
export const getOptimalLocalDnsServer = () => invoke<string>("get_optimal_local_dns_server");
export const verifyDeepLinkUrl = (url: string) => invoke<boolean>("verify_deep_link_url", { url });
export const checkCaptivePortalStatus = () => invoke<number>("check_captive_portal_status");
export const getCaptiveRedirectUrl = () => invoke<string>("get_captive_redirect_url");
export const openBrowser = (url: string) => invoke<null>("open_browser", { url }).then(() => undefined);
export const pingGoogle = () => invoke<boolean>("ping_google");
export const getLanIp = () => invoke<string>("get_lan_ip");

export const getPendingDeepLink = () => invoke<PendingDeepLink | null>("get_pending_deep_link");
export const takeStartupNotices = () => invoke<unknown>("take_startup_notices").then(startupNoticesOf);
export const getAppVersion = () => invoke<string>("get_app_version");
export interface AppPaths {
  log_dir: string;
  data_dir: string;
  cache_dir: string;
  config_dir: string;
  local_data_dir: string;
}
export const getAppPaths = () => invoke<AppPaths>("get_app_paths");
export const getTrayIcon = () => invoke<number[]>("get_tray_icon");
export const openDevtools = () => invoke<null>("open_devtools").then(() => undefined);
export const openDirectory = (path: string) => invoke<null>("open_directory", { path }).then(() => undefined);
export const setNativeWindowTheme = (theme: "light" | "dark" | null) =>
  invoke<null>("set_native_window_theme", { theme }).then(() => undefined);
export const createWindow = (label: string, windowTag: string, title: string) =>
  invoke<null>("create_window", { label, windowTag, title }).then(() => undefined);
export const coreVersion = () => invoke<string>("version");
