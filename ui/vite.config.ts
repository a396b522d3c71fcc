import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { build, minify, type Plugin } from "vite";
import { defineConfig } from "vitest/config";
import { inlineScriptHash, inlineScripts } from "./src/shell/inlineScripts";
import { inlineStyleSheets } from "./src/shell/inlineStyles";

// The built interface is embedded in the executable and served from the
// application's own scheme, so every asset URL must be relative and nothing
// may point outside the bundle. The CMake build redirects the output into its
// binary directory so that parallel build trees never share one dist/.
const outDir = process.env.VARNOX_UI_OUT_DIR || "dist";

const ROOT_PLACEHOLDER = '<div id="root"></div>';

/**
 * Puts the main window's first frame into index.html: the home screen as the
 * interface renders it before any data has arrived, in English at #root and
 * in Chinese in a template (src/shell/first-frame.js, inlined, picks one
 * before the body is drawn). The interface hydrates it (start.tsx). It is
 * rendered by a server build of shell/prerender.tsx, run in a DOM of jsdom,
 * as the unit tests run the same components.
 */
function prerenderFirstFrame(): Plugin {
  return {
    name: "varnox-prerender-first-frame",
    apply: "build",
    // The choice of frame runs before the body is parsed, so it is a blocking
    // script; at the end of the head, so that the entry is already being
    // fetched when it runs. It is inlined: a script of its
    // own would be one more request that the first frame waits for. The
    // content security policy admits it by its hash (see closeBundle).
    transformIndexHtml: {
      order: "post",
      handler: async (html, context) => {
        if (context.path !== "/index.html") return html;
        const source = readFileSync(resolve(import.meta.dirname, "src/shell/first-frame.js"), "utf8");
        const { code, errors } = await minify("first-frame.js", source, { compress: true, mangle: true });
        if (errors.length) throw new Error(`first-frame.js: ${errors.map((e) => e.message).join("; ")}`);
        return [{ tag: "script", children: code.trim(), injectTo: "head" }];
      },
    },
    async closeBundle() {
      const work = mkdtempSync(join(tmpdir(), "varnox-prerender-"));
      try {
        await build({
          configFile: false,
          root: import.meta.dirname,
          logLevel: "warn",
          plugins: [react()],
          ssr: { noExternal: true },
          build: { ssr: "src/shell/prerender.tsx", outDir: work, emptyOutDir: true, target: "node20" },
        });
        // (The test environment's DOM; its package ships no type declarations.)
        const jsdom = "jsdom";
        const { JSDOM } = (await import(jsdom)) as { JSDOM: new (html: string, options: { url: string }) => { window: Window } };
        const dom = new JSDOM(`<!doctype html><html><body>${ROOT_PLACEHOLDER}</body></html>`, { url: "http://localhost/index.html" });
        const globals = globalThis as Record<string, unknown>;
        for (const key of Object.getOwnPropertyNames(dom.window)) {
          if (!(key in globalThis)) globals[key] = (dom.window as unknown as Record<string, unknown>)[key];
        }
        globals.window = dom.window;
        const { renderFirstFrame } = (await import(pathToFileURL(join(work, "prerender.js")).href)) as typeof import("./src/shell/prerender");
        const page = join(outDir, "index.html");
        const html = readFileSync(page, "utf8");
        if (!html.includes(ROOT_PLACEHOLDER)) throw new Error("index.html has no empty #root for the first frame");
        const frames = `<div id="root">${renderFirstFrame("en")}</div><template id="varnox-first-frame-zh">${renderFirstFrame("zh")}</template>`;
        // The style sheets go into the page too (see inlineStyleSheets).
        const styled = inlineStyleSheets(html.replace(ROOT_PLACEHOLDER, frames), (file) => readFileSync(join(outDir, file), "utf8"));
        writeFileSync(page, styled.html);
        for (const file of styled.inlined) rmSync(join(outDir, file));
        writeInlineScriptHashes(outDir);
      } finally {
        rmSync(work, { recursive: true, force: true });
      }
    },
  };
}

/**
 * The backend's content security policy admits no inline script but these:
 * the hashes of the inline scripts of the finished pages, one a line in
 * INLINE_SCRIPT_HASHES, which the backend reads from the embedded bundle.
 * Written from the pages as they are shipped, after every change to them.
 */
const INLINE_SCRIPT_HASHES = "inline-script-hashes.txt";

function writeInlineScriptHashes(dir: string): void {
  const hashes = new Set<string>();
  for (const name of readdirSync(dir).filter((file) => file.endsWith(".html"))) {
    for (const script of inlineScripts(readFileSync(join(dir, name), "utf8"))) hashes.add(inlineScriptHash(script));
  }
  if (hashes.size) writeFileSync(join(dir, INLINE_SCRIPT_HASHES), [...hashes].map((hash) => `${hash}\n`).join(""));
}

export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss(), prerenderFirstFrame()],
  // The data worker is loaded as a module worker from the bundle.
  worker: { format: "es" },
  build: {
    outDir,
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    // WebKitGTK supports module preloads natively.
    modulePreload: { polyfill: false },
    // No newer than the engine of the oldest WebKitGTK the package accepts
    // (2.40, Safari 16.4's; VARNOX_WEBKITGTK_MIN in cmake/Deps.cmake): what
    // that engine lacks is lowered here (CSS light-dark() and nesting, for
    // one), and what it has is kept.
    target: "safari16",
    rollupOptions: {
      input: {
        index: resolve(import.meta.dirname, "index.html"),
        // Hook page for the native display tests; never linked from the UI.
        test: resolve(import.meta.dirname, "test.html"),
        // Hook page of the data layer's display tests and benchmark.
        "data-test": resolve(import.meta.dirname, "data-test.html"),
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    restoreMocks: true,
    // A hang guard, not a speed goal: jsdom renders on a loaded two-core CI
    // machine can take several seconds where they take milliseconds here.
    testTimeout: 30_000,
  },
});
