// The local database's transactions as a test watches them, and a local database whose writes of the
// local things fail (a full disk) while reads go on.
import { vi } from "vitest";
import type { LocalThingsStore } from "../src/host/store/local-things";

type Made = (transaction: IDBTransaction, names: string | string[], mode?: IDBTransactionMode) => void;

/** Hands every transaction that the database of `store` makes to `made` as it is made, until `restore`. */
export async function watchTransactions(store: LocalThingsStore, made: Made): Promise<{ restore: () => void }> {
  const db = await store.database();
  const open = db.transaction.bind(db) as (names: string | string[], mode?: IDBTransactionMode) => IDBTransaction;
  const spy = vi.spyOn(db, "transaction").mockImplementation(((names: string | string[], mode?: IDBTransactionMode) => {
    const transaction = open(names, mode);
    made(transaction, names, mode);
    return transaction;
  }) as typeof db.transaction);
  return { restore: () => spy.mockRestore() };
}

/** Every read-write transaction over "localThings" aborts as soon as it is made, until `restore`. */
export function failLocalThingWrites(store: LocalThingsStore): Promise<{ restore: () => void }> {
  return watchTransactions(store, (transaction, names, mode) => {
    if (mode === "readwrite" && names.includes("localThings")) transaction.abort();
  });
}
