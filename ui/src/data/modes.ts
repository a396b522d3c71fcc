// The template modes and the names ServiceControl needs on every start
// (kept apart from the builder, which is loaded only when a build runs).
import { path as paths } from "../platform";
import { ruleModeOf } from "../settings";

// The four template modes, in the order used wherever all four are handled.
export const TEMPLATE_MODES = ["mixed", "tun", "mixed-global", "tun-global"] as const;
export type TemplateMode = (typeof TEMPLATE_MODES)[number];

export function isTemplateMode(value: unknown): value is TemplateMode {
  return typeof value === "string" && (TEMPLATE_MODES as readonly string[]).includes(value);
}

/** File name of each mode's template on the template endpoint. */
export const REMOTE_FILE_NAMES: Record<TemplateMode, string> = {
  mixed: "mixed-rules.jsonc",
  tun: "tun-rules.jsonc",
  "mixed-global": "mixed-global.jsonc",
  "tun-global": "tun-global.jsonc",
};

/** Label of each mode in the template editor. */
export const MODE_LABELS: Record<TemplateMode, string> = {
  mixed: "Mixed Rules",
  tun: "TUN Rules",
  "mixed-global": "Mixed Global",
  "tun-global": "TUN Global",
};

export const CONFIG_FILE = "config.json";

/** The template mode for a proxy mode and a stored rule mode. */
export function templateModeFor(proxyMode: string, ruleMode: unknown): TemplateMode {
  const global = ruleModeOf(ruleMode) === "global";
  if (proxyMode === "tun") return global ? "tun-global" : "tun";
  return global ? "mixed-global" : "mixed";
}

/** The path of "config.json", which is also the argument of the engine's start. */
export async function configPath(): Promise<string> {
  return paths.join(await paths.appConfigDir(), CONFIG_FILE);
}
