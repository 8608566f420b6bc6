import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// Two documents share one module (React, the shell bridge, the translations) and one sheet.
// The shell serves the files by these names, so the shapes main-*, recorder-*, styles-* are fixed.
const root = import.meta.dirname;

export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    // Unminified so the sheet keeps the library banner; it is small and stored compressed.
    cssMinify: false,
    rollupOptions: {
      input: {
        main: resolve(root, "index.html"),
        recorder: resolve(root, "recorder.html"),
      },
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        manualChunks(id) {
          if (id.includes("/node_modules/") || id.includes("/src/shared/")) return "styles";
          return undefined;
        },
      },
    },
  },
  test: {
    include: ["tests/**/*.test.ts"],
    setupFiles: ["tests/setup.ts"],
    environment: "node",
    testTimeout: 20000,
    // A hook starts the stand-in service, serves the pages and launches a browser; on a loaded
    // machine each may take up to the two minutes the test environment gives its own servers.
    hookTimeout: 300_000,
  },
});
