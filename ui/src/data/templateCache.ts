// The current template of each mode, cached in the settings store, its
// source (the default address, an address of the user's, or a dropped file)
// and the refresh of the caches from their sources.
import { parse as parseJsonc, type ParseError } from "jsonc-parser";
import { errorText, http } from "../platform";
import { SettingKey } from "../settings";
import { getStoreValue, setStoreValue, settingsStore } from "../settings/store";
import { templateVersion } from "../utils/sing-box-version";
import { builtinTemplateObject } from "./builtinTemplates";
import { endpoint, EndpointKey } from "./endpoints";
import { isTemplateMode, REMOTE_FILE_NAMES, TEMPLATE_MODES, type TemplateMode } from "./modes";
import { templateProblem } from "./templateValidation";

/** The branch the built-in templates follow, used when no update channel is stored. */
export const BUILD_TEMPLATE_BRANCH = "dev";
export const LOCAL_FILE_PATH = "local file";
export const PRIME_TIMEOUT_MS = 60000;

const STAGES = ["stable", "beta", "dev"];

export function templateCacheKey(mode: TemplateMode): string {
  return `key-sing-box-${templateVersion}-${mode}-template-config-cache-v2`;
}

export function templatePathKey(mode: TemplateMode): string {
  return `key-sing-box-${templateVersion}-${mode}-template-path`;
}

/** The template branch: the stored update channel when it is one, else the build's branch. */
export function templateBranch(storedStage: unknown, buildBranch: string = BUILD_TEMPLATE_BRANCH): string {
  if (!STAGES.includes(buildBranch)) throw new Error(`invalid build-time template branch "${buildBranch}"`);
  return typeof storedStage === "string" && STAGES.includes(storedStage) ? storedStage : buildBranch;
}

export function templateUrlFor(mode: TemplateMode, branch: string): string {
  return `${endpoint(EndpointKey.templateBase)}/raw/refs/heads/${branch}/conf/${templateVersion}/zh-cn/${REMOTE_FILE_NAMES[mode]}`;
}

/** The default address of a mode's template; the empty text for anything that is not a mode. */
export async function defaultTemplateUrl(mode: string): Promise<string> {
  if (!isTemplateMode(mode)) return "";
  return templateUrlFor(mode, templateBranch(await getStoreValue(SettingKey.stageVersion)));
}

/** The source of a mode's template: the stored path, else the default address. */
export async function getTemplatePath(mode: TemplateMode): Promise<string> {
  const stored = await getStoreValue(templatePathKey(mode));
  const path = typeof stored === "string" && stored !== "" ? stored : await defaultTemplateUrl(mode);
  console.debug(`Config template path for mode "${mode}": ${path}`);
  return path;
}

export function setTemplatePath(mode: TemplateMode, path: string): Promise<void> {
  return setStoreValue(templatePathKey(mode), path);
}

// A fingerprint of the generated templates stands for their revision.
function fingerprint(text: string): string {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193);
  }
  return (hash >>> 0).toString(16).padStart(8, "0");
}

export function builtinOrigin(): string {
  const all = TEMPLATE_MODES.map((mode) => JSON.stringify(builtinTemplateObject(mode))).join("\n");
  return `(source=generated from the endpoint table, branch=${BUILD_TEMPLATE_BRANCH}, revision=${fingerprint(all)})`;
}

/** The built-in template of a mode as compact JSON text. */
export function builtinTemplate(mode: string): string {
  if (!isTemplateMode(mode)) throw new Error(`[template] no built-in fallback for mode="${mode}" ${builtinOrigin()}`);
  return JSON.stringify(builtinTemplateObject(mode));
}

/** A freshly parsed copy of the mode's cached template, seeding the cache when it is empty. */
export async function loadTemplate(mode: TemplateMode): Promise<Record<string, unknown>> {
  const key = templateCacheKey(mode);
  let text = await getStoreValue(key);
  if (text === undefined || text === null || text === "") {
    text = builtinTemplate(mode);
    await setStoreValue(key, text);
    console.info(`[template] cache empty for mode=${mode}, seeded built-in snapshot`);
  }
  if (typeof text !== "string") throw new Error(`[template] cached template for mode=${mode} is not text`);
  return JSON.parse(text) as Record<string, unknown>;
}

/** The address with its "_" query parameter set to `ms`, keeping any query it has. */
export function cacheBustedUrl(address: string, ms: number): string {
  const url = new URL(address);
  url.searchParams.set("_", String(ms));
  return url.toString();
}

type FetchOutcome = { template: Record<string, unknown> } | { failure: string };

/** Reads a template body: JSON with comments and trailing commas, nothing else. */
export function parseTemplateText(text: string): { value: Record<string, unknown> } | { problem: string } {
  const errors: ParseError[] = [];
  const value: unknown = parseJsonc(text, errors, { allowTrailingComma: true, disallowComments: false });
  if (errors.length > 0) return { problem: `syntax error at offset ${errors[0].offset}` };
  const problem = templateProblem(value);
  if (problem) return { problem };
  return { value: value as Record<string, unknown> };
}

async function fetchRemoteTemplate(mode: TemplateMode, address: string): Promise<FetchOutcome> {
  const controller = new AbortController();
  const timer = setTimeout(
    () => controller.abort(new Error(`time-out after ${PRIME_TIMEOUT_MS} ms`)),
    PRIME_TIMEOUT_MS,
  );
  try {
    const response = await http.fetch(cacheBustedUrl(address, Date.now()), { signal: controller.signal });
    if (!response.ok) {
      void response.body.cancel().catch(() => {});
      console.warn(`[prime] remote fetch failed for ${mode}: ${response.status} ${response.statusText}`);
      return { failure: "status" };
    }
    // A redirect must not take the template off HTTPS.
    if (!response.url.startsWith("https://")) {
      void response.body.cancel().catch(() => {});
      console.warn(`[prime] remote fetch failed for ${mode}: final address is not HTTPS`);
      return { failure: "not https" };
    }
    const parsed = parseTemplateText(await response.text());
    if ("problem" in parsed) {
      console.warn(`[prime] remote template parse failed for ${mode}`, parsed.problem);
      return { failure: parsed.problem };
    }
    return { template: parsed.value };
  } catch (error) {
    console.warn(`[prime] remote fetch threw for ${mode}:`, errorText(error));
    return { failure: errorText(error) };
  } finally {
    clearTimeout(timer);
  }
}

async function primeOne(mode: TemplateMode): Promise<void> {
  const path = await getTemplatePath(mode);
  if (path === LOCAL_FILE_PATH) return;
  let outcome: FetchOutcome = { failure: "not https" };
  if (!path.startsWith("https://")) {
    console.warn(`[prime] template URL for mode=${mode} is not HTTPS: ${path}`);
  } else {
    outcome = await fetchRemoteTemplate(mode, path);
  }
  let text: string;
  if ("template" in outcome) {
    text = JSON.stringify(outcome.template);
    console.debug(`[prime] cached remote template for mode=${mode}`);
  } else {
    text = builtinTemplate(mode);
    console.info(`[prime] using build-time snapshot for mode=${mode}`);
  }
  await setStoreValue(templateCacheKey(mode), text);
}

/** Refreshes the four caches from their sources; a source that fails puts the built-in template back. */
export async function primeTemplateCaches(): Promise<"ok"> {
  await Promise.all(TEMPLATE_MODES.map(primeOne));
  return "ok";
}

const PATH_SUFFIX = "-template-path";
const STALE_TEMPLATE_PATH = "/conf/1.13/zh-cn/";

/** The mode a "-<mode>-template-path" key names; the longer modes are tried first. */
export function modeOfPathKey(key: string): TemplateMode | undefined {
  if (!key.endsWith(PATH_SUFFIX)) return undefined;
  const byLength = [...TEMPLATE_MODES].sort((a, b) => b.length - a.length);
  return byLength.find((mode) => key.endsWith(`-${mode}${PATH_SUFFIX}`));
}

/** Removes cache entries of other template versions and path overrides that point at stale templates. */
export async function purgeLegacyTemplateCache(): Promise<void> {
  const current = new Set(TEMPLATE_MODES.map(templateCacheKey));
  const store = await settingsStore();
  let keys: string[];
  try {
    keys = await store.keys();
  } catch (error) {
    console.warn("[migrate] store.keys() failed:", error);
    return;
  }
  await Promise.all(
    keys.map(async (key) => {
      if (key.includes("-template-config-cache") && !current.has(key)) {
        try {
          await store.delete(key);
          console.info(`[migrate] purged legacy template cache: ${key}`);
        } catch (error) {
          console.warn(`[migrate] failed to purge ${key}:`, error);
        }
        return;
      }
      if (!key.endsWith(PATH_SUFFIX)) return;
      try {
        const value = await store.get(key);
        if (typeof value !== "string" || !value.includes(STALE_TEMPLATE_PATH)) return;
        await store.delete(key);
        console.info(`[migrate] dropped stale template-path override: ${key}`);
        const mode = modeOfPathKey(key);
        if (mode) {
          await store.delete(templateCacheKey(mode));
          console.info(`[migrate] dropped content cache poisoned by stale override: ${templateCacheKey(mode)}`);
        }
      } catch (error) {
        console.warn(`[migrate] failed to check template-path ${key}:`, error);
      }
    }),
  );
  try {
    await store.save();
  } catch (error) {
    console.warn("[migrate] failed to save store after purge:", error);
  }
}
