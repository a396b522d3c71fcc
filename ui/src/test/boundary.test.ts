// Test helpers (fake bridge, real SQLite and HTTPS servers on loopback) live
// under src/test, and only tests, benchmarks and the test pages reach them:
// a helper beside the interface's modules is one import away from the bundle.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { describe, expect, it } from "vitest";

const UI = resolve(import.meta.dirname, "../..");
const SRC = join(UI, "src");
const TEST_DIR = join(SRC, "test");

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(ts|tsx|js)$/.test(name) ? [path] : [];
  });
}

function specifiers(text: string): string[] {
  const found: string[] = [];
  for (const match of text.matchAll(/(?:\bfrom\s*|\bimport\s*\(?\s*)["']([^"']+)["']/g)) found.push(match[1]);
  return found;
}

function resolves(from: string, specifier: string): string | undefined {
  return specifier.startsWith(".") ? resolve(dirname(from), specifier) : undefined;
}

const isTestOnly = (path: string) => path.startsWith(TEST_DIR + "/") || /\.(test|bench|realcore|realcore\.bench)\.tsx?$/.test(path);

describe("test helpers stay out of the interface", () => {
  // vite.config.ts runs at build time in Node; what it imports may use Node too.
  const buildTime = new Set(
    specifiers(readFileSync(join(UI, "vite.config.ts"), "utf8"))
      .map((s) => resolves(join(UI, "vite.config.ts"), s))
      .filter((p): p is string => p !== undefined)
      .map((p) => (p.endsWith(".ts") ? p : `${p}.ts`)),
  );

  it("no interface module imports src/test or a Node built-in", () => {
    const offences: string[] = [];
    for (const file of sources(SRC).filter((f) => !isTestOnly(f) && !buildTime.has(f))) {
      for (const specifier of specifiers(readFileSync(file, "utf8"))) {
        const target = resolves(file, specifier);
        if (specifier.startsWith("node:") || (target && (target === TEST_DIR || target.startsWith(TEST_DIR + "/")))) {
          offences.push(`${relative(UI, file)} imports ${specifier}`);
        }
      }
    }
    expect(offences).toEqual([]);
  });

});
