// The planner's local things: written to the local database through a pending-write queue (`flush`),
// with the pending delete, purge and position intents that the sync runner still owes the service.
// Memory holds only the rows that somebody reads: those of the queries the views have loaded (read
// through an index where one holds them), those with changes the service has not confirmed, and those
// waiting to be written. An account of any size costs what its open views show. Minimal by design:
// the least that the desktop layer needs to run on.
import { inputAtRest } from "../input-rest";
import { appendLocalLog } from "../local-log";
import { type LocalThing, localThingShapeFault, thingIdForLog } from "./thing-record";
import { LOCAL_DB_STORES, openLocalDatabase, requestResult, transactionDone } from "./schema";
import {
  PENDING_DELETES_KEY,
  PENDING_POSITIONS_KEY,
  PENDING_PURGE_PREFIX,
  localStore,
  readStored,
  writeStored,
} from "./storage-keys";

// The row's type and its shape check live beside each other (thing-record.ts); readers import them
// from here as well.
export type { AttachmentBlock, LocalThing, ReminderRule, ThingKind } from "./thing-record";

export interface PendingIntents {
  deletes: Record<string, number>;
  purges: Record<string, number>;
  positions: Record<string, number>;
}

export type NewThing = Partial<Omit<LocalThing, "id" | "ownerId" | "createdAt" | "updatedAt" | "revision">> & {
  title: string;
};

/**
 * A set of rows a reader keeps in memory: `match` says which rows belong to it, `index` (a
 * "localThings" index and key ranges of it, null for the whole index) where they are stored. Without
 * an index, or in a database made before the index existed, every row is read in pieces and matched.
 */
export interface ThingQuery {
  /** The same key is loaded once. */
  key: string;
  match: (thing: LocalThing) => boolean;
  index?: { name: string; ranges: () => (IDBKeyRange | null)[] };
  /** Nothing on screen waits for the rows: a read of every row goes in the background's pieces. */
  background?: boolean;
}

/** Rows read at a time when a query has no index to read through (about 0.25 MB of rows). */
export const SCAN_PIECE = 500;

/**
 * Rows read at a time by a read of every row that nothing waits for (the reminders' rows), each piece
 * asked for while the user is at rest and the page idle (`inputAtRest`): the read stops while the user
 * types or ticks, and a piece that lands as they start costs the page a few milliseconds, so a large
 * account costs the keys and ticks nothing. Work that something waits for (the pass for unsent rows,
 * which the first sync, the push channel, the uploads and the app intents wait for) never waits for
 * the user's rest.
 */
export const BACKGROUND_PIECE = 100;

export interface LocalThingsStoreOptions {
  factory?: IDBFactory;
  now?: () => number;
  newId?: () => string;
}

function readMap(key: string): Record<string, number> {
  try {
    const parsed: unknown = JSON.parse(readStored(key) ?? "{}");
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, number>) : {};
  } catch {
    return {};
  }
}

/**
 * Deletes, within the transaction that deletes the thing `thingId`, the files kept on this computer
 * for it (added to its note and not uploaded yet, up to 1 GiB each): nothing would ever upload or
 * remove them once the thing is gone. (A database without the blob store's thing index, which every
 * database made by this definition has, keeps them.)
 */
function deleteKeptFiles(blobs: IDBObjectStore, thingId: string): void {
  if (!blobs.indexNames.contains("byThing")) return;
  const kept = blobs.index("byThing").openKeyCursor(IDBKeyRange.only(thingId));
  kept.onsuccess = () => {
    const cursor = kept.result;
    if (!cursor) return;
    blobs.delete(cursor.primaryKey);
    cursor.continue();
  };
}

/**
 * The rows with unsent changes are marked in "localThingsSyncMeta", in the transaction that writes
 * them (key ["unsent", id, revision]: the revision the row was stored with), and the mark goes in the
 * one that stores the service's confirmation of that revision or a later one; a record there (key
 * ["unsent-rows"]) holds the highest position any row was written with and whether the marks cover
 * every stored row (`complete`: a pass over every row found those that a build before the marks left,
 * and marked them). With it the pass for unsent rows reads the marked rows alone, however large the
 * account. Since a mark names its revision, a confirmation takes the marks up to the confirmed
 * revision by their keys alone, reading nothing: another window's later change of the row keeps its
 * own. A mark that outlives its row's change costs a read, nothing more. The thing ids are strings:
 * these array keys never meet them (nor an earlier sync protocol's per-thing records there). An
 * earlier build wrote its marks without the revision (["unsent", id]); they read as marks of the row
 * as it is stored, and any write of the row replaces them.
 */
const UNSENT_MARK = "unsent";
const UNSENT_STATE_KEY = ["unsent-rows"];

interface UnsentState {
  id: typeof UNSENT_STATE_KEY;
  complete: boolean;
  lastPosition: number;
}

function unsentMarkKey(id: string, revision: number): [string, string, number] {
  return [UNSENT_MARK, id, revision];
}

/** Every mark of the row `id`, an earlier build's among them. */
function marksOf(id: string): IDBKeyRange {
  return IDBKeyRange.bound([UNSENT_MARK, id], [UNSENT_MARK, id, []]);
}

/** The marks of the row `id` up to `revision`, an earlier build's (which has none) among them. */
function marksUpTo(id: string, revision: number): IDBKeyRange {
  return IDBKeyRange.bound([UNSENT_MARK, id], [UNSENT_MARK, id, revision]);
}

/** Every mark: the keys ["unsent", <string>, ...] (a string sorts before an array). */
function unsentMarks(): IDBKeyRange {
  return IDBKeyRange.bound([UNSENT_MARK], [UNSENT_MARK, []]);
}

/** The row ids of marks' keys, each once. */
function markedIds(keys: readonly IDBValidKey[]): string[] {
  return [...new Set(keys.map((key) => (key as [string, string])[1]))];
}

/**
 * Within `meta`'s read-write transaction ("localThingsSyncMeta"): marks the rows `unsent` at the
 * revisions they are stored with (a row's earlier marks go), takes every mark of `sent` (rows deleted,
 * or stored as the service has them) away, takes the marks of `confirmed` up to the confirmed
 * revision, and raises the recorded highest position to `position`; with `complete`, the marks cover
 * every stored row from now on.
 */
export function noteUnsentRows(
  meta: IDBObjectStore,
  {
    unsent = [],
    sent = [],
    confirmed = [],
    position = Number.NEGATIVE_INFINITY,
    complete = false,
  }: {
    unsent?: Iterable<Pick<LocalThing, "id" | "revision">>;
    sent?: Iterable<string>;
    confirmed?: Iterable<readonly [string, number]>;
    position?: number;
    complete?: boolean;
  },
): void {
  for (const { id, revision } of unsent) {
    meta.delete(marksOf(id));
    meta.put({ id: unsentMarkKey(id, revision) });
  }
  for (const id of sent) meta.delete(marksOf(id));
  for (const [id, revision] of confirmed) meta.delete(marksUpTo(id, revision));
  if (!complete && !Number.isFinite(position)) return;
  const held = meta.get(UNSENT_STATE_KEY) as IDBRequest<UnsentState | undefined>;
  held.onsuccess = () => {
    const state: UnsentState = {
      id: UNSENT_STATE_KEY,
      complete: complete || held.result?.complete === true,
      lastPosition: Math.max(held.result?.lastPosition ?? 0, Number.isFinite(position) ? position : 0),
    };
    meta.put(state);
  };
}

/**
 * A change of a row's fields made in this window on the stored revision `on`: when another window has
 * stored a later revision by the time it is written, the changed fields go on top of that one.
 */
interface LocalChange {
  on: number;
  patch: Partial<LocalThing>;
}

/**
 * A change waiting to be written. `service`: the row is the service's (a merge), written only where
 * the database holds no unsent change of the row of a later revision (see `storeWrites`); with
 * `over`, it replaces an unsent change up to that revision (this window's, which the service will not
 * take: it holds a later one of its own); `aside`: the revision at which a change of the row waits set
 * aside, refused, which may be another window's and unknown to this one's memory. `change`: the fields
 * a local change changed and the revision it was made on.
 */
type QueuedWrite =
  | { op: "put"; thing: LocalThing; service?: true; over?: number; aside?: number; change?: LocalChange }
  | { op: "delete" };

/**
 * A change that the service's row replaced is kept in "noteConflictCopies" beside the row (index
 * "byThing" on `thingId`), as the note's conflict copies are: nothing of it is lost, and the row shows
 * what every other device shows. Its key names the change: "<thing id>@<revision>@<updatedAt>", so a
 * later change that comes to the same revision again (after the service's row took the revision back
 * below it) is kept beside the first, and the same change kept twice (by both windows, or by a run and
 * a retry) is one copy. A copy is never removed by the store.
 */
interface ConflictCopy {
  id: string;
  thingId: string;
  ownerId: string;
  thing: LocalThing;
  serviceRevision: number;
  keptAt: string;
}

function conflictCopy(change: LocalThing, serviceRevision: number, keptAt: string): ConflictCopy {
  return {
    id: `${change.id}@${change.revision}@${change.updatedAt}`,
    thingId: change.id,
    ownerId: change.ownerId,
    thing: change,
    serviceRevision,
    keptAt,
  };
}

/**
 * Whether two values read from JSON or the database are equal, an object's keys in any order; the
 * keys `skip` names are left out at the top level.
 */
function sameValue(a: unknown, b: unknown, skip?: ReadonlySet<string>): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = (value: object) => Object.keys(value).filter((key) => !skip?.has(key));
  const own = keys(a);
  if (own.length !== keys(b).length) return false;
  return own.every(
    (key) =>
      Object.prototype.hasOwnProperty.call(b, key) &&
      sameValue((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]),
  );
}

/** The fields that say which version of a row it is, not what it holds. */
const VERSION_FIELDS: ReadonlySet<string> = new Set(["revision", "updatedAt"]);

/**
 * Whether two versions of a row hold the same content: every field but the revision and the moment of
 * the change. A change whose content the service's row holds loses nothing when that row replaces it
 * (it is this change as the service took it, or the same change made elsewhere); any other is kept.
 */
function sameContent(a: LocalThing, b: LocalThing): boolean {
  return sameValue(a, b, VERSION_FIELDS);
}

type Placed = Pick<LocalThing, "id" | "position" | "createdAt">;

/** A stored row with an unsent change that stayed over the service's row, and its confirmed revision. */
interface KeptRow {
  service: LocalThing;
  thing: LocalThing;
  confirmed: number | undefined;
}

/** What a write decided by the stored rows left for memory to take (see `storeWrites`). */
interface StoredOutcome {
  kept: Map<string, KeptRow>;
  /** Local changes written over another window's later revision: the row written, and what is stored. */
  rebased: Map<string, { written: LocalThing; row: LocalThing; confirmed: number | undefined }>;
  /** The changes kept beside the service's rows that replaced them. */
  copied: ConflictCopy[];
}

/** Mark keys, and stored rows, that a run's read of what the database holds asks for at a time. */
const STORED_PIECE = 500;

/** Confirmations stored in one transaction at most, when nothing else is written with them. */
const CONFIRMATIONS_PIECE = 250;

/** Conflict copies the console and the local log name at a time; the count says the rest. */
const LOGGED_COPIES = 20;

function byPosition(a: Placed, b: Placed): number {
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
  /** This window's changes that the service's rows replaced, to be kept beside them (`supersede`). */
  private copyQueue = new Map<string, ConflictCopy>();
  private readonly listeners = new Set<() => void>();
  private snapshot: LocalThing[] = [];
  private db: Promise<IDBDatabase> | undefined;
  private maintenance: Promise<unknown> = Promise.resolve();
  private flushing: Promise<void> = Promise.resolve();
  private readonly queries = new Map<string, { query: ThingQuery; loaded: Promise<void>; done: boolean }>();
  private unsentScan: Promise<void> | undefined;
  /** The pass for unsent rows has finished since the memory was last dropped (see `isLoaded`). */
  private loaded = false;
  /** Raised by `dropMemory`: a pass or read begun before it takes nothing into memory. */
  private memoryGeneration = 0;
  /** The highest position of any row seen, so that a new thing goes last. */
  private lastPosition = 0;
  /** Rows left out for their shape, each named on the console once. */
  private readonly misshapen = new Set<string>();
  /** Rows whose writes a `flushThing` watches: whether a transaction has stored the row since. */
  private readonly watchedWrites = new Map<string, boolean>();
  /** The service's rows that a merge met behind this window's unsent change of them, by id. */
  private readonly ahead = new Map<string, LocalThing>();
  /** Rows whose send the service answered with a later revision of its own, which they wait for. */
  private readonly awaited = new Map<string, number>();

  constructor(options: LocalThingsStoreOptions = {}) {
    this.factory = options.factory ?? (typeof indexedDB === "undefined" ? undefined : indexedDB);
    this.now = options.now ?? Date.now;
    this.newId =
      options.newId ??
      (() => globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(36).slice(2)}`);
  }

  // ---- reading ----

  /** The rows in memory (see the file's comment), by position. */
  things(): LocalThing[] {
    return this.snapshot;
  }

  get(id: string): LocalThing | undefined {
    return this.rows.get(id);
  }

  /**
   * Whether the pass for unsent rows (`load`) has finished since the memory was last dropped: the
   * stored rows with unsent changes are in memory and a new thing's position goes after every stored
   * row. Rows that no view reads stay in the database: `readThing` and `readAll` find them.
   */
  isLoaded(): boolean {
    return this.loaded;
  }

  /** The position a new thing takes to go after every row seen. */
  nextPosition(): number {
    return Math.max(this.lastPosition, this.snapshot.at(-1)?.position ?? 0) + 1;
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

  /**
   * Whether a row read from the database (or handed to a merge) is a well-formed local thing. One
   * stored in another shape (by an earlier build, or from a source that was not checked then) is
   * never taken into memory or matched against a view's query: every view that showed it would
   * break. It stays in the database as it is and is named once on the console.
   */
  private wellFormed(row: unknown): row is LocalThing {
    const fault = localThingShapeFault(row);
    if (fault === null) return true;
    const id = thingIdForLog(row);
    if (!this.misshapen.has(id)) {
      this.misshapen.add(id);
      console.warn(`[local-things] left out the row ${id}, of another shape: ${fault}`);
    }
    return false;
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

  /**
   * Finds the rows whose local changes the service has not confirmed (left by an earlier run) and
   * keeps them in memory for the sync runner, after the reads of the views on screen under way: the
   * marked rows alone where the marks cover every stored row (see `noteUnsentRows`), otherwise one
   * pass over the database in pieces, holding no more than a piece at a time, which then marks what
   * it found. Once per memory (`dropMemory` starts over); the store counts as loaded once it has
   * finished. The first sync, the push channel, the uploads and the app intents wait for it, so it
   * goes on while the user types: it only lets the page take its input and paint between the pieces.
   */
  load(): Promise<void> {
    if (this.unsentScan) return this.unsentScan;
    const generation = this.memoryGeneration;
    this.unsentScan = (async () => {
      // A read in the background waits for the user's rest: this pass does not wait for it.
      await Promise.allSettled(
        [...this.queries.values()].filter((entry) => entry.query.background !== true).map((entry) => entry.loaded),
      );
      const unsent = (thing: LocalThing, confirmed: number | undefined) => thing.revision > (confirmed ?? 0);
      if (!(await this.readMarkedRows(unsent))) {
        const found: LocalThing[] = [];
        const keep = (thing: LocalThing, confirmed: number | undefined) => {
          if (!unsent(thing, confirmed)) return false;
          found.push(thing);
          return true;
        };
        await this.scan(keep, { authoritative: true });
        if (generation === this.memoryGeneration) await this.markFound(found);
      }
      // A pass that a `dropMemory` overtook says nothing of what the tables hold now.
      if (generation !== this.memoryGeneration) return;
      this.loaded = true;
      this.publish();
    })();
    return this.unsentScan;
  }

  /**
   * Reads the marked rows, in one transaction, keeping those that `keep` accepts (authoritatively,
   * as the pass does); false, reading nothing, when the marks do not cover every stored row.
   */
  private async readMarkedRows(keep: (thing: LocalThing, confirmed: number | undefined) => boolean): Promise<boolean> {
    const db = await this.database();
    const transaction = db.transaction(["localThings", "localThingsSyncBase", "localThingsSyncMeta"], "readonly");
    const meta = transaction.objectStore("localThingsSyncMeta");
    const state = (await requestResult(meta.get(UNSENT_STATE_KEY))) as UnsentState | undefined;
    if (state?.complete !== true) return false;
    const ids = markedIds(await requestResult(meta.getAllKeys(unsentMarks())));
    const things = transaction.objectStore("localThings");
    const bases = transaction.objectStore("localThingsSyncBase");
    const [rows, confirmed] = await Promise.all([
      Promise.all(ids.map((id) => requestResult(things.get(id)) as Promise<unknown>)),
      Promise.all(
        ids.map((id) => requestResult(bases.get(id)) as Promise<{ id: string; confirmedRevision: number } | undefined>),
      ),
    ]);
    const revisions = new Map(ids.map((id, i) => [id, confirmed[i]?.confirmedRevision]));
    if (Number.isFinite(state.lastPosition)) this.lastPosition = Math.max(this.lastPosition, state.lastPosition);
    const formed = rows.filter((row): row is LocalThing => row !== undefined && this.wellFormed(row));
    for (const thing of formed) this.lastPosition = Math.max(this.lastPosition, thing.position);
    this.takeRead(
      formed.filter((thing) => keep(thing, revisions.get(thing.id))),
      (id) => revisions.get(id) ?? 0,
      true,
    );
    return true;
  }

  /**
   * Marks the rows the pass over every row found unsent, with the highest position it saw, and
   * records that the marks cover every stored row: every write since the pass began marked its rows
   * as it stored them. A failure leaves the marks incomplete: the next start makes the pass again.
   */
  private async markFound(found: LocalThing[]): Promise<void> {
    try {
      const db = await this.database();
      const transaction = db.transaction("localThingsSyncMeta", "readwrite");
      noteUnsentRows(transaction.objectStore("localThingsSyncMeta"), {
        unsent: found,
        position: this.lastPosition,
        complete: true,
      });
      await transactionDone(transaction);
    } catch (error) {
      appendLocalLog("local-things.unsent-marks-failed", { message: String(error) });
    }
  }

  /**
   * The row `id` wherever it is: in memory, waiting to be written, or only in the database, from which
   * it is read into memory (so that `update` can change it). Undefined when there is no such row or
   * its delete waits to be written.
   */
  async readThing(id: string): Promise<LocalThing | undefined> {
    const held = this.memoryOrQueued(id);
    if (held !== null || !this.factory) return held ?? undefined;
    const generation = this.memoryGeneration;
    const db = await this.database();
    const transaction = db.transaction(["localThings", "localThingsSyncBase"], "readonly");
    const [stored, base] = await Promise.all([
      requestResult(transaction.objectStore("localThings").get(id) as IDBRequest<LocalThing | undefined>),
      requestResult(
        transaction.objectStore("localThingsSyncBase").get(id) as IDBRequest<
          { id: string; confirmedRevision: number } | undefined
        >,
      ),
    ]);
    // What changed in memory meanwhile is newer than what was read.
    const now = this.memoryOrQueued(id);
    if (now !== null) return now ?? undefined;
    if (!stored || generation !== this.memoryGeneration || !this.wellFormed(stored)) return undefined;
    this.takeRead([stored], () => base?.confirmedRevision ?? 0);
    this.publish();
    return this.rows.get(id);
  }

  /**
   * Whether the row `id` is gone: memory and the write queue hold no row of it (or its delete waits to
   * be written) and the database holds none, of any shape (a stored row of another shape is not gone,
   * though `readThing` answers nothing for it). A write queued while the database is read counts.
   */
  async isThingGone(id: string): Promise<boolean> {
    const held = () => this.rows.has(id) || this.queue.get(id)?.op === "put";
    if (held()) return false;
    if (this.queue.get(id)?.op === "delete" || !this.factory) return true;
    const db = await this.database();
    // A transaction that writes the row and was made before this one has committed by the time it reads.
    const stored = await requestResult(db.transaction("localThings").objectStore("localThings").count(id));
    return stored === 0 && !held();
  }

  /**
   * The row `id` as memory and the write queue know it: the row (a queued row is taken into memory),
   * undefined when its delete waits to be written, null when neither holds it.
   */
  private memoryOrQueued(id: string): LocalThing | undefined | null {
    const held = this.rows.get(id);
    if (held) return held;
    const queued = this.queue.get(id);
    if (!queued) return null;
    if (queued.op === "delete") return undefined;
    this.rows.set(id, queued.thing);
    const revision = this.baseQueue.get(id);
    if (revision !== undefined) this.confirmed.set(id, revision);
    this.publish();
    return queued.thing;
  }

  /**
   * Every row of the account by position, as `pick` makes it: the stored rows read in pieces (as the
   * pass over the database reads them), each in memory's or the write queue's newer version where
   * those hold one, without those whose delete waits to be written, and the rows not stored yet. For
   * the rare reader that needs them all (the app intents' search): the rows are held a piece at a time
   * and only what `pick` makes of them is kept; memory keeps what it held.
   */
  async readAll<T>(pick: (thing: LocalThing) => T): Promise<T[]> {
    const found: (Placed & { value: T })[] = [];
    const seen = new Set<string>();
    const take = (thing: LocalThing) => {
      seen.add(thing.id);
      found.push({ id: thing.id, position: thing.position, createdAt: thing.createdAt, value: pick(thing) });
    };
    const current = (thing: LocalThing): LocalThing | undefined => {
      const held = this.rows.get(thing.id);
      if (held) return held;
      const queued = this.queue.get(thing.id);
      return queued ? (queued.op === "put" ? queued.thing : undefined) : thing;
    };
    if (this.factory)
      await this.eachPiece((things) => {
        for (const stored of things) {
          const thing = current(stored);
          // A stored row of another shape counts only where memory or the write queue hold another.
          if (thing && (thing !== stored || this.wellFormed(stored))) {
            this.lastPosition = Math.max(this.lastPosition, thing.position);
            take(thing);
          } else seen.add(stored.id);
        }
      });
    for (const thing of this.rows.values()) if (!seen.has(thing.id)) take(thing);
    for (const [id, write] of this.queue) if (write.op === "put" && !seen.has(id)) take(write.thing);
    return found.sort(byPosition).map((entry) => entry.value);
  }

  /** Reads the query's rows into memory (once per key); from then on the rows that match stay there. */
  loadQuery(query: ThingQuery): Promise<void> {
    const held = this.queries.get(query.key);
    if (held) return held.loaded;
    const entry = { query, loaded: Promise.resolve(), done: false };
    this.queries.set(query.key, entry);
    entry.loaded = (this.factory ? this.readQuery(query) : Promise.resolve()).then(
      () => {
        entry.done = true;
        this.publish();
      },
      (error: unknown) => {
        // A later reader tries again.
        this.queries.delete(query.key);
        throw error;
      },
    );
    return entry.loaded;
  }

  /** Whether the query's rows are all in memory. */
  isQueryLoaded(key: string): boolean {
    return this.queries.get(key)?.done ?? false;
  }

  private kept(thing: LocalThing): boolean {
    for (const { query } of this.queries.values()) if (query.match(thing)) return true;
    return false;
  }

  /**
   * Takes well-formed rows read from the database; a row already in memory is as new or newer and
   * stays. With `authoritative` (the pass over the sync base) the confirmed revision is taken for
   * those as well.
   */
  private takeRead(things: LocalThing[], confirmed: (id: string) => number | undefined, authoritative = false): void {
    for (const thing of things) {
      this.lastPosition = Math.max(this.lastPosition, thing.position);
      const held = this.rows.has(thing.id) || this.queue.has(thing.id);
      if (!held) this.rows.set(thing.id, thing);
      const revision = confirmed(thing.id);
      if ((!held || authoritative) && revision !== undefined && !this.baseQueue.has(thing.id))
        this.confirmed.set(thing.id, revision);
    }
  }

  private async readQuery(query: ThingQuery): Promise<void> {
    const db = await this.database();
    const transaction = db.transaction(["localThings", "localThingsSyncBase"], "readonly");
    const things = transaction.objectStore("localThings");
    if (!query.index || !things.indexNames.contains(query.index.name)) {
      transaction.abort();
      return this.scan((thing) => query.match(thing), { background: query.background === true });
    }
    const index = things.index(query.index.name);
    const read = await Promise.all(
      query.index.ranges().map((range) => requestResult(index.getAll(range) as IDBRequest<LocalThing[]>)),
    );
    const byId = new Map(read.flat().map((thing) => [thing.id, thing]));
    const matched = [...byId.values()].filter((row) => this.wellFormed(row) && query.match(row));
    // A stored row counts as the service's until the pass over the sync base (`load`) finds that it
    // is not: reading the base row by row here would cost a request a row.
    this.takeRead(matched, (id) => byId.get(id)?.revision);
  }

  /**
   * Reads every row in pieces, keeping those that `keep` accepts (see `eachPiece`). With
   * `authoritative` (the pass over the sync base) the confirmed revisions are taken for rows held
   * already, too.
   */
  private async scan(
    keep: (thing: LocalThing, confirmed: number | undefined) => boolean,
    { authoritative = false, background = false }: { authoritative?: boolean; background?: boolean } = {},
  ): Promise<void> {
    await this.eachPiece((things, revisions) => {
      const formed = things.filter((thing) => this.wellFormed(thing));
      for (const thing of formed) this.lastPosition = Math.max(this.lastPosition, thing.position);
      this.takeRead(
        formed.filter((thing) => keep(thing, revisions.get(thing.id))),
        (id) => revisions.get(id) ?? 0,
        authoritative,
      );
    }, background);
    this.publish();
  }

  /**
   * Hands every stored row to `take` in pieces of `SCAN_PIECE`, with the confirmed revisions of the
   * piece, each piece read in a transaction of its own (so the page's writes are not held up); the
   * rows and the sync base are both in id order, so a piece of each covers the same ids. In the
   * `background`, pieces of `BACKGROUND_PIECE` are asked for while the user is at rest.
   */
  private async eachPiece(
    take: (things: LocalThing[], revisions: Map<string, number>) => void,
    background = false,
  ): Promise<void> {
    const piece = background ? BACKGROUND_PIECE : SCAN_PIECE;
    const db = await this.database();
    let after: string | null = null;
    for (;;) {
      if (background) await inputAtRest();
      const transaction = db.transaction(["localThings", "localThingsSyncBase"], "readonly");
      const range: IDBKeyRange | null = after === null ? null : IDBKeyRange.lowerBound(after, true);
      const things: LocalThing[] = await requestResult(
        transaction.objectStore("localThings").getAll(range, piece) as IDBRequest<LocalThing[]>,
      );
      if (things.length === 0) break;
      const last: string = things[things.length - 1].id;
      const bases = await requestResult(
        transaction
          .objectStore("localThingsSyncBase")
          .getAll(
            after === null ? IDBKeyRange.upperBound(last) : IDBKeyRange.bound(after, last, true, false),
          ) as IDBRequest<{ id: string; confirmedRevision: number }[]>,
      );
      take(things, new Map(bases.map((base) => [base.id, base.confirmedRevision])));
      if (things.length < piece) break;
      after = last;
      // The page renders and takes input between the pieces.
      if (!background) await new Promise((resolve) => setTimeout(resolve, 0));
    }
  }

  // ---- local changes ----

  private stamp(): string {
    return new Date(this.now()).toISOString();
  }

  private put(thing: LocalThing, change?: LocalChange): LocalThing {
    this.rows.set(thing.id, thing);
    this.queue.set(thing.id, { op: "put", thing, ...(change ? { change } : {}) });
    this.publish();
    return thing;
  }

  create(ownerId: string, input: NewThing): LocalThing {
    const at = this.stamp();
    const position = this.nextPosition();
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
      position,
      ...input,
      id: this.newId(),
      ownerId,
      createdAt: at,
      updatedAt: at,
      revision: 1,
    });
  }

  /**
   * Changes the row's fields. The write is decided against the stored row when it is written: another
   * window may have stored a later revision meanwhile, and the fields changed here then go on top of
   * that one (see `storeWrites`); memory takes the result.
   */
  update(id: string, patch: Partial<Omit<LocalThing, "id" | "ownerId" | "createdAt" | "revision">>): LocalThing | null {
    const thing = this.rows.get(id);
    if (!thing) return null;
    const updatedAt = this.stamp();
    // Changes waiting together are one change made on the revision the first was made on (the service's
    // row waiting to be written is a revision like any other; where it is to replace this window's
    // unsent change up to a revision, `over`, the change is made on that one, so that it goes on the
    // service's row and not on the change replaced). A row made here and not written yet is written
    // whole.
    const queued = this.queue.get(id);
    const waiting = queued?.op === "put" ? queued : undefined;
    const on = waiting?.change?.on ?? Math.max(thing.revision, waiting?.over ?? 0);
    const change: LocalChange | undefined =
      waiting && !waiting.change && !waiting.service
        ? undefined
        : { on, patch: { ...waiting?.change?.patch, ...patch, updatedAt } };
    return this.put({ ...thing, ...patch, updatedAt, revision: thing.revision + 1 }, change);
  }

  complete(id: string, done: boolean): LocalThing | null {
    return this.update(id, { completedAt: done ? this.stamp() : null });
  }

  /** Deletes locally and records the intent the sync runner sends to the service. */
  remove(id: string): void {
    if (!this.rows.delete(id)) return;
    this.confirmed.delete(id);
    this.ahead.delete(id);
    this.awaited.delete(id);
    this.queue.set(id, { op: "delete" });
    this.baseQueue.delete(id);
    const deletes = readMap(PENDING_DELETES_KEY);
    deletes[id] = this.now();
    writeStored(PENDING_DELETES_KEY, JSON.stringify(deletes));
    this.publish();
  }

  /**
   * Takes back a thing made here whose write could not be stored: it leaves memory and the write
   * queue, with no delete intent (the service never had it).
   */
  takeBack(id: string): void {
    this.queue.delete(id);
    this.baseQueue.delete(id);
    this.confirmed.delete(id);
    if (this.rows.delete(id)) this.publish();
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

  /** Whether memory holds the row with a change the service has not confirmed. */
  private unsent(id: string): LocalThing | undefined {
    const local = this.rows.get(id);
    return local && local.revision > (this.confirmed.get(id) ?? 0) ? local : undefined;
  }

  /**
   * Takes the service's versions: a row with unsent local changes keeps its own (the next run sends
   * it, and the service's answer decides), but for two cases where the service holds a later revision
   * of its own: a row whose send the service answered with that revision (`awaitService`), and a row
   * whose change the service refused (`setAside` names the revision a row's change waits set aside at:
   * it would never reach the service) made on an older revision than the service's. There the service's
   * row replaces the local one, whose change is kept beside it (`supersede`); the ids of those rows are
   * answered. A refused change that another window stored is decided the same way by the write, against
   * the stored row. A service's row that stays behind an unsent change is remembered for the run that
   * sends it. Only rows that a loaded query reads (or that are in memory already) stay in memory; the
   * rest are only written.
   */
  mergeRemote(things: LocalThing[], { setAside }: { setAside?: (id: string) => number | undefined } = {}): string[] {
    const deletes = readMap(PENDING_DELETES_KEY);
    const superseded: string[] = [];
    let shown = false;
    for (const remote of things) {
      if (!this.wellFormed(remote)) continue;
      if (deletes[remote.id] !== undefined) continue;
      const local = this.unsent(remote.id);
      const aside = setAside?.(remote.id);
      if (local) {
        const awaited = this.awaited.get(remote.id);
        const refused = aside === local.revision;
        if (
          (awaited !== undefined && remote.revision >= awaited) ||
          (refused && remote.revision > (this.confirmed.get(remote.id) ?? 0))
        ) {
          this.supersede(remote, local);
          superseded.push(remote.id);
          shown = true;
        } else if (remote.revision > (this.ahead.get(remote.id)?.revision ?? 0)) this.ahead.set(remote.id, remote);
        continue;
      }
      this.lastPosition = Math.max(this.lastPosition, remote.position);
      if (this.rows.has(remote.id) || this.kept(remote)) {
        this.rows.set(remote.id, remote);
        this.confirmed.set(remote.id, remote.revision);
        shown = true;
      }
      this.queue.set(remote.id, { op: "put", thing: remote, service: true, ...(aside === undefined ? {} : { aside }) });
      this.baseQueue.set(remote.id, remote.revision);
    }
    if (shown) this.publish();
    return superseded;
  }

  /**
   * The service's `remote` row replaces this window's unsent change `local` of it: memory shows the
   * service's row, and the write keeps the change beside it, unless another window has stored a later
   * change of the row meanwhile (then memory takes that one).
   */
  private supersede(remote: LocalThing, local: LocalThing): void {
    this.lastPosition = Math.max(this.lastPosition, remote.position);
    this.rows.set(remote.id, remote);
    this.confirmed.set(remote.id, remote.revision);
    this.ahead.delete(remote.id);
    this.awaited.delete(remote.id);
    this.queue.set(remote.id, { op: "put", thing: remote, service: true, over: local.revision });
    this.baseQueue.set(remote.id, remote.revision);
    if (sameContent(local, remote)) return;
    const copy = conflictCopy(local, remote.revision, this.stamp());
    this.copyQueue.set(copy.id, copy);
  }

  /** The service holds `revision` of the row now: the revision this window sent. */
  markConfirmed(id: string, revision: number): void {
    this.confirmSent([{ id, revision }]);
  }

  /**
   * The service holds the revisions this window sent of the rows (one answer's confirmations): memory
   * takes them and says so once.
   */
  confirmSent(confirmations: Iterable<{ id: string; revision: number }>): void {
    let changed = false;
    for (const { id, revision } of confirmations) {
      if (!this.rows.has(id)) continue;
      this.confirmed.set(id, revision);
      this.baseQueue.set(id, revision);
      changed = true;
    }
    if (changed) this.publish();
  }

  /**
   * The service answered this window's sends of the rows with `revision`, not the revisions sent: it
   * holds later changes of its own (another device's), and the rows sent are not confirmed. The
   * service's row replaces each unsent change, which is kept beside it: `row` where the answer carries
   * it, else the service's row seen behind the change by an earlier merge, else the first service's
   * row of that revision or later that a merge meets (`awaitedIds` names the rows still waiting for
   * one). One answer's rows are shown once. Answers the ids replaced now.
   */
  awaitService(answers: Iterable<{ id: string; revision: number; row?: LocalThing }>): string[] {
    const replaced: string[] = [];
    for (const { id, revision, row } of answers) {
      const local = this.unsent(id);
      if (!local) continue;
      const seen = this.ahead.get(id);
      const remote = row && this.wellFormed(row) && row.revision >= revision ? row : seen;
      if (remote && remote.revision >= revision) {
        this.supersede(remote, local);
        replaced.push(id);
      } else this.awaited.set(id, revision);
    }
    if (replaced.length > 0) this.publish();
    return replaced;
  }

  /** The rows whose own service's row a send's answer told of and no merge has brought yet. */
  awaitedIds(): string[] {
    for (const id of this.awaited.keys()) if (!this.unsent(id)) this.awaited.delete(id);
    return [...this.awaited.keys()];
  }

  /**
   * Rows whose change the service refused: where a merge has seen the service hold a revision later
   * than the one the change was made on, the service's row replaces the change, which is kept beside
   * it. Answers the ids replaced.
   */
  takeServiceRowsAhead(ids: Iterable<string>): string[] {
    const superseded: string[] = [];
    for (const id of ids) {
      const local = this.unsent(id);
      const remote = this.ahead.get(id);
      if (!local || !remote || remote.revision <= (this.confirmed.get(id) ?? 0)) continue;
      this.supersede(remote, local);
      superseded.push(id);
    }
    if (superseded.length > 0) this.publish();
    return superseded;
  }

  /**
   * Reads what the database holds now of the rows this window holds unsent, and of the rows `setAside`
   * names (set-aside records, every window's, by the revision each was set aside at): another window
   * may have confirmed, replaced or changed them since this one read them. Memory takes the stored row
   * where it is confirmed at memory's revision or later (another window's run had it confirmed, or
   * merged the service's row over it), stored at a later revision (another window's change), or stored
   * at another revision with no unsent change (another window's run replaced the change by the
   * service's row of an earlier revision, and kept it beside the row); a row with a change of this
   * window not yet written is memory's. Answers the ids of `setAside` whose stored row has moved from
   * the revision set aside (stored at a later one, confirmed at it or later, or replaced by the
   * service's row): that change is no longer owed as it was set aside. A row that is not stored is left
   * as it is.
   *
   * It runs between flushes, so that no write of this window is under way meanwhile. The marks say
   * which rows to read (their keys, a piece at a time): a row marked at the revision in question is
   * stored as it was; only the others are read, in one transaction with the marks.
   */
  takeStoredState(setAside: ReadonlyMap<string, number>): Promise<Set<string>> {
    const read = this.flushing
      .catch(() => {
        // The earlier flush's failure is its caller's; its writes wait in the queue, and count as memory's.
      })
      .then(() => this.readStoredState(setAside));
    this.flushing = read.then(
      () => undefined,
      () => {
        // The read's failure is its caller's: no write waited for it.
      },
    );
    return read;
  }

  private async readStoredState(setAside: ReadonlyMap<string, number>): Promise<Set<string>> {
    const generation = this.memoryGeneration;
    const held = new Map<string, LocalThing>();
    for (const [id, row] of this.rows)
      if (row.revision > (this.confirmed.get(id) ?? 0) && !this.queue.has(id)) held.set(id, row);
    const moved = new Set<string>();
    if (held.size === 0 && setAside.size === 0) return moved;
    const db = await this.database();
    const transaction = db.transaction(["localThings", "localThingsSyncBase", "localThingsSyncMeta"], "readonly");
    const meta = transaction.objectStore("localThingsSyncMeta");
    const state = (await requestResult(meta.get(UNSENT_STATE_KEY))) as UnsentState | undefined;
    // The revision each row is marked unsent at (NaN for an earlier build's mark, which names none). Where
    // the marks do not cover every stored row, every row in question is read.
    const marks = new Map<string, number>();
    const complete = state?.complete === true;
    for (let range: IDBKeyRange | null = complete ? unsentMarks() : null; range;) {
      const keys = await requestResult(meta.getAllKeys(range, STORED_PIECE));
      for (const key of keys) {
        const [, id, revision] = key as [string, string, unknown];
        marks.set(id, typeof revision === "number" ? Math.max(marks.get(id) ?? revision, revision) : Number.NaN);
      }
      range =
        keys.length < STORED_PIECE ? null : IDBKeyRange.bound(keys[keys.length - 1], [UNSENT_MARK, []], true, false);
    }
    const asStored = (id: string, revision: number) => complete && marks.get(id) === revision;
    const wanted = new Set<string>();
    for (const [id, row] of held) if (!asStored(id, row.revision)) wanted.add(id);
    for (const [id, revision] of setAside) {
      // A mark at a later revision is a later change stored (NaN compares false: the row says).
      if (complete && (marks.get(id) ?? 0) > revision) moved.add(id);
      else if (!asStored(id, revision)) wanted.add(id);
    }
    const stored = new Map<string, { row: LocalThing | undefined; confirmed: number | undefined }>();
    const ids = [...wanted];
    const things = transaction.objectStore("localThings");
    const bases = transaction.objectStore("localThingsSyncBase");
    for (let from = 0; from < ids.length; from += STORED_PIECE) {
      const piece = ids.slice(from, from + STORED_PIECE);
      const [rows, confirmed] = await Promise.all([
        Promise.all(piece.map((id) => requestResult(things.get(id)) as Promise<unknown>)),
        Promise.all(
          piece.map(
            (id) => requestResult(bases.get(id)) as Promise<{ id: string; confirmedRevision: number } | undefined>,
          ),
        ),
      ]);
      piece.forEach((id, i) => {
        const row = rows[i];
        stored.set(id, {
          row: row !== undefined && this.wellFormed(row) ? row : undefined,
          confirmed: confirmed[i]?.confirmedRevision,
        });
      });
    }
    // A stored row that holds no unsent change at another revision than the one set aside is the
    // service's row that replaced the change.
    const replaced = (row: LocalThing, confirmed: number, revision: number) =>
      row.revision !== revision && row.revision <= confirmed;
    for (const [id, revision] of setAside) {
      const found = stored.get(id);
      if (!found?.row) continue;
      const confirmed = found.confirmed ?? 0;
      if (found.row.revision > revision || confirmed >= revision || replaced(found.row, confirmed, revision))
        moved.add(id);
    }
    if (generation !== this.memoryGeneration) return moved;
    let changed = false;
    for (const [id, row] of held) {
      const found = stored.get(id);
      // What changed in memory meanwhile is newer than what was read.
      if (!found?.row || this.rows.get(id) !== row || this.queue.has(id)) continue;
      const confirmed = found.confirmed ?? 0;
      const later = confirmed >= row.revision || found.row.revision > row.revision;
      if (!later && !replaced(found.row, confirmed, row.revision)) continue;
      this.rows.set(id, found.row);
      if (found.confirmed === undefined) this.confirmed.delete(id);
      else this.confirmed.set(id, found.confirmed);
      if (found.row.revision <= confirmed) {
        this.ahead.delete(id);
        this.awaited.delete(id);
      }
      changed = true;
    }
    if (changed) this.publish();
    return moved;
  }

  /** The service deleted the row (or confirmed our delete). */
  forget(id: string): void {
    const deletes = readMap(PENDING_DELETES_KEY);
    if (id in deletes) {
      delete deletes[id];
      writeStored(PENDING_DELETES_KEY, JSON.stringify(deletes));
    }
    // The row may be stored without being in memory: the delete is written either way.
    this.queue.set(id, { op: "delete" });
    this.baseQueue.delete(id);
    this.ahead.delete(id);
    this.awaited.delete(id);
    if (this.rows.delete(id)) {
      this.confirmed.delete(id);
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
    const run = this.flushing
      .catch(() => {
        // The earlier flush's failure is its caller's; its writes were put back for this one.
      })
      .then(() => this.writeQueued());
    this.flushing = run;
    return run;
  }

  private async writeQueued(): Promise<void> {
    while (this.hasPendingWrites()) {
      const writes = this.queue;
      const copies = this.copyQueue;
      this.queue = new Map();
      this.copyQueue = new Map();
      // Confirmations alone go `CONFIRMATIONS_PIECE` in a transaction: the page issues each request
      // and takes each answer on its own thread, and a whole answer's at once would hold it.
      let bases = this.baseQueue;
      this.baseQueue = new Map();
      if (writes.size === 0 && copies.size === 0 && bases.size > CONFIRMATIONS_PIECE) {
        const all = [...bases];
        bases = new Map(all.slice(0, CONFIRMATIONS_PIECE));
        for (const [id, revision] of all.slice(CONFIRMATIONS_PIECE)) this.baseQueue.set(id, revision);
      }
      let transaction: IDBTransaction | undefined;
      let done: Promise<void> | undefined;
      try {
        const db = await this.database();
        transaction = db.transaction(
          [
            "localThings",
            "localThingsSyncBase",
            "localThingAttachmentBlobs",
            "localThingsSyncMeta",
            "noteConflictCopies",
          ],
          "readwrite",
        );
        done = transactionDone(transaction);
        const stored = await this.storeWrites(transaction, writes, bases, copies);
        await done;
        for (const id of this.watchedWrites.keys()) {
          const write = writes.get(id);
          if (write) this.watchedWrites.set(id, write.op === "put");
        }
        this.takeStored(stored);
      } catch (error) {
        // Whatever made the transaction fail (a put that threw at once, a DataError or a
        // DataCloneError, included) undoes all of it: a row is stored with its mark or not at all.
        if (transaction) {
          try {
            transaction.abort();
          } catch {
            // It has finished or aborted already.
          }
        }
        await done?.catch(() => {
          // The abort rejects it: the error logged and thrown below is what went wrong.
        });
        // Put back what no newer change replaced meanwhile, so a retry writes it.
        for (const [id, write] of writes) if (!this.queue.has(id)) this.queue.set(id, write);
        for (const [id, revision] of bases) if (!this.baseQueue.has(id)) this.baseQueue.set(id, revision);
        for (const [id, copy] of copies) if (!this.copyQueue.has(id)) this.copyQueue.set(id, copy);
        appendLocalLog("local-things.persist-failed", { message: String(error) });
        throw new Error("LOCAL_PERSIST_FAILED");
      }
    }
  }

  /**
   * Issues, in the queue's read-write `transaction`, the writes, the confirmed revisions and the
   * conflict copies, and what they change of the marks (see `noteUnsentRows`). A row this page writes
   * is marked at the revision written when its newest version (memory's, else the one written) is newer
   * than its confirmed revision (the one written, else memory's), and loses its marks when confirmed
   * at it; a deleted row loses its marks. Another window (the tray panel, quick add) may have stored a
   * later change of a row that this page's memory does not know, so three kinds of write are decided
   * by what the database holds, within the transaction:
   * - a confirmation takes the row's marks up to the confirmed revision, by their keys (reading
   *   nothing): a later change stored meanwhile keeps its mark, and is sent;
   * - a service's row replaces a stored row unless that holds an unsent change of a later revision
   *   (than the service's, and than the change it replaces, `over`); an unsent change it does replace
   *   is kept beside the row as a conflict copy unless it holds what the service's row holds (a
   *   change of the same revision may be another device's, not the service's answer to this one);
   *   the marks of a page's rows are read for those ids alone (see `markedAmong`), and a conflict
   *   copy is written unless the database holds that change already (see `keepCopies`);
   * - a local change made on an older revision than the stored one goes on top of the stored row: the
   *   fields it changed over what is stored, as the next revision.
   * Answers what memory takes of it (see `takeStored`).
   */
  private async storeWrites(
    transaction: IDBTransaction,
    writes: ReadonlyMap<string, QueuedWrite>,
    bases: ReadonlyMap<string, number>,
    copies: ReadonlyMap<string, ConflictCopy>,
  ): Promise<StoredOutcome> {
    const things = transaction.objectStore("localThings");
    const base = transaction.objectStore("localThingsSyncBase");
    const blobs = transaction.objectStore("localThingAttachmentBlobs");
    const meta = transaction.objectStore("localThingsSyncMeta");
    const conflicts = transaction.objectStore("noteConflictCopies");
    const outcome: StoredOutcome = { kept: new Map(), rebased: new Map(), copied: [] };
    const unsent: LocalThing[] = [];
    const sent: string[] = [];
    const confirmed: [string, number][] = [];
    let position = Number.NEGATIVE_INFINITY;
    // The writes decided by what the database holds.
    const services = new Map<string, { service: LocalThing; over?: number; aside?: number }>();
    const changes = new Map<string, { thing: LocalThing; change: LocalChange }>();
    // A row written as it is: marked unless its confirmed revision covers memory's newest version.
    const written = (thing: LocalThing) => {
      const newest = this.rows.get(thing.id)?.revision ?? thing.revision;
      const revision = bases.get(thing.id) ?? (this.rows.has(thing.id) ? this.confirmed.get(thing.id) : undefined);
      if (revision !== undefined && newest <= revision) {
        // Only a row that memory holds can carry a mark: every unsent row is in memory once the pass
        // has run, and a run of the sync that writes the service's rows comes after it.
        if (this.rows.has(thing.id)) sent.push(thing.id);
      } else unsent.push(thing);
    };
    for (const [id, write] of writes) {
      if (write.op === "delete") {
        things.delete(id);
        base.delete(id);
        deleteKeptFiles(blobs, id);
        sent.push(id);
        continue;
      }
      position = Math.max(position, write.thing.position);
      if (write.service) services.set(id, { service: write.thing, over: write.over, aside: write.aside });
      else if (write.change) changes.set(id, { thing: write.thing, change: write.change });
      else {
        things.put(write.thing);
        written(write.thing);
      }
    }
    for (const [id, revision] of bases) {
      const write = writes.get(id);
      if (write?.op === "delete") continue;
      if (!services.has(id) && !changes.has(id)) base.put({ id, confirmedRevision: revision });
      // A confirmation of a row this flush does not write takes its marks up to the revision confirmed.
      if (!write) confirmed.push([id, revision]);
    }
    noteUnsentRows(meta, { unsent, sent, confirmed, position });
    if (services.size === 0 && changes.size === 0 && copies.size === 0) return outcome;
    unsent.length = 0;
    sent.length = 0;

    // The stored rows that decide: those of the local changes, and those of the service's rows that
    // carry a mark (a stored row without one holds no unsent change: the marks are written with the
    // rows). Legacy marks name no revision: the row says.
    const marked = await this.markedAmong(meta, [...services.keys()]);
    const ids = [...changes.keys(), ...[...services.keys()].filter((id) => marked.has(id))];
    const [rows, storedBases] = await Promise.all([
      Promise.all(ids.map((id) => requestResult(things.get(id)) as Promise<unknown>)),
      Promise.all(
        ids.map((id) => requestResult(base.get(id)) as Promise<{ id: string; confirmedRevision: number } | undefined>),
      ),
    ]);
    const held = new Map(
      ids.map((id, i) => {
        const row = rows[i];
        return [
          id,
          {
            row: row !== undefined && this.wellFormed(row) ? row : undefined,
            confirmed: storedBases[i]?.confirmedRevision,
          },
        ];
      }),
    );
    for (const [id, { thing, change }] of changes) {
      const { row, confirmed: storedConfirmed } = held.get(id)!;
      const revision = bases.get(id);
      if (revision !== undefined) base.put({ id, confirmedRevision: revision });
      if (!row || row.revision <= change.on) {
        things.put(thing);
        written(thing);
        continue;
      }
      // Another window stored a later revision than the one this change was made on: the change goes
      // on top of it.
      const rebased: LocalThing = { ...row, ...change.patch, revision: row.revision + 1 };
      things.put(rebased);
      unsent.push(rebased);
      outcome.rebased.set(id, { written: thing, row: rebased, confirmed: revision ?? storedConfirmed });
    }
    const keptAt = this.stamp();
    // The changes to keep beside the service's rows: this window's (`copies`) and the stored ones the
    // service's rows replace here.
    const kept = new Map(copies);
    for (const [id, { service, over, aside }] of services) {
      const revision = bases.get(id) ?? service.revision;
      const { row, confirmed: storedConfirmed } = held.get(id) ?? { row: undefined, confirmed: undefined };
      const change = row && row.revision > (storedConfirmed ?? 0) ? row : undefined;
      base.put({ id, confirmedRevision: revision });
      // A stored change that waits set aside, made on an older revision than the service's, would never
      // reach the service: its row replaces it, whatever the change's revision (another window's change,
      // which this window's memory does not hold, is decided here as `mergeRemote` decides its own).
      const refused = change !== undefined && change.revision === aside && service.revision > (storedConfirmed ?? 0);
      if (change && !refused && change.revision > Math.max(service.revision, over ?? 0)) {
        // A later unsent change stays over the service's row (the service takes the later revision).
        outcome.kept.set(id, { service, thing: change, confirmed: revision });
        continue;
      }
      things.put(service);
      if (marked.has(id)) sent.push(id);
      // An unsent change of the same revision is not the service's answer to it unless it holds what
      // the service's row holds: another device's change can carry the same revision as this one's.
      if (change && !sameContent(change, service)) {
        const copy = conflictCopy(change, service.revision, keptAt);
        kept.set(copy.id, copy);
      }
    }
    noteUnsentRows(meta, { unsent, sent });
    outcome.copied = await this.keepCopies(conflicts, kept.values());
    return outcome;
  }

  /**
   * Within the write's transaction: the ids among `ids` that carry a mark. One read of the marks' keys
   * when there are no more marks than ids (as when few rows are unsent); otherwise the marks of each id
   * (when the account's unsent rows outnumber the page's, the page's ids alone are asked about).
   */
  private async markedAmong(meta: IDBObjectStore, ids: readonly string[]): Promise<Set<string>> {
    if (ids.length === 0) return new Set();
    const keys = await requestResult(meta.getAllKeys(unsentMarks(), ids.length + 1));
    if (keys.length <= ids.length) {
      const among = new Set(ids);
      return new Set(markedIds(keys).filter((id) => among.has(id)));
    }
    const counts = await Promise.all(ids.map((id) => requestResult(meta.count(marksOf(id)))));
    return new Set(ids.filter((_, i) => counts[i] > 0));
  }

  /**
   * Within the write's transaction: stores the conflict copies that the database does not hold yet, and
   * answers them. A copy of the same change held already (by the same key, with the same content) is
   * not written again; a different change under the same key (made in two windows in the same
   * millisecond) gets a key of its own, so that neither is lost.
   */
  private async keepCopies(conflicts: IDBObjectStore, copies: Iterable<ConflictCopy>): Promise<ConflictCopy[]> {
    const wanted = [...copies];
    if (wanted.length === 0) return [];
    const held = await Promise.all(wanted.map((copy) => requestResult(conflicts.get(copy.id)) as Promise<unknown>));
    const written: ConflictCopy[] = [];
    wanted.forEach((copy, i) => {
      const existing = held[i] as Partial<ConflictCopy> | undefined;
      if (existing !== undefined && sameValue(existing.thing, copy.thing)) return;
      const stored = existing === undefined ? copy : { ...copy, id: `${copy.id}#${this.newId()}` };
      conflicts.put(stored);
      written.push(stored);
    });
    return written;
  }

  /**
   * Takes into memory what the write decided by the stored rows (see `storeWrites`), where memory
   * still holds what it wrote: a stored change that stayed over a service's row, with its unsent
   * change, which the next run sends; a change that went on top of another window's later revision.
   * Says which changes were kept beside a service's row.
   */
  private takeStored({ kept, rebased, copied }: StoredOutcome): void {
    let changed = false;
    const take = (id: string, held: LocalThing, thing: LocalThing, confirmed: number | undefined) => {
      if (this.rows.get(id) !== held) return;
      this.rows.set(id, thing);
      if (confirmed === undefined) this.confirmed.delete(id);
      else this.confirmed.set(id, confirmed);
      changed = true;
    };
    for (const [id, { service, thing, confirmed }] of kept) take(id, service, thing, confirmed);
    for (const [id, { written, row, confirmed }] of rebased) take(id, written, row, confirmed);
    if (changed) this.publish();
    if (copied.length === 0) return;
    const ids = copied.map((copy) => copy.id);
    console.warn(
      `[local-things] the service holds later revisions of ${ids.length} rows changed here; the changes are kept beside them`,
      { copies: ids.slice(0, LOGGED_COPIES) },
    );
    appendLocalLog("local-things.conflict-copies", { count: ids.length, copies: ids.slice(0, LOGGED_COPIES) });
  }

  /**
   * `flush`, answering whether the row `id` is in the database afterwards (its write queued right
   * before the call, in the same turn, so that no transaction can have taken it yet). The queue may
   * go in several transactions: when the row's committed and a later one failed, the row is stored
   * (the flush's failure is the other writes', put back for a later flush) and this answers true;
   * false only when the transaction that held the row's write failed (the write waits in the queue
   * again; a row made here is then not in the database at all).
   */
  async flushThing(id: string): Promise<boolean> {
    this.watchedWrites.set(id, false);
    try {
      await this.flush();
      return true;
    } catch {
      return this.watchedWrites.get(id) === true;
    } finally {
      this.watchedWrites.delete(id);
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
    return this.queue.size > 0 || this.baseQueue.size > 0 || this.copyQueue.size > 0;
  }

  /** Forgets the in-memory write queue (an account switch, right before the wipe). */
  resetWriteQueue(): void {
    this.queue = new Map();
    this.baseQueue = new Map();
    this.copyQueue = new Map();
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
      await current.catch(() => {
        // Settled is all this waits for: each operation's failure is its caller's.
      });
      if (current === this.maintenance) return;
    }
  }

  /** Runs `work` after every maintenance operation queued before it has settled. */
  enqueueMaintenance<T>(work: () => Promise<T>): Promise<T> {
    const run = this.maintenance
      .catch(() => {
        // The earlier operation's failure is its caller's; this one runs either way.
      })
      .then(work);
    this.maintenance = run;
    return run;
  }

  /**
   * Takes rows that a stash restore put back into the database, with their confirmed revisions (they
   * are unsent, so they stay in memory). A row held in memory or waiting to be written with a later
   * update time stays; a taken row's queued write is dropped, since the database holds the taken
   * version already.
   */
  adoptRestored(things: readonly LocalThing[], confirmed: ReadonlyMap<string, number>): void {
    for (const thing of things) {
      if (!this.wellFormed(thing)) continue;
      const queued = this.queue.get(thing.id);
      const held = this.rows.get(thing.id) ?? (queued?.op === "put" ? queued.thing : undefined);
      if (held && (Date.parse(held.updatedAt) || 0) > (Date.parse(thing.updatedAt) || 0)) continue;
      this.lastPosition = Math.max(this.lastPosition, thing.position);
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
    // What the tables hold from now on is read again: the views' rows by their queries (their readers
    // load them again when told), the unsent rows by the next `load`.
    this.queries.clear();
    this.unsentScan = undefined;
    this.loaded = false;
    this.memoryGeneration += 1;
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
