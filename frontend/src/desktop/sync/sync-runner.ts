// The sync runner: sends the local changes the service has not confirmed ("things.upsert",
// "things.delete") and takes the service's newer rows ("things.list" since the stored cursor, page by
// page: each page is written in a transaction of its own and its cursor stored after it, so the rows
// show as they land and a run that stops, or a page closed meanwhile, goes on from the last stored
// page). Runs are re-armed with a reason; re-arms during a run fold into one more run. Before each run
// the coordinator asks authentication recovery whether the service accepts the owner right now.
import { ensureDesktopRemoteAuth } from "../runtime/auth-recovery";
import { getDesktopRuntimeState } from "../runtime/runtime-state";
import { ProcedureError, callProcedure } from "../../host/api/procedures";
import { appendLocalLog } from "../../host/local-log";
import { CURRENT_SYNC_PROTOCOL } from "../account-switch";
import { requestResult, transactionDone } from "../../host/store/schema";
import type { LocalThing, LocalThingsStore } from "../../host/store/local-things";
import { type PlannerList, setLists } from "../../host/store/lists";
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

interface ListAnswer {
  things: LocalThing[];
  deleted?: string[];
  cursor: string | null;
  /** Another page follows from `cursor`. */
  more?: boolean;
}

/** Pages of one run at most; what is left waits for the next run. */
export const MAX_LIST_PAGES = 1_000;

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
    try {
      const unsent = store.unsentThings();
      if (unsent.length > 0) {
        const answer = await call<{ things: { id: string; revision: number }[] }>("things.upsert", { things: unsent });
        for (const confirmed of answer.things) store.markConfirmed(confirmed.id, confirmed.revision);
      }
      const deletes = store.pendingDeletes();
      if (deletes.length > 0) {
        await call("things.delete", { ids: deletes });
        for (const id of deletes) store.forget(id);
      }
      // The lists come with the first page of things, in the same batch.
      let listed: ListAnswer;
      let pages = 0;
      do {
        const since = readStored(SYNC_CURSOR_KEY);
        [listed] = await Promise.all([
          call<ListAnswer>("things.list", { since }),
          pages === 0
            ? call<{ lists: PlannerList[] }>("lists.list", null).then(
                (answer) => setLists(answer.lists),
                (error: unknown) => console.warn("[sync] reading the lists failed; the next sync reads them", error),
              )
            : null,
        ]);
        if (superseded()) return;
        store.mergeRemote(listed.things.filter((thing) => thing.ownerId === ownerId));
        for (const id of listed.deleted ?? []) store.forget(id);
        await store.flush();
        // Only a stored page moves the cursor: a run that stops before asks for the page again.
        if (superseded()) return;
        if (listed.cursor !== null) writeStored(SYNC_CURSOR_KEY, listed.cursor);
        pages += 1;
      } while (listed.more === true && listed.cursor !== null && pages < MAX_LIST_PAGES);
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
