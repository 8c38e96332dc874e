// "/migration-target.js": runs the target page's driver once, when the page loads, with the library
// that "/migration-database.js" published and the page API the shell injected.
import type { Invoke } from "../native/commands";
import type { MigrationDatabase } from "./database";
import { runTargetPage } from "./target";

const scope = globalThis as unknown as {
  __KORVANE__?: { invoke?: Invoke };
  KorvaneMigrationDatabase: MigrationDatabase;
};
const api = scope.__KORVANE__;
void runTargetPage({
  invoke: typeof api?.invoke === "function" ? api.invoke.bind(api) : undefined,
  library: scope.KorvaneMigrationDatabase,
  indexedDB,
  localStorage,
  document,
  language: navigator.language,
  console,
});
