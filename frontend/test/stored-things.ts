// A local database that holds rows already, as a page left them: `rows` synced (the service's copy
// confirmed), those named in `unsent` changed locally after the service's copy. And the rows as the
// database holds them, read past the store's memory.
import { type LocalThing, LocalThingsStore } from "../src/host/store/local-things";
import { requestResult, transactionDone } from "../src/host/store/schema";

export async function storeRows(factory: IDBFactory, rows: LocalThing[], unsent: string[] = []): Promise<void> {
  const store = new LocalThingsStore({ factory });
  const db = await store.database();
  const transaction = db.transaction(["localThings", "localThingsSyncBase"], "readwrite");
  for (const row of rows) {
    const changed = unsent.includes(row.id);
    transaction.objectStore("localThings").put(changed ? { ...row, revision: row.revision + 1 } : row);
    transaction.objectStore("localThingsSyncBase").put({ id: row.id, confirmedRevision: row.revision });
  }
  await transactionDone(transaction);
  db.close();
}

/** Every row the database of `store` holds, in id order. */
export async function readStoredThings(store: LocalThingsStore): Promise<LocalThing[]> {
  const db = await store.database();
  return (await requestResult(db.transaction("localThings").objectStore("localThings").getAll())) as LocalThing[];
}

/** The row `id` as the database of `store` holds it. */
export async function readStoredThing(store: LocalThingsStore, id: string): Promise<LocalThing | undefined> {
  const db = await store.database();
  return (await requestResult(db.transaction("localThings").objectStore("localThings").get(id))) as
    LocalThing | undefined;
}
