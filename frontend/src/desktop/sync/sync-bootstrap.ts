// The local database's sync bootstrap for a signed-in owner: when the page is idle (or at once when the
// page was just handed a fresh environment for this owner, the login recovery's hint) it restores what
// a switch away from the account stashed, finds the rows with unsent changes, starts the push channel
// and runs the first sync. The views read their own rows meanwhile, so the first render does not wait
// for any of it; and none of it waits for the user to stop typing (the reminders' read does).
import { createSyncEventSource, SYNC_EVENTS_PATH } from "../runtime/event-source";
import { type DesktopRuntimeState, getDesktopRuntimeState, type RemoteAuth } from "../runtime/runtime-state";
import { fnv1aHex } from "../../host/owner-hash";
import { appendLocalLog } from "../../host/local-log";
import { restoreAccountStash } from "../../host/store/account-stash";
import { getLocalThingsStore, type LocalThingsStore } from "../../host/store/local-things";
import { FRESH_ENVIRONMENT_KEY } from "../../host/store/storage-keys";
import { createPushChannel } from "./push-channel";
import { createSyncRunner, type SyncRunner, type SyncStatus } from "./sync-runner";

export const FRESH_ENVIRONMENT_MAX_AGE_MS = 60_000;
/** The performance mark set when the bootstrap begins the first sync. */
export const FIRST_SYNC_MARK = "korvane:first-sync";
const LOCAL_CHANGE_DELAY_MS = 300;

let active: { ownerId: string; runner: SyncRunner; stop: () => void } | null = null;

/** Reads and removes the hint; true when it is at most 60 s old and names this owner. */
export function consumeFreshEnvironment(ownerId: string, now: number = Date.now()): boolean {
  let text: string | null = null;
  try {
    text = sessionStorage.getItem(FRESH_ENVIRONMENT_KEY);
    sessionStorage.removeItem(FRESH_ENVIRONMENT_KEY);
  } catch {
    return false;
  }
  if (text === null) return false;
  try {
    const hint = JSON.parse(text) as { owner?: unknown; at?: unknown };
    return (
      hint.owner === fnv1aHex(ownerId) && typeof hint.at === "number" && now - hint.at <= FRESH_ENVIRONMENT_MAX_AGE_MS
    );
  } catch {
    return false;
  }
}

/**
 * Calls `recovered` each time the runtime's state turns "verified" after "rejected" (the service
 * accepts the owner again after refusing it); answers the way to stop watching. A first verification
 * and a return from "unknown" or "unavailable" do not count: the sync stream never ended for those.
 */
export function onRemoteAuthRecovered(state: DesktopRuntimeState, recovered: () => void): () => void {
  let last: RemoteAuth = state.getSnapshot().remoteAuth;
  return state.subscribe(() => {
    const auth = state.getSnapshot().remoteAuth;
    const back = auth === "verified" && last === "rejected";
    last = auth;
    if (back) recovered();
  });
}

// A run that ended so never asked the service: it is owed once the service can be asked.
const NEVER_ASKED: ReadonlySet<SyncStatus> = new Set<SyncStatus>(["not-ready", "offline"]);

/**
 * Re-arms `runner` ("auth-verified") each time the runtime's state turns "verified" while the runner's
 * last run could not ask the service ("not-ready", "offline"). Without it a first sync that ran before
 * the session was confirmed (a start beside the login window) stays undone until the next change made
 * elsewhere; a return from "rejected" is `onRemoteAuthRecovered`'s. Answers the way to stop watching.
 */
export function onRemoteAuthVerified(
  state: DesktopRuntimeState,
  runner: Pick<SyncRunner, "rearm" | "lastStatus">,
): () => void {
  let last: RemoteAuth = state.getSnapshot().remoteAuth;
  return state.subscribe(() => {
    const auth = state.getSnapshot().remoteAuth;
    const turned = auth === "verified" && last !== "verified";
    last = auth;
    const status = runner.lastStatus();
    if (turned && status !== null && NEVER_ASKED.has(status)) runner.rearm("auth-verified");
  });
}

/** The runner of the bootstrap that runs now, if any (tests see the bootstrap start and stop by it). */
export function activeSyncRunnerForTesting(): SyncRunner | null {
  return active?.runner ?? null;
}

/**
 * Stops the bootstrap that `runner` belongs to, if it is still the active one: its runs, the push
 * channel (with its watchdog and back-off reopen), the local-change timer and the state watches.
 */
export function stopSyncBootstrap(runner: SyncRunner): void {
  if (active?.runner !== runner) return;
  active.stop();
  active = null;
}

/** Starts the bootstrap once per owner; `immediate` skips the wait for an idle moment. */
export function startSyncBootstrap(
  ownerId: string,
  options: { immediate?: boolean; store?: LocalThingsStore } = {},
): SyncRunner {
  if (active?.ownerId === ownerId) return active.runner;
  active?.stop();
  const store = options.store ?? getLocalThingsStore();
  const runner = createSyncRunner({ store, ownerId });
  const push = createPushChannel({ url: SYNC_EVENTS_PATH, runner: () => runner, createSource: createSyncEventSource });
  let changeTimer: ReturnType<typeof setTimeout> | undefined;
  // Local changes reach the database and then the service shortly after they are made. Rows the
  // sync itself took from the service are only written: re-arming for them would sync again for
  // nothing, and so would rows the service refused for good, set aside until they change.
  const owesService = () => runner.owes();
  const unsubscribe = store.subscribe(() => {
    if (!store.hasPendingWrites() && !owesService()) return;
    if (changeTimer !== undefined) clearTimeout(changeTimer);
    changeTimer = setTimeout(() => {
      changeTimer = undefined;
      store.flush().then(
        () => {
          if (owesService()) runner.rearm("local-change");
        },
        () => appendLocalLog("sync.local-flush-failed", null, ownerId),
      );
    }, LOCAL_CHANGE_DELAY_MS);
  });
  // A session the service refused ends the sync stream for good (its source turns terminal and the
  // push channel backs off for ten minutes). When the user signs in again in place, the runtime's
  // state returns to "verified": the stream starts over and the sync runs at once, so the window
  // does not sit on stale data until the back-off ends.
  let loaded = false;
  let stopped = false;
  const runtime = getDesktopRuntimeState();
  const unwatchAuth = runtime
    ? onRemoteAuthRecovered(runtime, () => {
        if (!loaded) return;
        push.stop();
        push.start();
        runner.rearm("auth-recovered");
      })
    : () => {};
  const unwatchVerified = runtime ? onRemoteAuthVerified(runtime, runner) : () => {};
  const fresh = consumeFreshEnvironment(ownerId);
  // Work this account left unsent when the page last switched away from it is restored first, so the
  // pass for unsent rows finds it and the first sync sends it.
  const begin = () => {
    if (stopped) return;
    restoreAccountStash(store, ownerId)
      .catch((error: unknown) =>
        console.warn("[sync] restoring the account's unsent work failed; it is kept for the next start", error),
      )
      .then(() => store.load())
      .then(
        () => {
          if (stopped) return;
          loaded = true;
          push.start();
          runner.rearm("bootstrap");
          // The moment the first sync begins, on the page's timeline (the front-end start benchmark
          // reads it).
          globalThis.performance?.mark?.(FIRST_SYNC_MARK);
        },
        (error: unknown) => appendLocalLog("sync.bootstrap-failed", { message: String(error) }, ownerId),
      );
  };
  if (options.immediate || fresh) begin();
  else if (typeof requestIdleCallback === "function") requestIdleCallback(begin, { timeout: 2_000 });
  else setTimeout(begin, 500);
  active = {
    ownerId,
    runner,
    stop: () => {
      stopped = true;
      runner.stop();
      push.stop();
      unsubscribe();
      unwatchAuth();
      unwatchVerified();
      if (changeTimer !== undefined) clearTimeout(changeTimer);
    },
  };
  return runner;
}
