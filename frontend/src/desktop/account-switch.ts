// The local account switch: the page's storage holds one account's offline data. When a sign-in
// brings another account, the old account's unsent work goes to the account-switch stash, the working
// tables and the account-scoped caches are cleared, and a wipe-pending marker makes an interrupted
// switch finish on the next attempt. While it runs, exporting local data is refused (the wipe guard).
import { messages } from "../host/i18n/i18n";
import { appendLocalLog } from "../host/local-log";
import { restoreAccountStash } from "../host/store/account-stash";
import { CURRENT_SYNC_PROTOCOL, transactionDone, requestResult } from "../host/store/schema";
import type { LocalThing, LocalThingsStore, PendingIntents } from "../host/store/local-things";
import {
  ACTIVE_LIST_ID_KEY,
  ACTIVE_LIST_SECTION_KEY,
  CALENDAR_PERF_SEED_KEY,
  DEMO_SEED_KEY,
  DISMISSED_BUILTIN_LISTS_KEY,
  INTEGRITY_PROBE_KEY,
  LAST_FULL_RECONCILE_KEY,
  LISTS_SNAPSHOT_KEY,
  LIST_PREFERENCES_KEY,
  NAV_USER_COMPACT_KEY,
  OWNER_KEY,
  SYNC_CURSOR_KEY,
  TASK_CREATION_PREFERENCES_KEY,
  THINGS_CACHE_KEY,
  WIPE_GUARD_UNTIL_KEY,
  WIPE_PENDING_KEY,
  readStored,
  writeStored,
} from "../host/store/storage-keys";
import { toast } from "../host/ui/toaster";

export const WIPE_GUARD_MS = 15_000;
export const RESET_TIMEOUT_MS = 3_000;
export { CURRENT_SYNC_PROTOCOL };

export type SwitchTrigger = "auth-form" | "claim" | "owner-change";
export type SwitchStage = "flush" | "stash-wipe" | "cursor";
export type ResetOutcome = "skipped" | "committed" | "timeout" | "failed";

export interface SwitchCounts {
  libraryRows: number;
  unsentRows: number;
  unsentRowsWithoutOwner: number;
  intents: { deletes: number; purges: number; positions: number };
  unuploadedAttachments: number;
  protocolBaseRows: number;
  unconfirmedBaseRows: number;
  lifecycleOps: number;
  archives: number;
  conflictCopies: number;
  onCurrentProtocol: boolean;
}

export type SwitchResult =
  { ok: true; counts: SwitchCounts } | { ok: false; stage: SwitchStage; counts?: SwitchCounts };

export interface WipeMarker {
  ownerId: string | null;
  previousOwnerId: string | null;
  at: number;
}

export interface AccountSwitchDependencies {
  store: LocalThingsStore;
  /** Signs the service session out (a failed switch must not leave the new account signed in). */
  signOut?: () => Promise<void>;
  /** The page's undo history, cleared with the account. */
  clearUndoHistory?: () => void;
  now?: () => number;
}

/** The marker: a missing key is none; a value that is not JSON reads as both ids null and `at` 0. */
export function readWipeMarker(): WipeMarker | null {
  const text = readStored(WIPE_PENDING_KEY);
  if (text === null) return null;
  try {
    const parsed = JSON.parse(text) as Partial<WipeMarker> | null;
    const id = (value: unknown) => (typeof value === "string" ? value : null);
    return {
      ownerId: id(parsed?.ownerId),
      previousOwnerId: id(parsed?.previousOwnerId),
      at: typeof parsed?.at === "number" ? parsed.at : 0,
    };
  } catch {
    return { ownerId: null, previousOwnerId: null, at: 0 };
  }
}

function writeWipeMarker(marker: WipeMarker): void {
  writeStored(WIPE_PENDING_KEY, JSON.stringify(marker));
}

function clearCookie(name: string): void {
  try {
    if (typeof document !== "undefined") document.cookie = `${name}=; Max-Age=0; Path=/`;
  } catch {
    // No cookie jar on this page.
  }
}

/** Clears the sync cursor, the last full-reconcile time and the integrity-probe state; all or false. */
function clearSyncPosition(): boolean {
  const cleared = [SYNC_CURSOR_KEY, LAST_FULL_RECONCILE_KEY, INTEGRITY_PROBE_KEY].map((key) => writeStored(key, null));
  return cleared.every(Boolean);
}

function resetAccountScopedState(dependencies: AccountSwitchDependencies): void {
  dependencies.clearUndoHistory?.();
  writeStored(NAV_USER_COMPACT_KEY, null);
  clearCookie("korvane-nav-user-compact");
  clearCookie("korvane-sidebar-snapshot");
  clearSyncPosition();
  for (const key of [
    THINGS_CACHE_KEY,
    DEMO_SEED_KEY,
    CALENDAR_PERF_SEED_KEY,
    DISMISSED_BUILTIN_LISTS_KEY,
    LISTS_SNAPSHOT_KEY,
  ])
    writeStored(key, null);
  writeStored(LIST_PREFERENCES_KEY, "{}");
  writeStored(ACTIVE_LIST_SECTION_KEY, "lists");
  writeStored(ACTIVE_LIST_ID_KEY, null);
  writeStored(TASK_CREATION_PREFERENCES_KEY, JSON.stringify({ defaultListId: null }));
}

const SWITCH_STORES = [
  "localThings",
  "localThingsSyncMeta",
  "localThingAttachmentBlobs",
  "localThingsSyncBase",
  "localThingLifecycleOps",
  "localThingArchives",
  "localSyncAccountMeta",
  "noteConflictCopies",
  "localAccountSwitchStash",
];

interface BlobRow {
  storageKey: string;
  thingId?: string;
  uploaded?: boolean;
}

/** Step 8: stash the left account's unsent work and clear the working tables, in one transaction. */
async function stashAndWipe(
  store: LocalThingsStore,
  left: string | null,
  intents: PendingIntents,
  at: number,
): Promise<SwitchCounts> {
  const db = await store.database();
  const transaction = db.transaction(SWITCH_STORES, "readwrite");
  const done = transactionDone(transaction);
  const all = <T>(name: string) => requestResult(transaction.objectStore(name).getAll() as IDBRequest<T[]>);
  try {
    const [things, metas, blobs, bases, ops, archives, conflicts] = await Promise.all([
      all<LocalThing>("localThings"),
      all<{ id: string; synced?: boolean }>("localThingsSyncMeta"),
      all<BlobRow>("localThingAttachmentBlobs"),
      all<{ id: string; confirmedRevision: number }>("localThingsSyncBase"),
      all<{ thingId: string }>("localThingLifecycleOps"),
      requestResult(transaction.objectStore("localThingArchives").count()),
      requestResult(transaction.objectStore("noteConflictCopies").count()),
    ]);
    const accountMeta =
      left === null
        ? undefined
        : ((await requestResult(transaction.objectStore("localSyncAccountMeta").get(left))) as
            { protocolVersion?: number } | undefined);
    const onCurrentProtocol = accountMeta?.protocolVersion === CURRENT_SYNC_PROTOCOL;
    const base = new Map(bases.map((row) => [row.id, row.confirmedRevision]));
    const synced = new Map(metas.map((row) => [row.id, row.synced === true]));
    const withOps = new Set(ops.map((op) => op.thingId));
    const intentIds = new Set([
      ...Object.keys(intents.deletes),
      ...Object.keys(intents.purges),
      ...Object.keys(intents.positions),
    ]);
    const unsent = things.filter((thing) => {
      if (thing.source?.startsWith("calendar:")) return false;
      if (intentIds.has(thing.id)) return true;
      if (onCurrentProtocol) return withOps.has(thing.id) || thing.revision > (base.get(thing.id) ?? 0);
      return !synced.get(thing.id);
    });
    const unuploaded = blobs.filter((blob) => blob.uploaded !== true);
    if (left !== null) {
      const stash = transaction.objectStore("localAccountSwitchStash");
      for (const thing of unsent)
        stash.put({ ownerId: left, kind: "row", key: thing.id, value: thing, capturedAt: at });
      for (const blob of unuploaded)
        stash.put({ ownerId: left, kind: "attachment", key: blob.storageKey, value: blob, capturedAt: at });
      const earlier = (await requestResult(stash.get([left, "intents", "intents"]))) as
        { value?: PendingIntents } | undefined;
      const merged: PendingIntents = { deletes: {}, purges: {}, positions: {} };
      for (const source of [earlier?.value, intents]) {
        if (!source) continue;
        for (const kind of ["deletes", "purges", "positions"] as const) {
          for (const [id, time] of Object.entries(source[kind] ?? {}))
            merged[kind][id] = Math.max(merged[kind][id] ?? 0, time);
        }
      }
      stash.put({ ownerId: left, kind: "intents", key: "intents", value: merged, capturedAt: at });
    }
    transaction.objectStore("localThings").clear();
    transaction.objectStore("localThingsSyncMeta").clear();
    transaction.objectStore("localThingAttachmentBlobs").clear();
    await done;
    return {
      libraryRows: things.length,
      unsentRows: unsent.length,
      unsentRowsWithoutOwner: unsent.filter((thing) => !thing.ownerId).length,
      intents: {
        deletes: Object.keys(intents.deletes).length,
        purges: Object.keys(intents.purges).length,
        positions: Object.keys(intents.positions).length,
      },
      unuploadedAttachments: unuploaded.length,
      protocolBaseRows: bases.length,
      unconfirmedBaseRows: things.filter((thing) => thing.revision > (base.get(thing.id) ?? thing.revision)).length,
      lifecycleOps: ops.length,
      archives,
      conflictCopies: conflicts,
      onCurrentProtocol,
    };
  } catch (error) {
    try {
      transaction.abort();
    } catch {
      // Already finished or aborted.
    }
    await done.catch(() => {
      // The abort rejects it: the error thrown below is what went wrong.
    });
    throw error;
  }
}

/** The account switch, in its fixed order; failures come back as stages, never thrown. */
export async function switchLocalAccount(
  left: string | null,
  entered: string | null,
  trigger: SwitchTrigger,
  wipeGuard: boolean,
  beforeWipe: (() => void) | undefined,
  dependencies: AccountSwitchDependencies,
): Promise<SwitchResult> {
  const { store } = dependencies;
  const now = dependencies.now ?? Date.now;
  writeWipeMarker({ ownerId: entered, previousOwnerId: left, at: now() });
  const intents = store.takeIntents();
  if (left !== null && !(await store.flushPendingWrites())) {
    store.restoreIntents(intents);
    appendLocalLog("auth.reset.flush-before-stash-failed", { trigger }, left);
    toast.error(messages().auth.accountSwitchSaveFailed);
    return { ok: false, stage: "flush" };
  }
  beforeWipe?.();
  resetAccountScopedState(dependencies);
  if (wipeGuard) writeStored(WIPE_GUARD_UNTIL_KEY, String(now() + WIPE_GUARD_MS));
  store.resetWriteQueue();
  let counts: SwitchCounts;
  try {
    counts = await stashAndWipe(store, left, intents, now());
  } catch (error) {
    store.restoreIntents(intents);
    appendLocalLog("auth.reset.wipe-failed", { stage: "stash-wipe", message: String(error) }, left);
    return { ok: false, stage: "stash-wipe" };
  }
  store.dropMemory();
  appendLocalLog("auth.reset.wipe", { trigger, hadAccountLeft: left !== null, counts }, entered);
  void store.clearStores(["events", "calendars", "sessions", "messages"]).then(
    (failed) => {
      if (failed.length === 0) return;
      console.error(`[local-account-switch] ${failed.length} tables could not be cleared`);
      appendLocalLog("auth.reset.wipe-tables-failed", { tables: failed }, entered);
    },
    (error: unknown) => {
      console.error("[local-account-switch] 4 tables could not be cleared", error);
      appendLocalLog(
        "auth.reset.wipe-tables-failed",
        { tables: ["events", "calendars", "sessions", "messages"] },
        entered,
      );
    },
  );
  if (!clearSyncPosition()) {
    appendLocalLog("auth.reset.cursor-failed", { trigger }, entered);
    return { ok: false, stage: "cursor", counts };
  }
  writeStored(WIPE_PENDING_KEY, null);
  // The account entered may have been left on this page before: what it had not sent goes back to
  // work (queued behind the store's other maintenance; its failure keeps the stash for a later start).
  if (entered !== null)
    restoreAccountStash(store, entered).catch((error: unknown) =>
      console.warn("[local-account-switch] restoring the account's unsent work failed; it is kept", error),
    );
  return { ok: true, counts };
}

/** The sign-in reset of the login recovery: "skipped", "committed", "timeout" or "failed", or throws. */
export async function resetLocalAccount(
  ownerId: string,
  dependencies: AccountSwitchDependencies,
): Promise<ResetOutcome> {
  const { store } = dependencies;
  await store.settled();

  const marker = readWipeMarker();
  if (marker) {
    const finished = await switchLocalAccount(marker.previousOwnerId, ownerId, "claim", false, undefined, dependencies);
    if (!finished.ok) throw new Error("DESKTOP_LOCAL_RESET_UNCONFIRMED");
    return "committed";
  }

  const stored = readStored(OWNER_KEY);
  if (stored !== null && stored === ownerId) {
    appendLocalLog("auth.reset.skip-wipe", null, ownerId);
    await store.flush();
    return "skipped";
  }

  let timer: ReturnType<typeof setTimeout> | undefined;
  let timedOut: (value: "timeout") => void = () => {};
  const timeout = new Promise<"timeout">((resolve) => {
    timedOut = resolve;
  });
  const beforeWipe = () => {
    writeStored(OWNER_KEY, null);
    timer = setTimeout(() => timedOut("timeout"), RESET_TIMEOUT_MS);
  };
  const switching = switchLocalAccount(stored, ownerId, "auth-form", true, beforeWipe, dependencies).then(
    (result) => ({ result }),
    (error: unknown) => ({ error }),
  );
  const first = await Promise.race([switching, timeout]);
  if (first === "timeout") {
    const current = readWipeMarker();
    writeWipeMarker({
      ownerId,
      previousOwnerId: current?.previousOwnerId ?? stored,
      at: (dependencies.now ?? Date.now)(),
    });
    return "timeout";
  }
  if (timer !== undefined) clearTimeout(timer);
  if ("error" in first) {
    appendLocalLog("auth.reset.wipe-failed", { stage: "unexpected" }, ownerId);
    return "failed";
  }
  const { result } = first;
  if (result.ok) {
    writeStored(WIPE_GUARD_UNTIL_KEY, null);
    return "committed";
  }
  if (stored !== null && result.stage !== "cursor") {
    writeStored(OWNER_KEY, stored);
    writeStored(WIPE_GUARD_UNTIL_KEY, null);
  }
  const text = messages().auth.accountSwitchSaveFailed;
  if (result.stage !== "flush") toast.error(text);
  await dependencies
    .signOut?.()
    .catch((error: unknown) =>
      console.warn("[local-account-switch] signing out after the failed switch failed", error),
    );
  throw new Error(text);
}
