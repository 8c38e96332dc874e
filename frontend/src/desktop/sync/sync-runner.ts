// The sync runner: sends the local changes the service has not confirmed ("things.upsert",
// "things.delete", at most `MAX_WRITE_ROWS` a call) and takes the service's newer rows ("things.list"
// since the stored cursor, page by page until the service has no more: each page is written in a
// transaction of its own and its cursor stored after it, so the rows show as they land and a run that
// stops, or a page closed meanwhile, goes on from the last stored page; a page that promises more from
// a cursor the run has seen before ends it as failed). A row of the service's that
// is not a well-formed local thing of the owner is left out; a write the service refuses for good is
// reported and set aside for the runner's life, so that the rest still syncs. Runs are re-armed with a
// reason; re-arms during a run fold into one more run. Before each run the coordinator asks
// authentication recovery whether the service accepts the owner right now.
import { ensureDesktopRemoteAuth } from "../runtime/auth-recovery";
import { getDesktopRuntimeState } from "../runtime/runtime-state";
import { ProcedureError, callProcedure } from "../../host/api/procedures";
import { appendLocalLog } from "../../host/local-log";
import { CURRENT_SYNC_PROTOCOL } from "../account-switch";
import { requestResult, transactionDone } from "../../host/store/schema";
import type { LocalThing, LocalThingsStore } from "../../host/store/local-things";
import { type PlannerList, setLists } from "../../host/store/lists";
import { localThingShapeFault, thingIdForLog } from "../../host/store/thing-record";
import { OWNER_KEY, SYNC_CURSOR_KEY, readStored, writeStored } from "../../host/store/storage-keys";
import { captureAuthIncident, recordSuccessfulSync } from "../auth-incident";

export type SyncStatus = "synced" | "superseded" | "auth-expired" | "offline" | "not-ready" | "failed";

export interface SyncRunner {
  rearm(reason: string): void;
  /** The reasons of the runs so far, oldest first (diagnostics and tests). */
  readonly reasons: readonly string[];
  /** Resolves when no run is under way or scheduled. */
  idle(): Promise<void>;
  lastStatus(): SyncStatus | null;
  stop(): void;
}

export interface SyncRunnerOptions {
  store: LocalThingsStore;
  ownerId: string;
  call?: <T>(path: string, input: unknown) => Promise<T>;
}

interface ListPage {
  things: unknown[];
  deleted: string[];
  cursor: string | null;
  /** Another page follows from `cursor`. */
  more: boolean;
}

/** Rows (or ids) one "things.upsert" or "things.delete" carries at most: the service refuses more. */
export const MAX_WRITE_ROWS = 1_000;

/** HTTP statuses of refusals that a later call may not meet: an expired session, a timeout, a rush. */
const PASSING_REFUSALS: ReadonlySet<number> = new Set([401, 408, 429]);

/** The service refused the call itself, and would refuse it again. */
function refusedForGood(error: unknown): error is ProcedureError {
  return (
    error instanceof ProcedureError && error.status >= 400 && error.status < 500 && !PASSING_REFUSALS.has(error.status)
  );
}

/** A page of "things.list" as the runner reads it; "SYNC_ANSWER_INVALID" when it is not one. */
function readListPage(answer: unknown): ListPage {
  const page = answer as Partial<Record<keyof ListPage, unknown>> | null;
  if (
    typeof page !== "object" ||
    page === null ||
    !Array.isArray(page.things) ||
    (page.deleted !== undefined && !Array.isArray(page.deleted)) ||
    (page.cursor !== null && typeof page.cursor !== "string")
  )
    throw new Error("SYNC_ANSWER_INVALID");
  return {
    things: page.things,
    deleted: (page.deleted ?? []).filter((id): id is string => typeof id === "string"),
    cursor: page.cursor,
    more: page.more === true,
  };
}

/**
 * The page's rows that are well-formed local things of `ownerId`. A row of another shape would stop
 * every view that shows it (and, merged, the page's write): it is left out with a console line.
 */
export function acceptedServiceRows(rows: readonly unknown[], ownerId: string): LocalThing[] {
  const accepted: LocalThing[] = [];
  for (const row of rows) {
    const fault = localThingShapeFault(row);
    if (fault !== null) console.warn(`[sync] left out the service's row ${thingIdForLog(row)}: ${fault}`);
    else if ((row as LocalThing).ownerId === ownerId) accepted.push(row as LocalThing);
  }
  return accepted;
}

function inPieces<T>(items: readonly T[]): T[][] {
  const pieces: T[][] = [];
  for (let at = 0; at < items.length; at += MAX_WRITE_ROWS) pieces.push(items.slice(at, at + MAX_WRITE_ROWS));
  return pieces;
}

/** The coordinator's check: may a run talk to the service now? */
export async function coordinateSync(ownerId: string): Promise<SyncStatus | null> {
  const state = getDesktopRuntimeState();
  if (!state) return null;
  const check = await ensureDesktopRemoteAuth(state, ownerId);
  if (check === "verified") return null;
  if (check === "superseded") return "superseded";
  if (check === "rejected") return "auth-expired";
  if (check === "offline") return "offline";
  appendLocalLog("sync.not-ready", { reason: "remote-auth-unavailable" }, ownerId);
  return "not-ready";
}

/**
 * A pass's check that the identity it started with still holds: the page's data still belongs to
 * `ownerId` (an account switch removes or replaces the owner key) and, under a desktop runtime, the
 * runtime is the same one, alive, not signed out and bound to the same owner and generation. The
 * service's answer to a pass whose identity changed must not reach the tables or the cursor.
 */
function identityCheck(ownerId: string): () => boolean {
  const state = getDesktopRuntimeState();
  const start = state?.getSnapshot();
  return () => {
    if (readStored(OWNER_KEY) !== ownerId) return false;
    if (!state || !start) return true;
    const now = state.getSnapshot();
    return (
      getDesktopRuntimeState() === state &&
      !now.disposed &&
      now.remoteAuth !== "signed-out" &&
      now.ownerId === start.ownerId &&
      now.generation === start.generation
    );
  };
}

async function markProtocol(store: LocalThingsStore, ownerId: string): Promise<void> {
  const db = await store.database();
  const transaction = db.transaction("localSyncAccountMeta", "readwrite");
  const meta = transaction.objectStore("localSyncAccountMeta");
  const held = (await requestResult(meta.get(ownerId))) as { protocolVersion?: number } | undefined;
  if (held?.protocolVersion !== CURRENT_SYNC_PROTOCOL) meta.put({ ownerId, protocolVersion: CURRENT_SYNC_PROTOCOL });
  await transactionDone(transaction);
}

export function createSyncRunner(options: SyncRunnerOptions): SyncRunner {
  const { store, ownerId } = options;
  const call = options.call ?? callProcedure;
  const reasons: string[] = [];
  // Writes the service refused for good: a row's version ("<id>@<revision>") and deleted ids. They
  // are not sent again while the runner lives (a reload tries them once more).
  const setAside = new Set<string>();
  let running: Promise<void> | null = null;
  let wanted: string | null = null;
  let stopped = false;
  let status: SyncStatus | null = null;

  const runOnce = async (reason: string) => {
    reasons.push(reason);
    const refused = await coordinateSync(ownerId);
    if (refused) {
      status = refused;
      return;
    }
    const identityHolds = identityCheck(ownerId);
    // The pass ends, taking nothing more, once the runner is stopped or the identity changed: checked
    // after each page's answer (before its merge) and after its write (before its cursor).
    const superseded = () => {
      if (!stopped && identityHolds()) return false;
      status = "superseded";
      appendLocalLog("sync.identity-changed", { reason }, ownerId);
      return true;
    };
    // Sends one call's worth of writes; a refusal for good sets them aside (and says so) instead of
    // ending the run, so that the rows after it and the service's changes still come.
    const write = async (procedure: string, keys: string[], send: () => Promise<void>) => {
      try {
        await send();
      } catch (error) {
        if (!refusedForGood(error)) throw error;
        for (const key of keys) setAside.add(key);
        console.warn(`[sync] the service refused ${procedure} for good; ${keys.length} writes set aside`, error);
        appendLocalLog(
          "sync.write-refused",
          { procedure, count: keys.length, status: error.status, message: error.message },
          ownerId,
        );
      }
    };
    try {
      const version = (thing: LocalThing) => `${thing.id}@${thing.revision}`;
      const unsent = store.unsentThings().filter((thing) => !setAside.has(version(thing)));
      for (const things of inPieces(unsent))
        await write("things.upsert", things.map(version), async () => {
          const answer = await call<{ things: { id: string; revision: number }[] }>("things.upsert", { things });
          for (const confirmed of answer.things) store.markConfirmed(confirmed.id, confirmed.revision);
        });
      const deletes = store.pendingDeletes().filter((id) => !setAside.has(id));
      for (const ids of inPieces(deletes))
        await write("things.delete", ids, async () => {
          await call("things.delete", { ids });
          for (const id of ids) store.forget(id);
        });
      // The lists come with the first page of things, in the same batch. The pages go on until the
      // service has no more: a first sync of any size ends with every row stored.
      const start = readStored(SYNC_CURSOR_KEY);
      // The cursor the run began from and every cursor a page answered: "more" from one of them is
      // pages asked for before, again (a cursor that stays, or one that comes back), for ever.
      const seen = new Set(start === null ? [] : [start]);
      for (let first = true; ; first = false) {
        const since = readStored(SYNC_CURSOR_KEY);
        const [answer] = await Promise.all([
          call<unknown>("things.list", { since }),
          first
            ? call<{ lists: PlannerList[] }>("lists.list", null).then(
                (answer) => setLists(answer.lists),
                (error: unknown) => console.warn("[sync] reading the lists failed; the next sync reads them", error),
              )
            : null,
        ]);
        if (superseded()) return;
        const page = readListPage(answer);
        store.mergeRemote(acceptedServiceRows(page.things, ownerId));
        for (const id of page.deleted) store.forget(id);
        await store.flush();
        // Only a stored page moves the cursor: a run that stops before asks for the page again.
        if (superseded()) return;
        if (page.more && page.cursor !== null && seen.has(page.cursor)) throw new Error("SYNC_CURSOR_STUCK");
        if (page.cursor !== null) {
          seen.add(page.cursor);
          writeStored(SYNC_CURSOR_KEY, page.cursor);
        }
        if (!page.more || page.cursor === null) break;
      }
      await markProtocol(store, ownerId).catch((error: unknown) =>
        console.warn("[sync] recording the sync protocol failed; the next sync records it", error),
      );
      recordSuccessfulSync(Date.now());
      status = "synced";
    } catch (error) {
      status = "failed";
      if (error instanceof ProcedureError && error.status === 401)
        captureAuthIncident({ source: "sync-401", owner: ownerId });
      appendLocalLog(
        "sync.failed",
        { reason, message: error instanceof Error ? error.message : String(error) },
        ownerId,
      );
    }
  };

  const loop = async () => {
    while (wanted !== null && !stopped) {
      const reason = wanted;
      wanted = null;
      await runOnce(reason);
    }
    running = null;
  };

  return {
    rearm(reason) {
      if (stopped) return;
      const first = wanted === null;
      wanted = reason;
      if (running || !first) return;
      running = new Promise<void>((resolve) => setTimeout(resolve, 0)).then(loop);
    },
    reasons,
    async idle() {
      while (running) await running;
    },
    lastStatus: () => status,
    stop() {
      stopped = true;
    },
  };
}
