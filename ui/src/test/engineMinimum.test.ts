// The interface runs in the system's WebKitGTK. The oldest one the package
// accepts must run every CSS feature the interface uses, natively or as the
// build lowers it, and the build must aim at an engine no newer than it.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

const UI = join(import.meta.dirname, "../..");
const ROOT = join(UI, "..");

// WebKitGTK branches and the Safari release whose engine they carry.
const SAFARI_OF_WEBKITGTK: Record<string, number> = { "2.36": 15.4, "2.38": 16.0, "2.40": 16.4, "2.42": 17.0, "2.44": 17.4, "2.46": 18.0 };

// CSS features and the Safari release that first has them; `lowered` when the
// build rewrites them for an older target, `fallback` when the sheet gives
// older engines another rule beside them.
const FEATURES: { name: string; pattern: RegExp; safari: number; lowered?: boolean; fallback?: RegExp }[] = [
  { name: "light-dark()", pattern: /light-dark\(/, safari: 17.5, lowered: true },
  { name: "nesting", pattern: /^\s*&[\s.:[>]/m, safari: 17.2, lowered: true },
  { name: "color-mix()", pattern: /color-mix\(/, safari: 16.2 },
  { name: "@property", pattern: /@property/, safari: 16.4 },
  { name: "@container", pattern: /@container/, safari: 16.0 },
  { name: ":has()", pattern: /:has\(/, safari: 15.4 },
  { name: ":focus-visible", pattern: /:focus-visible/, safari: 15.4 },
  { name: "@layer", pattern: /@layer/, safari: 15.4 },
  { name: "overflow-wrap: anywhere", pattern: /overflow-wrap:\s*anywhere/, safari: 15.4 },
  { name: "@starting-style", pattern: /@starting-style/, safari: 17.5 },
  { name: "text-wrap", pattern: /text-wrap:/, safari: 17.5 },
  { name: "field-sizing", pattern: /field-sizing/, safari: 99 },
  { name: "anchor positioning", pattern: /anchor-name|position-anchor/, safari: 26 },
  { name: "scrollbar-width", pattern: /scrollbar-width/, safari: 18.2, fallback: /::-webkit-scrollbar/ },
  { name: "backdrop-filter", pattern: /(?<!-webkit-)backdrop-filter/, safari: 18.0, fallback: /-webkit-backdrop-filter/ },
];

function styleSheets(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return styleSheets(path);
    return name.endsWith(".css") ? [readFileSync(path, "utf8")] : [];
  });
}

function webkitMinimum(): string {
  const deps = readFileSync(join(ROOT, "cmake/Deps.cmake"), "utf8");
  const version = /set\(VARNOX_WEBKITGTK_MIN (\d+\.\d+)\.\d+\)/.exec(deps)?.[1];
  if (!version) throw new Error("cmake/Deps.cmake sets no VARNOX_WEBKITGTK_MIN");
  return version;
}

describe("the oldest WebKitGTK the package accepts", () => {
  it("is the build's pkg-config minimum and the package's dependency", () => {
    webkitMinimum();
    expect(readFileSync(join(ROOT, "cmake/Deps.cmake"), "utf8")).toMatch(/webkit2gtk-4\.1>=\$\{VARNOX_WEBKITGTK_MIN\}/);
    expect(readFileSync(join(ROOT, "packaging/CMakeLists.txt"), "utf8")).toMatch(/libwebkit2gtk-4\.1-0 \(>= \$\{VARNOX_WEBKITGTK_MIN\}\)/);
  });

  it("is no older than the engine the build aims at", () => {
    const safari = SAFARI_OF_WEBKITGTK[webkitMinimum()];
    expect(safari).toBeDefined();
    const target = /target:\s*"safari(\d+(?:\.\d+)?)"/.exec(readFileSync(join(UI, "vite.config.ts"), "utf8"))?.[1];
    expect(Number(target)).toBeLessThanOrEqual(safari);
  });

  it("runs every CSS feature of the interface's style sheets", () => {
    const safari = SAFARI_OF_WEBKITGTK[webkitMinimum()];
    const sheets = styleSheets(join(UI, "src")).join("\n");
    const tooNew = FEATURES.filter((f) => f.pattern.test(sheets) && f.safari > safari && !f.lowered && !(f.fallback?.test(sheets) ?? false));
    expect(tooNew.map((f) => `${f.name} (Safari ${f.safari})`)).toEqual([]);
  });
});
