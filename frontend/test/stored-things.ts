// A local database that holds rows already, as a page left them: `rows` synced (the service's copy
// confirmed), those named in `unsent` changed locally after the service's copy.
import { type LocalThing, LocalThingsStore } from "../src/host/store/local-things";
import { transactionDone } from "../src/host/store/schema";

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
