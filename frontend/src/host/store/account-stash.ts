// The account-switch stash restore: when an account is taken up again on this page, the unsent work
// that a switch away from it kept in "localAccountSwitchStash" goes back into the working tables, in
// one transaction, and the account's stash entries go. A row the working table holds in a later
// version stays as it is: the later change wins, as everywhere in the local store.
import { appendLocalLog } from "../local-log";
import { type LocalThing, type LocalThingsStore, noteUnsentRows, type PendingIntents } from "./local-things";
import { CURRENT_SYNC_PROTOCOL, requestResult, transactionDone } from "./schema";
import { WIPE_PENDING_KEY, readStored } from "./storage-keys";

export interface StashRestoreCounts {
  rows: number;
  /** Stashed rows left out because the working table holds a later version of the thing. */
  newerKept: number;
  attachments: number;
  intents: number;
}

interface StashEntry {
  ownerId: string;
  kind: string;
  key: string;
  value?: unknown;
}

const RESTORE_STORES = [
  "localThings",
  "localThingsSyncBase",
  "localThingAttachmentBlobs",
  "localSyncAccountMeta",
  "localAccountSwitchStash",
  "localThingsSyncMeta",
];

function updateTime(thing: LocalThing): number {
  return Date.parse(thing.updatedAt) || 0;
}

function isRow(value: unknown): value is LocalThing {
  return !!value && typeof value === "object" && typeof (value as { id?: unknown }).id === "string";
}

function isBlobRow(value: unknown): boolean {
  return !!value && typeof value === "object" && typeof (value as { storageKey?: unknown }).storageKey === "string";
}

function intentCount(intents: PendingIntents): number {
  return (["deletes", "purges", "positions"] as const).reduce(
    (sum, kind) => sum + Object.keys(intents[kind] ?? {}).length,
    0,
  );
}

/**
 * Restores `ownerId`'s stash into the working tables, as one of the store's queued maintenance
 * operations. Answers the counts, or null when there was nothing to restore or a switch is still
 * unfinished (its wipe-pending marker is present: that switch decides what the tables hold first).
 * A failed transaction changes nothing and keeps the stash for the next attempt.
 */
export async function restoreAccountStash(
  store: LocalThingsStore,
  ownerId: string,
): Promise<StashRestoreCounts | null> {
  return store.enqueueMaintenance(async () => {
    if (readStored(WIPE_PENDING_KEY) !== null) return null;
    const db = await store.database();
    const transaction = db.transaction(RESTORE_STORES, "readwrite");
    const done = transactionDone(transaction);
    try {
      const stash = transaction.objectStore("localAccountSwitchStash");
      const entries = (await requestResult(stash.index("byOwner").getAll(ownerId))) as StashEntry[];
      if (entries.length === 0) {
        await done;
        return null;
      }
      const things = transaction.objectStore("localThings");
      const bases = transaction.objectStore("localThingsSyncBase");
      const rows = entries
        .filter((entry) => entry.kind === "row")
        .flatMap((entry) => (isRow(entry.value) ? [entry.value] : []));
      const [meta, held, heldBases] = await Promise.all([
        requestResult(transaction.objectStore("localSyncAccountMeta").get(ownerId)) as Promise<
          { protocolVersion?: number } | undefined
        >,
        Promise.all(rows.map((row) => requestResult(things.get(row.id)) as Promise<LocalThing | undefined>)),
        Promise.all(
          rows.map(
            (row) => requestResult(bases.get(row.id)) as Promise<{ id: string; confirmedRevision: number } | undefined>,
          ),
        ),
      ]);
      const onCurrentProtocol = meta?.protocolVersion === CURRENT_SYNC_PROTOCOL;
      const restored: LocalThing[] = [];
      const confirmed = new Map<string, number>();
      rows.forEach((row, i) => {
        const current = held[i];
        if (current && updateTime(current) > updateTime(row)) return;
        things.put(row);
        restored.push(row);
        const base = heldBases[i];
        if (base) confirmed.set(row.id, base.confirmedRevision);
        else if (onCurrentProtocol) {
          // A fresh base one revision behind the row: the row counts as one unconfirmed local change.
          const revision = Math.max(0, row.revision - 1);
          bases.put({ id: row.id, confirmedRevision: revision });
          confirmed.set(row.id, revision);
        }
      });
      // The restored rows that are unsent carry marks, by which the pass for unsent rows finds them; a
      // row the service already has would keep a mark that nothing takes away.
      noteUnsentRows(transaction.objectStore("localThingsSyncMeta"), {
        unsent: restored.filter((row) => row.revision > (confirmed.get(row.id) ?? 0)),
        position: restored.reduce(
          (top, row) => (Number.isFinite(row.position) ? Math.max(top, row.position) : top),
          Number.NEGATIVE_INFINITY,
        ),
      });
      const blobs = transaction.objectStore("localThingAttachmentBlobs");
      const attachments = entries.filter((entry) => entry.kind === "attachment" && isBlobRow(entry.value));
      for (const entry of attachments) blobs.put(entry.value);
      const intents = entries.find((entry) => entry.kind === "intents")?.value as PendingIntents | undefined;
      // The intents live in local storage, beside the database: they go back before the transaction
      // that removes them from the stash can commit, so a page closed in between keeps them (in the
      // stash as well, when it closed before the commit: a later restore merges them again, and for
      // each id the later time wins).
      if (intents) store.restoreIntents(intents);
      // Entries that cannot be restored (not of the shapes a switch writes) go with the rest.
      for (const entry of entries) stash.delete([entry.ownerId, entry.kind, entry.key]);
      await done;
      store.adoptRestored(restored, confirmed);
      const counts: StashRestoreCounts = {
        rows: restored.length,
        newerKept: rows.length - restored.length,
        attachments: attachments.length,
        intents: intents ? intentCount(intents) : 0,
      };
      appendLocalLog("local-things.stash-restored", counts, ownerId);
      return counts;
    } catch (error) {
      try {
        transaction.abort();
      } catch {
        // Already finished or aborted.
      }
      await done.catch(() => {
        // The abort rejects it: the error logged and thrown below is what went wrong.
      });
      appendLocalLog("local-things.stash-restore-failed", { message: String(error) }, ownerId);
      throw error;
    }
  });
}
