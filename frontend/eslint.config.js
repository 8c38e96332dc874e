// The front end's lint rules (`npm test` runs them after prettier and before tsc). Layout is
// prettier's alone and unused names are tsc's (noUnusedLocals, noUnusedParameters); these rules
// look for the faults that both let through: promises nobody awaits or handles, failures dropped
// without a word, any-typed values spreading, hooks called conditionally or with stale
// dependencies. Type-aware, through the project's own tsconfig.json.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";
import { noSilentCatch } from "./lint/no-silent-catch.js";

export default tseslint.config(
  // The generated command declarations are the generator's (scripts/gen-command-signatures).
  { ignores: ["host-dist/", "node_modules/", "src/native/commands.d.ts"] },
  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      parserOptions: { projectService: true, tsconfigRootDir: import.meta.dirname },
    },
    plugins: { korvane: { rules: { "no-silent-catch": noSilentCatch } } },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      "korvane/no-silent-catch": "error",
      // An async function with nothing to await is how a fake, a sink or a handler keeps an async
      // contract: what it throws reaches the caller as a rejection, as the contract says.
      "@typescript-eslint/require-await": "off",
      "@typescript-eslint/no-unused-vars": "off",
    },
  },
  {
    files: ["**/*.ts", "**/*.tsx"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "error",
    },
  },
  {
    files: ["**/*.test.ts", "**/*.test.tsx", "test/**"],
    rules: {
      // The fakes reject and throw as the native side does: with its code strings, not Errors.
      "@typescript-eslint/only-throw-error": "off",
      "@typescript-eslint/prefer-promise-reject-errors": "off",
      // vitest types its asymmetric matchers (expect.any, expect.stringMatching …) as any.
      "@typescript-eslint/no-unsafe-assignment": "off",
    },
  },
  {
    // The build script, this file and the lint rules run in Node.js, outside the tsconfig project.
    files: ["**/*.js", "**/*.mjs"],
    extends: [tseslint.configs.disableTypeChecked],
    languageOptions: { globals: { console: "readonly", process: "readonly" } },
  },
);
