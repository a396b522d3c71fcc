import { resolve } from "node:path";
import tailwindcss from "@tailwindcss/vite";
import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The built interface is embedded in the executable and served from the
// application's own scheme, so every asset URL must be relative and nothing
// may point outside the bundle. The CMake build redirects the output into its
// binary directory so that parallel build trees never share one dist/.
const outDir = process.env.VARNOX_UI_OUT_DIR || "dist";

export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss()],
  // The data worker is loaded as a module worker from the bundle.
  worker: { format: "es" },
  build: {
    outDir,
    emptyOutDir: true,
    sourcemap: false,
    assetsInlineLimit: 0,
    // WebKitGTK 2.50 matches Safari 18's engine.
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
