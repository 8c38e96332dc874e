// The writes the sync runner has set aside for an owner: rows the service refused for good and rows too
// large for any call, by version ("<id>@<revision>"), and deletes it refused, by id. They are kept in
// the owner's record of "localSyncAccountMeta", beside the account's sync protocol, so that a start
// does not send them again (each would be refused again, and narrowing it down costs calls). A row is
// sent again once it changes, as its new revision is another version; a delete has no revision (it is
// the last word on its thing), so it is sent again once it is asked for anew: after it left the
// pending deletes, which drops it from here.
import type { LocalThingsStore } from "../../host/store/local-things";
import { requestResult, transactionDone } from "../../host/store/schema";

export interface SetAsideWrites {
  things: Set<string>;
  deletes: Set<string>;
}

/**
 * Entries kept of each kind. Past it the newest are kept: the rest are sent once more at the next
 * start, and set aside again if they are refused again.
 */
const SET_ASIDE_LIMIT = 10_000;
/** An entry longer than this is not one the runner wrote: a read leaves it out. */
const ENTRY_LIMIT = 1_024;

interface AccountMeta {
  ownerId: string;
  protocolVersion?: number;
  setAside?: { things?: unknown; deletes?: unknown };
}

function entries(value: unknown): Set<string> {
  if (!Array.isArray(value)) return new Set();
  return new Set(
    value
      .slice(-SET_ASIDE_LIMIT)
      .filter((entry): entry is string => typeof entry === "string" && entry.length <= ENTRY_LIMIT),
  );
}

/** The owner's set-aside writes as the local database holds them (none when it holds no record). */
export async function readSetAsideWrites(store: LocalThingsStore, ownerId: string): Promise<SetAsideWrites> {
  const db = await store.database();
  const transaction = db.transaction("localSyncAccountMeta", "readonly");
  const held = (await requestResult(transaction.objectStore("localSyncAccountMeta").get(ownerId))) as
    AccountMeta | undefined;
  const kept = held && typeof held === "object" ? held.setAside : undefined;
  return { things: entries(kept?.things), deletes: entries(kept?.deletes) };
}

/** Stores the owner's set-aside writes in its record, keeping the record's other fields. */
export async function writeSetAsideWrites(
  store: LocalThingsStore,
  ownerId: string,
  writes: SetAsideWrites,
): Promise<void> {
  const db = await store.database();
  const transaction = db.transaction("localSyncAccountMeta", "readwrite");
  const done = transactionDone(transaction);
  const meta = transaction.objectStore("localSyncAccountMeta");
  const held = (await requestResult(meta.get(ownerId)).catch((error: unknown) => {
    done.catch(() => {
      // The failed request aborted the transaction: its failure is the one thrown here.
    });
    throw error;
  })) as AccountMeta | undefined;
  const none = writes.things.size === 0 && writes.deletes.size === 0;
  if (held && typeof held === "object") {
    const record: AccountMeta = { ...held, ownerId };
    if (none) delete record.setAside;
    else record.setAside = kept(writes);
    meta.put(record);
  } else if (!none) meta.put({ ownerId, setAside: kept(writes) });
  await done;
}

function kept(writes: SetAsideWrites): { things: string[]; deletes: string[] } {
  return { things: [...writes.things].slice(-SET_ASIDE_LIMIT), deletes: [...writes.deletes].slice(-SET_ASIDE_LIMIT) };
}
