// The outside addresses of the configuration templates. The backend owns the
// endpoint table (built-in defaults, run-time overrides) and hands the
// effective values to every page at start as config.endpoints; the defaults
// here only serve a page that runs without the backend's settings (unit
// tests), and they point at names that never resolve.
import { getConfig } from "../platform";

export const EndpointKey = {
  /** The maker's template endpoint, ending in "/conf-template". */
  templateBase: "template_base_url",
  /** The mirror serving "/gh/<owner>/<repository>@<branch>/<file>". */
  ruleSetBase: "ruleset_base_url",
  /** The public "/generate_204" page the urltest group probes. */
  urltest: "urltest_url",
  /** The website a subscription is shown with when its provider names none. */
  officialWebsite: "official_website_url",
} as const;

export type EndpointName = (typeof EndpointKey)[keyof typeof EndpointKey];

const FALLBACK: Record<EndpointName, string> = {
  template_base_url: "https://templates.varnox.invalid/conf-template",
  ruleset_base_url: "https://rulesets.varnox.invalid",
  urltest_url: "http://probe.varnox.invalid/generate_204",
  official_website_url: "https://website.varnox.invalid",
};

/** The effective value of an endpoint, without a trailing slash. */
export function endpoint(key: EndpointName): string {
  const table = getConfig()?.endpoints;
  const value = table && typeof table === "object" ? (table as Record<string, unknown>)[key] : undefined;
  const text = typeof value === "string" && value !== "" ? value : FALLBACK[key];
  return text.replace(/\/+$/, "");
}
