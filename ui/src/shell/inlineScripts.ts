// The inline scripts of the built pages and their content-security-policy
// hashes (the build admits exactly these; see vite.config.ts). Build-time
// code: the interface itself never imports this.
import { createHash } from "node:crypto";

/** The CSP source ('sha256-<base64>', without quotes) of an inline script's text. */
export function inlineScriptHash(text: string): string {
  return `sha256-${createHash("sha256").update(text, "utf8").digest("base64")}`;
}

/** The texts of a page's inline scripts (those without a src). */
export function inlineScripts(html: string): string[] {
  const scripts: string[] = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\ssrc\s*=/i.test(` ${match[1]}`)) scripts.push(match[2]);
  }
  return scripts;
}
