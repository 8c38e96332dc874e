// The writes the sync runner has set aside for an owner: rows the service refused for good and rows too
// large for any call, and deletes it refused. Each is one record of "localSyncAccountMeta" beside the
// owner's own record, keyed [ownerId, "set-aside", "thing" or "delete", thing id] (arrays sort after
// the owner ids, which are strings), so that any number of them is kept, and kept across starts and
// account switches (the switch clears the working tables, not this one). A record holds when the write
// was last refused and how long it then waits, by the wall clock: a start within the wait does not send
// it again (it would be refused again, and narrowing it down costs calls), and after the wait it is
// sent once more, so that writes refused while the service was at fault reach it once it takes them
// again. Each refusal in a row doubles the wait, from an hour up to a day. A row is sent again at once
// once it changes, as its new revision is another write; a delete has no revision (it is the last word
// on its thing), so once it left the pending deletes its record goes, and asked for anew it is sent at
// once.
import type { LocalThingsStore } from "../../host/store/local-things";
import { requestResult, transactionDone } from "../../host/store/schema";

/** The wait after a write's first refusal. */
export const FIRST_WAIT_MS = 60 * 60 * 1_000;
/** The longest wait: a write refused for good costs a few calls a day. */
export const LONGEST_WAIT_MS = 24 * 60 * 60 * 1_000;

export type SetAsideKind = "thing" | "delete";

export interface SetAsideEntry {
  /** A row's revision that was set aside (a delete has none). */
  revision: number | null;
  /** When the write was last refused, in milliseconds since the epoch. */
  at: number;
  /** How long it waits from `at` before it is sent again. */
  wait: number;
}

const KINDS: readonly SetAsideKind[] = ["thing", "delete"];
/** Entries of each kind an earlier build kept in the owner's record at most, and their longest. */
const LEGACY_LIMIT = 10_000;
const LEGACY_ENTRY_LIMIT = 1_024;
const SET_ASIDE = "set-aside";
/** Records written in one transaction at most. */
const STORE_PIECE = 1_000;

interface EntryRecord {
  ownerId: [string, typeof SET_ASIDE, SetAsideKind, string];
  revision: number | null;
  at: number;
  wait: number;
}

/** The owner's own record, as far as this file reads it: an earlier build kept its entries there. */
interface AccountMeta {
  ownerId: string;
  setAside?: { things?: unknown; deletes?: unknown };
}

function recordKey(ownerId: string, kind: SetAsideKind, id: string): EntryRecord["ownerId"] {
  return [ownerId, SET_ASIDE, kind, id];
}

/** Every record of the owner's set-aside writes. */
function ownerRange(ownerId: string): IDBKeyRange {
  return IDBKeyRange.bound([ownerId, SET_ASIDE], [ownerId, SET_ASIDE, []]);
}

/** Whether `entry`'s wait has passed at `now` (or the clock was put back before it was set aside). */
export function isDue(entry: SetAsideEntry, now: number): boolean {
  return now >= entry.at + entry.wait || now < entry.at;
}

function entryOf(value: unknown, kind: SetAsideKind): SetAsideEntry | null {
  if (typeof value !== "object" || value === null) return null;
  const { revision, at, wait } = value as Partial<Record<keyof SetAsideEntry, unknown>>;
  const revisionFits = kind === "thing" ? Number.isSafeInteger(revision) : revision === null;
  if (!revisionFits || typeof at !== "number" || !Number.isFinite(at)) return null;
  if (typeof wait !== "number" || !(wait >= FIRST_WAIT_MS && wait <= LONGEST_WAIT_MS)) return null;
  return { revision: revision as number | null, at, wait };
}

/**
 * The owner's set-aside writes as a run reads them, with the changes it makes, which `store` writes
 * in one transaction: a record each for what changed, nothing for the rest.
 */
export class SetAsideWrites {
  private readonly changed: Record<SetAsideKind, Set<string>> = { thing: new Set(), delete: new Set() };
  private legacy = false;

  constructor(
    private readonly ownerId: string,
    readonly entries: Record<SetAsideKind, Map<string, SetAsideEntry>> = { thing: new Map(), delete: new Map() },
  ) {}

  /**
   * Takes the entries an earlier build kept in the owner's record where no record holds the write:
   * the next `store` writes them as records and removes the old field.
   */
  adoptLegacy(legacy: Record<SetAsideKind, Map<string, SetAsideEntry>>): void {
    this.legacy = true;
    for (const kind of KINDS) {
      for (const [id, entry] of legacy[kind]) {
        if (this.entries[kind].has(id)) continue;
        this.entries[kind].set(id, entry);
        this.changed[kind].add(id);
      }
    }
  }

  /** A record of another shape is no entry: the next `store` removes it. */
  discard(kind: SetAsideKind, id: string): void {
    if (!this.entries[kind].has(id)) this.changed[kind].add(id);
  }

  /** How many writes are set aside. */
  get size(): number {
    return this.entries.thing.size + this.entries.delete.size;
  }

  /** Whether the write (a row's `revision`, a delete's null) is set aside and still waits at `now`. */
  waits(kind: SetAsideKind, id: string, revision: number | null, now: number): boolean {
    const entry = this.entries[kind].get(id);
    return entry !== undefined && entry.revision === revision && !isDue(entry, now);
  }

  /** The service refused the write at `now` (or it is too large): it waits twice as long as before. */
  refused(kind: SetAsideKind, id: string, revision: number | null, now: number): void {
    const before = this.entries[kind].get(id);
    const wait = before?.revision === revision ? Math.min(before.wait * 2, LONGEST_WAIT_MS) : FIRST_WAIT_MS;
    this.entries[kind].set(id, { revision, at: now, wait });
    this.changed[kind].add(id);
  }

  /** The service took the write: it is set aside no more. */
  taken(kind: SetAsideKind, id: string): void {
    if (this.entries[kind].delete(id)) this.changed[kind].add(id);
  }

  /**
   * Forgets the writes of `kind` that `decided` says are no longer owed as they were set aside (a row
   * that changed since is another write, sent at once; a delete no longer pending is done). The caller
   * decides only about what it knows: the records are every window's.
   */
  forgetWhere(kind: SetAsideKind, decided: (id: string, entry: SetAsideEntry) => boolean): void {
    for (const [id, entry] of this.entries[kind]) {
      if (!decided(id, entry)) continue;
      this.entries[kind].delete(id);
      this.changed[kind].add(id);
    }
  }

  /** The earliest moment a write set aside is due again; null when none is set aside. */
  nextDue(): number | null {
    let next: number | null = null;
    for (const kind of KINDS)
      for (const entry of this.entries[kind].values()) next = Math.min(next ?? Infinity, entry.at + entry.wait);
    return next;
  }

  /**
   * Writes what changed since the read: the changed entries' records, and the earlier build's field
   * goes. The records are independent of each other: they go `STORE_PIECE` in a transaction, so that
   * the writes of a run that set aside a whole account's rows never hold the page for long. The earlier
   * build's field goes in the last piece, once every entry taken from it is a record: a failure midway
   * leaves it, and the next read takes what no record holds from it again.
   */
  async store(store: LocalThingsStore): Promise<void> {
    const changed = KINDS.flatMap((kind) => [...this.changed[kind]].map((id) => [kind, id] as const));
    if (!this.legacy && changed.length === 0) return;
    const db = await store.database();
    for (let from = 0; from === 0 || from < changed.length; from += STORE_PIECE) {
      const piece = changed.slice(from, from + STORE_PIECE);
      const last = from + STORE_PIECE >= changed.length;
      const transaction = db.transaction("localSyncAccountMeta", "readwrite");
      const done = transactionDone(transaction);
      try {
        const meta = transaction.objectStore("localSyncAccountMeta");
        for (const [kind, id] of piece) {
          const entry = this.entries[kind].get(id);
          if (entry) meta.put({ ownerId: recordKey(this.ownerId, kind, id), ...entry } satisfies EntryRecord);
          else meta.delete(recordKey(this.ownerId, kind, id));
        }
        if (this.legacy && last) {
          const held = (await requestResult(meta.get(this.ownerId))) as AccountMeta | undefined;
          if (held && typeof held === "object" && "setAside" in held) {
            const record = { ...held, ownerId: this.ownerId };
            delete record.setAside;
            meta.put(record);
          }
        }
      } catch (error) {
        abortQuietly(transaction, done);
        throw error;
      }
      await done;
      for (const [kind, id] of piece) this.changed[kind].delete(id);
      if (last) this.legacy = false;
    }
  }
}

function abortQuietly(transaction: IDBTransaction, done: Promise<void>): void {
  try {
    transaction.abort();
  } catch {
    // Already finished or aborted.
  }
  done.catch(() => {
    // The abort rejects it: the error thrown is what went wrong.
  });
}

/**
 * The entries an earlier build kept in the owner's record: the rows by version ("<id>@<revision>"),
 * the deletes by id, with no time. They count as refused at `now`.
 */
function legacyEntries(
  held: AccountMeta | undefined,
  now: number,
): Record<SetAsideKind, Map<string, SetAsideEntry>> | null {
  const kept = held && typeof held === "object" ? held.setAside : undefined;
  if (!kept || typeof kept !== "object") return null;
  const entries: Record<SetAsideKind, Map<string, SetAsideEntry>> = { thing: new Map(), delete: new Map() };
  // That build wrote at most `LEGACY_LIMIT` entries of each kind, none longer than `LEGACY_ENTRY_LIMIT`:
  // anything past that is not its own, and is left out.
  const strings = (value: unknown) =>
    Array.isArray(value)
      ? value
          .slice(-LEGACY_LIMIT)
          .filter((entry): entry is string => typeof entry === "string" && entry.length <= LEGACY_ENTRY_LIMIT)
      : [];
  for (const version of strings(kept.things)) {
    const at = version.lastIndexOf("@");
    const revision = Number(version.slice(at + 1));
    if (at > 0 && Number.isSafeInteger(revision))
      entries.thing.set(version.slice(0, at), { revision, at: now, wait: FIRST_WAIT_MS });
  }
  for (const id of strings(kept.deletes)) entries.delete.set(id, { revision: null, at: now, wait: FIRST_WAIT_MS });
  return entries;
}

/** The owner's set-aside writes as the local database holds them. */
export async function readSetAsideWrites(
  store: LocalThingsStore,
  ownerId: string,
  now: number,
): Promise<SetAsideWrites> {
  const db = await store.database();
  const transaction = db.transaction("localSyncAccountMeta", "readonly");
  const meta = transaction.objectStore("localSyncAccountMeta");
  const [records, held] = await Promise.all([
    requestResult(meta.getAll(ownerRange(ownerId))) as Promise<unknown[]>,
    requestResult(meta.get(ownerId)) as Promise<AccountMeta | undefined>,
  ]);
  const writes = new SetAsideWrites(ownerId);
  for (const record of records) {
    const key = (record as Partial<EntryRecord>).ownerId;
    if (!Array.isArray(key) || key.length !== 4 || typeof key[3] !== "string") continue;
    const kind = key[2];
    if (kind !== "thing" && kind !== "delete") continue;
    const entry = entryOf(record, kind);
    if (entry) writes.entries[kind].set(key[3], entry);
    // The write is sent, and set aside anew when it is refused.
    else writes.discard(kind, key[3]);
  }
  const legacy = legacyEntries(held, now);
  if (legacy) writes.adoptLegacy(legacy);
  return writes;
}
