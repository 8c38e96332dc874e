// A local database whose writes of the local things fail (a full disk) while reads go on: every
// read-write transaction over "localThings" aborts as soon as it is made, until `restore`.
import { vi } from "vitest";
import type { LocalThingsStore } from "../src/host/store/local-things";

export async function failLocalThingWrites(store: LocalThingsStore): Promise<{ restore: () => void }> {
  const db = await store.database();
  const open = db.transaction.bind(db) as (names: string[], mode?: IDBTransactionMode) => IDBTransaction;
  const spy = vi.spyOn(db, "transaction").mockImplementation(((names: string[], mode?: IDBTransactionMode) => {
    const transaction = open(names, mode);
    if (mode === "readwrite" && names.includes("localThings")) transaction.abort();
    return transaction;
  }) as typeof db.transaction);
  return { restore: () => spy.mockRestore() };
}
