// The pages' benchmarks: run by scripts/bench (bench_pages), never by the test suite.
import { resolve } from "node:path";
import { defineConfig } from "vitest/config";

export default defineConfig({
  root: resolve(import.meta.dirname, ".."),
  test: {
    include: ["bench/**/*.bench.ts"],
    environment: "node",
    testTimeout: 900_000,
    hookTimeout: 120_000,
  },
});
