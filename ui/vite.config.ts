import { defineConfig } from "vitest/config";
import solid from "vite-plugin-solid";

// The launcher serves dist/ at its own origin root and falls back to index.html for
// deep routes, so asset URLs are absolute under /assets/ and nothing is inlined.
export default defineConfig({
  base: "/",
  plugins: [solid()],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    assetsInlineLimit: 0,
    emptyOutDir: true,
    target: "es2020",
  },
  resolve: {
    conditions: ["browser"],
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
    // Tests reload the store modules for fresh state, which reloads solid-js too.
    onConsoleLog: (log) => !log.includes("multiple instances of Solid"),
  },
});
