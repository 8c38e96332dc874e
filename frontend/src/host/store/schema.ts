// The local database of the planner's offline data: IndexedDB "db" at version 180 with its 15 stores,
// defined once here. The migration's source and target pages create and check the same definition.
// The version is fixed (the migration moves exactly version 180), so an index added to the definition
// reaches a database when it is created (or upgraded from an older version); a reader that needs one
// checks that the database has it and otherwise reads the whole store.
export const LOCAL_DB_NAME = "db";
export const LOCAL_DB_VERSION = 180;
/** The sync protocol whose base rows and lifecycle operations decide what the service has. */
export const CURRENT_SYNC_PROTOCOL = 2;

export interface IndexDefinition {
  name: string;
  keyPath: string | string[];
  unique: boolean;
  multiEntry: boolean;
}

export interface StoreDefinition {
  name: string;
  keyPath: string | string[] | null;
  autoIncrement: boolean;
  indexes: IndexDefinition[];
}

const index = (name: string, keyPath: string | string[], unique = false, multiEntry = false): IndexDefinition => ({
  name,
  keyPath,
  unique,
  multiEntry,
});

/** The required stores, in the order the migration lists them; indexes sorted by name, as IndexedDB lists them. */
export const LOCAL_DB_STORES: readonly StoreDefinition[] = [
  {
    name: "events",
    keyPath: "id",
    autoIncrement: false,
    indexes: [index("byCalendar", "calendarId"), index("byStart", "start")],
  },
  { name: "calendars", keyPath: "id", autoIncrement: false, indexes: [] },
  {
    name: "localThings",
    keyPath: "id",
    autoIncrement: false,
    indexes: [
      // Today's things (a do time is today or earlier); rows without one are not in it.
      index("byDoAt", "doAt"),
      index("byList", "listId"),
      index("byOwner", "ownerId"),
      index("byTags", "tags", false, true),
      index("byUpdatedAt", "updatedAt"),
    ],
  },
  {
    name: "localThingAttachmentBlobs",
    keyPath: "storageKey",
    autoIncrement: false,
    indexes: [index("byThing", "thingId")],
  },
  { name: "localThingsSyncMeta", keyPath: "id", autoIncrement: false, indexes: [] },
  { name: "noteConflictCopies", keyPath: "id", autoIncrement: false, indexes: [index("byThing", "thingId")] },
  { name: "localThingsSyncBase", keyPath: "id", autoIncrement: false, indexes: [] },
  { name: "localThingLifecycleOps", keyPath: "seq", autoIncrement: true, indexes: [index("byThing", "thingId")] },
  { name: "localThingArchives", keyPath: "id", autoIncrement: false, indexes: [] },
  { name: "localSyncAccountMeta", keyPath: "ownerId", autoIncrement: false, indexes: [] },
  {
    name: "localAccountSwitchStash",
    keyPath: ["ownerId", "kind", "key"],
    autoIncrement: false,
    indexes: [index("byOwner", "ownerId")],
  },
  { name: "localAttachmentDeletions", keyPath: "storageKey", autoIncrement: false, indexes: [] },
  { name: "agentCreateApplied", keyPath: "requestId", autoIncrement: false, indexes: [] },
  { name: "sessions", keyPath: "id", autoIncrement: false, indexes: [index("byUpdatedAt", "updatedAt")] },
  { name: "messages", keyPath: "id", autoIncrement: true, indexes: [index("bySession", "sessionId")] },
];

export const REQUIRED_STORE_NAMES: readonly string[] = LOCAL_DB_STORES.map((store) => store.name);

/** Creates every store and index that an upgrade (`transaction`, the version change) finds missing. */
export function upgradeLocalDatabase(db: IDBDatabase, transaction: IDBTransaction | null): void {
  for (const definition of LOCAL_DB_STORES) {
    const store = db.objectStoreNames.contains(definition.name)
      ? transaction?.objectStore(definition.name)
      : db.createObjectStore(definition.name, { keyPath: definition.keyPath, autoIncrement: definition.autoIncrement });
    if (!store) continue;
    for (const idx of definition.indexes) {
      if (store.indexNames.contains(idx.name)) continue;
      store.createIndex(idx.name, idx.keyPath, { unique: idx.unique, multiEntry: idx.multiEntry });
    }
  }
}

/** Opens "db" at version 180, creating what is missing. */
export function openLocalDatabase(factory: IDBFactory = indexedDB): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = factory.open(LOCAL_DB_NAME, LOCAL_DB_VERSION);
    request.onupgradeneeded = () => upgradeLocalDatabase(request.result, request.transaction);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error("Opening the local database failed"));
    request.onblocked = () => reject(new Error("LOCAL_DB_BLOCKED"));
  });
}

/** An IndexedDB request's result. */
export function requestResult<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error("IndexedDB request failed"));
  });
}

/** Resolves when the transaction completes; its error (or "Transaction aborted") rejects. */
export function transactionDone(transaction: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onerror = () => reject(transaction.error ?? new Error("Transaction aborted"));
    transaction.onabort = () => reject(transaction.error ?? new Error("Transaction aborted"));
  });
}
