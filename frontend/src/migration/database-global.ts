// "/migration-database.js": the migration's database library as a classic script of its own, loaded
// before any other script of its page, publishing the page global `KorvaneMigrationDatabase`. The
// global cannot be replaced by a later script of the page.
import { migrationDatabase } from "./database";

Object.defineProperty(globalThis, "KorvaneMigrationDatabase", {
  value: migrationDatabase,
  enumerable: true,
  writable: false,
  configurable: false,
});
