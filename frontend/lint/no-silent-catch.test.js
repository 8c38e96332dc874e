import { RuleTester } from "eslint";
import { describe, it } from "vitest";
import { noSilentCatch } from "./no-silent-catch.js";

RuleTester.describe = describe;
RuleTester.it = it;
RuleTester.itOnly = it.only;

new RuleTester().run("no-silent-catch", noSilentCatch, {
  valid: [
    "p.catch((error) => console.warn('[sync] unsubscribe failed', error));",
    "p.catch(() => retry());",
    "p.catch(() => null);",
    "p.then(use);",
    "p.then(use, (error) => report(error));",
    "p.catch(() => {\n  // The window is closing: there is no one left to tell.\n});",
    "p.catch(() => /* settled either way: only the order matters */ undefined);",
    "p.catch(\n  // The request was the last of its kind.\n  () => {},\n);",
    "p.catch(ignore);",
    "promise['catch'](() => {});",
    "try { run(); } catch { /* … */ }",
  ],
  invalid: [
    "p.catch(() => {});",
    "p.catch(function () {});",
    "p.catch(() => undefined);",
    "p.catch(() => void 0);",
    "p.then(use, () => {});",
    "p.then(undefined, () => undefined);",
    "await p.catch(async () => {});",
  ].map((code) => ({ code, languageOptions: { sourceType: "module" }, errors: [{ messageId: "silent" }] })),
});
