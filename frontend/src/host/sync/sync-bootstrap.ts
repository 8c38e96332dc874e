// The local database's sync bootstrap for a signed-in owner: loads the local things, starts the sync
// runner and the push channel, and runs the first sync when the page is idle, or at once when the
// page was just handed a fresh environment for this owner (the login recovery's hint).
import { createSyncEventSource, SYNC_EVENTS_PATH } from "../../desktop/runtime/event-source";
import { fnv1aHex } from "../owner-hash";
import { appendLocalLog } from "../local-log";
import { getLocalThingsStore, type LocalThingsStore } from "../store/local-things";
import { FRESH_ENVIRONMENT_KEY } from "../store/storage-keys";
import { createPushChannel } from "./push-channel";
import { createSyncRunner, type SyncRunner } from "./sync-runner";

export const FRESH_ENVIRONMENT_MAX_AGE_MS = 60_000;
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
    return hint.owner === fnv1aHex(ownerId) && typeof hint.at === "number" && now - hint.at <= FRESH_ENVIRONMENT_MAX_AGE_MS;
  } catch {
    return false;
  }
}

export function getActiveSyncRunner(): SyncRunner | null {
  return active?.runner ?? null;
}

/** Starts the bootstrap once per owner; `immediate` skips the wait for an idle moment. */
export function startSyncBootstrap(ownerId: string, options: { immediate?: boolean; store?: LocalThingsStore } = {}): SyncRunner {
  if (active?.ownerId === ownerId) return active.runner;
  active?.stop();
  const store = options.store ?? getLocalThingsStore();
  const runner = createSyncRunner({ store, ownerId });
  const push = createPushChannel({ url: SYNC_EVENTS_PATH, runner: () => runner, createSource: createSyncEventSource });
  let changeTimer: ReturnType<typeof setTimeout> | undefined;
  // Local changes reach the database and then the service shortly after they are made. Rows the
  // sync itself took from the service are only written: re-arming for them would sync again for
  // nothing.
  const owesService = () => store.unsentThings().length > 0 || store.pendingDeletes().length > 0;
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
  const fresh = consumeFreshEnvironment(ownerId);
  const first = () => runner.rearm("bootstrap");
  store.load().then(
    () => {
      push.start();
      if (options.immediate || fresh) first();
      else if (typeof requestIdleCallback === "function") requestIdleCallback(first, { timeout: 2_000 });
      else setTimeout(first, 500);
    },
    (error: unknown) => appendLocalLog("sync.bootstrap-failed", { message: String(error) }, ownerId),
  );
  active = {
    ownerId,
    runner,
    stop: () => {
      runner.stop();
      push.stop();
      unsubscribe();
      if (changeTimer !== undefined) clearTimeout(changeTimer);
    },
  };
  return runner;
}
