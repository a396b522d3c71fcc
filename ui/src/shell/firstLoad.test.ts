// The home screen's first paint loads only what the module graph reaches by
// static imports from the entry. The data layer's builder, template cache and
// validators (with zod and the JSON-with-comments parser) must stay behind a
// dynamic import; one stray import of the data barrel puts them all back.
// Likewise the animation library: the first load draws with its slim `m`
// components, and their features arrive later through LazyMotion; one import
// of the full `motion` component or of a feature bundle puts it all back.
import { existsSync, readFileSync, statSync } from "node:fs";
import { dirname, join, normalize, relative } from "node:path";
import { describe, expect, it } from "vitest";

const SRC = join(import.meta.dirname, "..");
const STATEMENT = /^\s*(import|export)\s+(?!type\b)(?:([^;]*?)\sfrom\s+)?["']([^"']+)["']/gms;
const MOTION_PACKAGE = /^(motion|framer-motion)(\/|$)/;

function resolveLocal(from: string, spec: string): string | null {
  const base = normalize(join(dirname(from), spec));
  const candidates = [`${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx"), base];
  return candidates.find((candidate) => existsSync(candidate) && statSync(candidate).isFile()) ?? null;
}

/** The names an import clause binds ("*" for a namespace or a re-export of everything). */
function importedNames(clause: string | undefined): string[] {
  if (clause === undefined) return [];
  const names = [...(clause.match(/\{([^}]*)\}/)?.[1] ?? "").split(",")]
    .map((part) => part.trim().replace(/^type\s+/, "").split(/\s+as\s+/)[0])
    .filter((name) => name !== "");
  return /\*/.test(clause.replace(/\{[^}]*\}/, "")) ? [...names, "*"] : names;
}

/** Every local file and package the entry reaches through static imports, and what it takes from the animation library. */
function staticGraph(entry: string): { files: Set<string>; packages: Set<string>; motionImports: Set<string> } {
  const files = new Set([entry]);
  const packages = new Set<string>();
  const motionImports = new Set<string>();
  const todo = [entry];
  while (todo.length > 0) {
    const file = todo.pop()!;
    for (const [, , clause, spec] of readFileSync(file, "utf8").matchAll(STATEMENT)) {
      if (!spec.startsWith(".")) {
        packages.add(spec.startsWith("@") ? spec.split("/").slice(0, 2).join("/") : spec.split("/")[0]);
        if (MOTION_PACKAGE.test(spec)) for (const name of importedNames(clause)) motionImports.add(`${spec} ${name}`);
        continue;
      }
      const target = resolveLocal(file, spec);
      if (target && !files.has(target)) {
        files.add(target);
        todo.push(target);
      }
    }
  }
  return { files, packages, motionImports };
}

describe("first load", () => {
  // The entry draws the build-time first frame and then imports the start at
  // once: both are the first load.
  const entry = staticGraph(join(SRC, "main.tsx"));
  const started = staticGraph(join(SRC, "start.tsx"));
  const files = new Set([...entry.files, ...started.files]);
  const packages = new Set([...entry.packages, ...started.packages]);
  const motionImports = new Set([...entry.motionImports, ...started.motionImports]);
  const reached = [...files].map((file) => relative(SRC, file));

  it("keeps the framework out of the entry, so the first frame is drawn before any of it runs", () => {
    expect([...entry.files].map((file) => relative(SRC, file))).toEqual(["main.tsx", "index.css"]);
    expect([...entry.packages]).toEqual([]);
    expect(readFileSync(join(SRC, "main.tsx"), "utf8")).toMatch(/import\("\.\/start"\)/);
  });

  it("reaches the home screen, the shell and the tray", () => {
    expect(reached).toEqual(expect.arrayContaining(["screens/home/index.tsx", "shell/MainInterface.tsx", "tray/trayMenu.ts"]));
  });

  it.each(["data/index.ts", "data/configBuilder.ts", "data/templateCache.ts", "data/templateValidation.ts", "data/customRules.ts", "screens/settings/index.tsx"])(
    "leaves %s to a later load",
    (file) => expect(reached).not.toContain(file),
  );

  it.each(["zod", "jsonc-parser", "@tanstack/react-virtual", "framer-motion"])("leaves the package %s to a later load", (name) =>
    expect([...packages]).not.toContain(name),
  );

  it("draws with the slim animation components and loads their features later", () => {
    // The slim components and the lazy loader are what the first load may take.
    expect([...motionImports]).toEqual(expect.arrayContaining(["motion/react m", "motion/react LazyMotion"]));
    const full = [...motionImports].filter((entry) => /\s(motion|domAnimation|domMax|\*)$/.test(entry) || !entry.startsWith("motion/react "));
    expect(full).toEqual([]);
    expect(reached).not.toContain("kit/motionFeatures.ts");
  });
});
