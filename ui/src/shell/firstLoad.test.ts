// The home screen's first paint loads only what the module graph reaches by
// static imports from the entry. The data layer's builder, template cache and
// validators (with zod and the JSON-with-comments parser) must stay behind a
// dynamic import; one stray import of the data barrel puts them all back.
import { existsSync, readFileSync, statSync } from "node:fs";
import { dirname, join, normalize, relative } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = join(import.meta.dirname, "..");
const STATEMENT = /^\s*(import|export)\s+(?!type\b)(?:[^;]*?\sfrom\s+)?["']([^"']+)["']/gms;

function resolveLocal(from: string, spec: string): string | null {
  const base = normalize(join(dirname(from), spec));
  const candidates = [`${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx"), base];
  return candidates.find((candidate) => existsSync(candidate) && statSync(candidate).isFile()) ?? null;
}

/** Every local file and package the entry reaches through static imports. */
function staticGraph(entry: string): { files: Set<string>; packages: Set<string> } {
  const files = new Set([entry]);
  const packages = new Set<string>();
  const todo = [entry];
  while (todo.length > 0) {
    const file = todo.pop()!;
    for (const [, , spec] of readFileSync(file, "utf8").matchAll(STATEMENT)) {
      if (!spec.startsWith(".")) {
        packages.add(spec.startsWith("@") ? spec.split("/").slice(0, 2).join("/") : spec.split("/")[0]);
        continue;
      }
      const target = resolveLocal(file, spec);
      if (target && !files.has(target)) {
        files.add(target);
        todo.push(target);
      }
    }
  }
  return { files, packages };
}

describe("first load", () => {
  const { files, packages } = staticGraph(join(SRC, "main.tsx"));
  const reached = [...files].map((file) => relative(SRC, file));

  it("reaches the home screen, the shell and the tray", () => {
    expect(reached).toEqual(expect.arrayContaining(["screens/home/index.tsx", "shell/MainInterface.tsx", "tray/trayMenu.ts"]));
  });

  it.each(["data/index.ts", "data/configBuilder.ts", "data/templateCache.ts", "data/templateValidation.ts", "data/customRules.ts", "screens/settings/index.tsx"])(
    "leaves %s to a later load",
    (file) => expect(reached).not.toContain(file),
  );

  it.each(["zod", "jsonc-parser"])("leaves the package %s to a later load", (name) => expect([...packages]).not.toContain(name));
});
