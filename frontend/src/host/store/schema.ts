// The local database of the planner's offline data: IndexedDB "db" at version 180 with its 15 stores,
// defined once here. The migration's source and target pages create and check the same definition.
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

/** Creates every store and index that an upgrade finds missing. */
export function upgradeLocalDatabase(db: IDBDatabase): void {
  for (const definition of LOCAL_DB_STORES) {
    if (db.objectStoreNames.contains(definition.name)) continue;
    const store = db.createObjectStore(definition.name, {
      keyPath: definition.keyPath,
      autoIncrement: definition.autoIncrement,
    });
    for (const idx of definition.indexes) {
      store.createIndex(idx.name, idx.keyPath, { unique: idx.unique, multiEntry: idx.multiEntry });
    }
  }
}

/** Opens "db" at version 180, creating what is missing. */
export function openLocalDatabase(factory: IDBFactory = indexedDB): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = factory.open(LOCAL_DB_NAME, LOCAL_DB_VERSION);
    request.onupgradeneeded = () => upgradeLocalDatabase(request.result);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
    request.onblocked = () => reject(new Error("LOCAL_DB_BLOCKED"));
  });
}

/** An IndexedDB request's result. */
export function requestResult<T>(request: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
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
