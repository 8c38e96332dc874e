import { defineConfig } from "vitest/config";
import { TEST_TIME_LIMIT_MS } from "./test/limits";

// Pages of the local entry live on korvane://localhost; tests load them there. In happy-dom (as in
// Node) `location.origin` of that URL is "null", which is why the code never relies on it.
export default defineConfig({
  esbuild: { jsx: "automatic" },
  test: {
    environment: "happy-dom",
    environmentOptions: { happyDOM: { url: "korvane://localhost/today" } },
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "test/**/*.test.ts", "lint/**/*.test.js"],
    setupFiles: ["test/setup.ts"],
    restoreMocks: true,
    testTimeout: TEST_TIME_LIMIT_MS,
    hookTimeout: TEST_TIME_LIMIT_MS,
    pool: "threads",
    poolOptions: { threads: { maxThreads: 2, minThreads: 1 } },
  },
});
