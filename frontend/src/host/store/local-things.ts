// The planner's local things: held in memory for the views, written to the local database through a
// pending-write queue (`flush`), with the pending delete, purge and position intents that the sync
// runner still owes the service. Minimal by design: the least that the desktop layer needs to run on.
import { appendLocalLog } from "../local-log";
import { LOCAL_DB_STORES, openLocalDatabase, requestResult, transactionDone } from "./schema";
import {
  PENDING_DELETES_KEY,
  PENDING_POSITIONS_KEY,
  PENDING_PURGE_PREFIX,
  localStore,
  readStored,
  writeStored,
} from "./storage-keys";

export type ThingKind = "task" | "note" | "event";

export interface ReminderRule {
  /** "at": at a fixed time; "before": some minutes before the do time. */
  kind: "at" | "before";
  at?: string;
  minutesBefore?: number;
}

/** An attachment held in a thing's note. */
export interface AttachmentBlock {
  attachmentId: string;
  storageKey: string | null;
  fileName: string;
  contentType: string;
  size: number;
}

export interface LocalThing {
  id: string;
  ownerId: string;
  kind: ThingKind;
  /** What the thing is for within its kind ("habit", "milestone", ...); null for a plain one. */
  role: string | null;
  /** Where it came from: null for the planner itself, "calendar:<id>" for an external calendar. */
  source: string | null;
  title: string;
  note: string;
  attachments: AttachmentBlock[];
  listId: string | null;
  tags: string[];
  /** The do time: an ISO date ("2026-05-01", all day) or date-time. */
  doAt: string | null;
  reminderRules: ReminderRule[];
  completedAt: string | null;
  position: number;
  createdAt: string;
  updatedAt: string;
  /** Raised by every local change; the service has confirmed `confirmedRevision` of the sync base. */
  revision: number;
}

export interface PendingIntents {
  deletes: Record<string, number>;
  purges: Record<string, number>;
  positions: Record<string, number>;
}

export type NewThing = Partial<Omit<LocalThing, "id" | "ownerId" | "createdAt" | "updatedAt" | "revision">> & {
  title: string;
};

type QueuedWrite = { op: "put"; thing: LocalThing } | { op: "delete" };

export interface LocalThingsStoreOptions {
  factory?: IDBFactory;
  now?: () => number;
  newId?: () => string;
}

function emptyIntents(): PendingIntents {
  return { deletes: {}, purges: {}, positions: {} };
}

function readMap(key: string): Record<string, number> {
  try {
    const parsed: unknown = JSON.parse(readStored(key) ?? "{}");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, number>) : {};
  } catch {
    return {};
  }
}

function byPosition(a: LocalThing, b: LocalThing): number {
  return a.position - b.position || a.createdAt.localeCompare(b.createdAt) || a.id.localeCompare(b.id);
}

export class LocalThingsStore {
  private readonly factory: IDBFactory | undefined;
  private readonly now: () => number;
  private readonly newId: () => string;
  private readonly rows = new Map<string, LocalThing>();
  private readonly confirmed = new Map<string, number>();
  private queue = new Map<string, QueuedWrite>();
  private baseQueue = new Map<string, number>();
  private readonly listeners = new Set<() => void>();
  private snapshot: LocalThing[] = [];
  private db: Promise<IDBDatabase> | undefined;
  private maintenance: Promise<unknown> = Promise.resolve();
  private flushing: Promise<void> = Promise.resolve();
  private loaded = false;

  constructor(options: LocalThingsStoreOptions = {}) {
    this.factory = options.factory ?? (typeof indexedDB === "undefined" ? undefined : indexedDB);
    this.now = options.now ?? Date.now;
    this.newId =
      options.newId ??
      (() => globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(36).slice(2)}`);
  }

  // ---- reading ----

  things(): LocalThing[] {
    return this.snapshot;
  }

  get(id: string): LocalThing | undefined {
    return this.rows.get(id);
  }

  /** Whether the rows of the local database are in memory (a first `load` has finished). */
  isLoaded(): boolean {
    return this.loaded;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  /** Rows the service has not confirmed yet. */
  unsentThings(): LocalThing[] {
    return this.snapshot.filter((thing) => thing.revision > (this.confirmed.get(thing.id) ?? 0));
  }

  isSynced(id: string): boolean {
    const thing = this.rows.get(id);
    return !!thing && thing.revision <= (this.confirmed.get(id) ?? 0);
  }

  private publish(): void {
    this.snapshot = [...this.rows.values()].sort(byPosition);
    for (const listener of [...this.listeners]) listener();
  }

  database(): Promise<IDBDatabase> {
    if (!this.factory) return Promise.reject(new Error("LOCAL_DB_UNAVAILABLE"));
    this.db ??= openLocalDatabase(this.factory);
    return this.db;
  }

  /** Loads the rows of the local database (the owner's data: the page holds one account's). */
  async load(): Promise<void> {
    const db = await this.database();
    const transaction = db.transaction(["localThings", "localThingsSyncBase"], "readonly");
    const [things, bases] = await Promise.all([
      requestResult(transaction.objectStore("localThings").getAll() as IDBRequest<LocalThing[]>),
      requestResult(
        transaction.objectStore("localThingsSyncBase").getAll() as IDBRequest<
          { id: string; confirmedRevision: number }[]
        >,
      ),
    ]);
    for (const thing of things) if (!this.queue.has(thing.id)) this.rows.set(thing.id, thing);
    for (const base of bases) if (!this.baseQueue.has(base.id)) this.confirmed.set(base.id, base.confirmedRevision);
    this.loaded = true;
    this.publish();
  }

  // ---- local changes ----

  private stamp(): string {
    return new Date(this.now()).toISOString();
  }

  private put(thing: LocalThing): LocalThing {
    this.rows.set(thing.id, thing);
    this.queue.set(thing.id, { op: "put", thing });
    this.publish();
    return thing;
  }

  create(ownerId: string, input: NewThing): LocalThing {
    const at = this.stamp();
    const last = this.snapshot.at(-1)?.position ?? 0;
    return this.put({
      kind: "task",
      role: null,
      source: null,
      note: "",
      attachments: [],
      listId: null,
      tags: [],
      doAt: null,
      reminderRules: [],
      completedAt: null,
      position: last + 1,
      ...input,
      id: this.newId(),
      ownerId,
      createdAt: at,
      updatedAt: at,
      revision: 1,
    });
  }

  update(id: string, patch: Partial<Omit<LocalThing, "id" | "ownerId" | "createdAt" | "revision">>): LocalThing | null {
    const thing = this.rows.get(id);
    if (!thing) return null;
    return this.put({ ...thing, ...patch, updatedAt: this.stamp(), revision: thing.revision + 1 });
  }

  complete(id: string, done: boolean): LocalThing | null {
    return this.update(id, { completedAt: done ? this.stamp() : null });
  }

  /** Deletes locally and records the intent the sync runner sends to the service. */
  remove(id: string): void {
    if (!this.rows.delete(id)) return;
    this.confirmed.delete(id);
    this.queue.set(id, { op: "delete" });
    this.baseQueue.delete(id);
    const deletes = readMap(PENDING_DELETES_KEY);
    deletes[id] = this.now();
    writeStored(PENDING_DELETES_KEY, JSON.stringify(deletes));
    this.publish();
  }

  /** Merges a record that another window of this page's origin created (newer `updatedAt` wins). */
  mergePeerRecord(record: LocalThing): boolean {
    const held = this.rows.get(record.id);
    if (held) {
      const incoming = Date.parse(record.updatedAt) || 0;
      const current = Date.parse(held.updatedAt) || 0;
      if (!(incoming > current)) return false;
    }
    this.rows.set(record.id, record);
    this.publish();
    return true;
  }

  // ---- the service's side ----

  /** Takes the service's versions: a row with unsent local changes keeps its own. */
  mergeRemote(things: LocalThing[]): void {
    for (const remote of things) {
      const local = this.rows.get(remote.id);
      if (local && local.revision > (this.confirmed.get(remote.id) ?? 0)) continue;
      if (readMap(PENDING_DELETES_KEY)[remote.id] !== undefined) continue;
      this.rows.set(remote.id, remote);
      this.confirmed.set(remote.id, remote.revision);
      this.queue.set(remote.id, { op: "put", thing: remote });
      this.baseQueue.set(remote.id, remote.revision);
    }
    this.publish();
  }

  /** The service holds `revision` of the row now. */
  markConfirmed(id: string, revision: number): void {
    if (!this.rows.has(id)) return;
    this.confirmed.set(id, revision);
    this.baseQueue.set(id, revision);
    this.publish();
  }

  /** The service deleted the row (or confirmed our delete). */
  forget(id: string): void {
    const deletes = readMap(PENDING_DELETES_KEY);
    if (id in deletes) {
      delete deletes[id];
      writeStored(PENDING_DELETES_KEY, JSON.stringify(deletes));
    }
    if (this.rows.delete(id)) {
      this.confirmed.delete(id);
      this.queue.set(id, { op: "delete" });
      this.publish();
    }
  }

  pendingDeletes(): string[] {
    return Object.keys(readMap(PENDING_DELETES_KEY));
  }

  // ---- the write queue ----

  /**
   * Writes the queued changes to the local database; "LOCAL_PERSIST_FAILED" when it cannot. Flushes
   * run one after another: each answers once everything queued before it is stored (a write that an
   * earlier flush failed to store was put back, so a later one tries it again), and fails when that
   * did not succeed, never earlier on an empty queue while another flush's transaction is open.
   */
  flush(): Promise<void> {
    const run = this.flushing.catch(() => {}).then(() => this.writeQueued());
    this.flushing = run;
    return run;
  }

  private async writeQueued(): Promise<void> {
    while (this.queue.size > 0 || this.baseQueue.size > 0) {
      const writes = this.queue;
      const bases = this.baseQueue;
      this.queue = new Map();
      this.baseQueue = new Map();
      try {
        const db = await this.database();
        const transaction = db.transaction(["localThings", "localThingsSyncBase"], "readwrite");
        const things = transaction.objectStore("localThings");
        const base = transaction.objectStore("localThingsSyncBase");
        for (const [id, write] of writes) {
          if (write.op === "put") things.put(write.thing);
          else {
            things.delete(id);
            base.delete(id);
          }
        }
        for (const [id, revision] of bases) base.put({ id, confirmedRevision: revision });
        await transactionDone(transaction);
      } catch (error) {
        // Put back what no newer change replaced meanwhile, so a retry writes it.
        for (const [id, write] of writes) if (!this.queue.has(id)) this.queue.set(id, write);
        for (const [id, revision] of bases) if (!this.baseQueue.has(id)) this.baseQueue.set(id, revision);
        appendLocalLog("local-things.persist-failed", { message: String(error) });
        throw new Error("LOCAL_PERSIST_FAILED");
      }
    }
  }

  /** `flush` as a success flag, for callers that report rather than throw. */
  async flushPendingWrites(): Promise<boolean> {
    try {
      await this.flush();
      return true;
    } catch {
      return false;
    }
  }

  hasPendingWrites(): boolean {
    return this.queue.size > 0 || this.baseQueue.size > 0;
  }

  /** Forgets the in-memory write queue (an account switch, right before the wipe). */
  resetWriteQueue(): void {
    this.queue = new Map();
    this.baseQueue = new Map();
  }

  // ---- intents ----

  /** Takes the pending delete, purge and position intents out of the store. */
  takeIntents(): PendingIntents {
    const intents: PendingIntents = {
      deletes: readMap(PENDING_DELETES_KEY),
      purges: {},
      positions: readMap(PENDING_POSITIONS_KEY),
    };
    const storage = localStore();
    if (storage) {
      for (let i = storage.length - 1; i >= 0; i--) {
        const key = storage.key(i);
        if (!key?.startsWith(PENDING_PURGE_PREFIX)) continue;
        intents.purges[key.slice(PENDING_PURGE_PREFIX.length)] = Number(storage.getItem(key)) || 0;
        storage.removeItem(key);
      }
    }
    writeStored(PENDING_DELETES_KEY, null);
    writeStored(PENDING_POSITIONS_KEY, null);
    return intents;
  }

  /** Puts intents back, merged with any present (for each id the later time wins). */
  restoreIntents(intents: PendingIntents): void {
    const merge = (key: string, add: Record<string, number>) => {
      const current = readMap(key);
      for (const [id, at] of Object.entries(add)) current[id] = Math.max(current[id] ?? 0, at);
      if (Object.keys(current).length > 0) writeStored(key, JSON.stringify(current));
    };
    merge(PENDING_DELETES_KEY, intents.deletes);
    merge(PENDING_POSITIONS_KEY, intents.positions);
    for (const [id, at] of Object.entries(intents.purges)) {
      const key = PENDING_PURGE_PREFIX + id;
      writeStored(key, String(Math.max(Number(readStored(key)) || 0, at)));
    }
  }

  // ---- maintenance (clears and stash restores) ----

  /** Resolves once every queued maintenance operation has settled. */
  async settled(): Promise<void> {
    for (;;) {
      const current = this.maintenance;
      await current.catch(() => {});
      if (current === this.maintenance) return;
    }
  }

  /** Runs `work` after every maintenance operation queued before it has settled. */
  enqueueMaintenance<T>(work: () => Promise<T>): Promise<T> {
    const run = this.maintenance.catch(() => {}).then(work);
    this.maintenance = run;
    return run;
  }

  /**
   * Takes rows that a stash restore put back into the database, with their confirmed revisions. A
   * row held in memory with a later update time stays; a taken row's queued write is dropped, since
   * the database holds the taken version already.
   */
  adoptRestored(things: readonly LocalThing[], confirmed: ReadonlyMap<string, number>): void {
    for (const thing of things) {
      const held = this.rows.get(thing.id);
      if (held && (Date.parse(held.updatedAt) || 0) > (Date.parse(thing.updatedAt) || 0)) continue;
      this.rows.set(thing.id, thing);
      this.queue.delete(thing.id);
      const revision = confirmed.get(thing.id);
      if (revision !== undefined) this.confirmed.set(thing.id, revision);
    }
    if (things.length > 0) this.publish();
  }

  /** Forgets every row in memory (the tables were cleared); what comes next must be loaded again. */
  dropMemory(): void {
    this.rows.clear();
    this.confirmed.clear();
    this.loaded = false;
    this.publish();
  }

  /** Clears whole stores without touching the memory; answers the names that failed. */
  clearStores(names: readonly string[]): Promise<string[]> {
    return this.enqueueMaintenance(async () => {
      const failed: string[] = [];
      const db = await this.database();
      for (const name of names) {
        try {
          const transaction = db.transaction(name, "readwrite");
          transaction.objectStore(name).clear();
          await transactionDone(transaction);
        } catch {
          failed.push(name);
        }
      }
      return failed;
    });
  }

  /** Every store name of the definition, for callers that need the full set. */
  static storeNames(): string[] {
    return LOCAL_DB_STORES.map((store) => store.name);
  }
}

export const emptyPendingIntents = emptyIntents;

let shared: LocalThingsStore | undefined;

/** The page's one store of local things. */
export function getLocalThingsStore(): LocalThingsStore {
  shared ??= new LocalThingsStore();
  return shared;
}

/** Tests: a fresh shared store. */
export function setLocalThingsStoreForTesting(store: LocalThingsStore | undefined): void {
  shared = store;
}
