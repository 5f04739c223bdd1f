/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The shell embeds exactly what lands in dist/: the document, one script and
// one stylesheet. Anything that would add a file (a preload polyfill chunk,
// split CSS, inlined-asset fallbacks) is switched off here, and
// scripts/check-dist.mjs holds the build to it.
export default defineConfig({
  plugins: [react()],
  base: "/",
  server: {
    host: "127.0.0.1",
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/testing/setup.ts"],
    restoreMocks: true,
    // jsdom runs slowly on a busy or small machine; a limit only needs to
    // catch a test that hangs.
    testTimeout: 30_000,
  },
});
