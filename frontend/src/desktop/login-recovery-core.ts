// The login recovery pass: after the login window confirmed a sign-in, the main window takes the new
// session over, in place (same account, live runtime) or through a revocation, a reset of the local
// data for the new account and a commit that makes the native side reload the main window.
import type { Invoke } from "../native/commands";
import { fnv1aHex } from "../host/owner-hash";
import { queryCache } from "../host/query-cache";
import {
  AUTHENTICATED_KEY,
  ENTERED_APP_KEY,
  FRESH_ENVIRONMENT_KEY,
  OWNER_KEY,
  readStored,
  writeStored,
} from "../host/store/storage-keys";
import type { ResetOutcome } from "./account-switch";
import { getDesktopRuntimeTransport } from "./runtime/runtime-state";

export interface PendingLogin {
  attemptId: number;
  ownerId: string;
  reload: boolean;
}

/** The operations a pass works through (their names are the port's keys). */
export interface LoginRecoveryPort {
  pending(): Promise<PendingLogin | null>;
  readOwner(): string | null;
  canReuseRuntime(): boolean;
  lock(attemptId: number): Promise<void>;
  cancel(attemptId: number): Promise<void>;
  /** A `ResetOutcome`; any other answer counts as an unconfirmed reset. */
  reset(ownerId: string): Promise<string>;
  saveOwner(ownerId: string, outcome: "skipped" | "committed"): void;
  commit(attemptId: number, outcome: "skipped" | "committed"): Promise<void>;
}

/** One pass of the recovery; throws what stopped it. */
export async function recoverDesktopLogin(port: LoginRecoveryPort): Promise<void> {
  const first = await port.pending();
  if (!first) return;
  if (!first.reload && (!port.canReuseRuntime() || port.readOwner() !== first.ownerId)) {
    await port.lock(first.attemptId);
    return;
  }
  let outcome: "skipped" | "committed";
  try {
    const reset = await port.reset(first.ownerId);
    if (reset !== "skipped" && reset !== "committed") throw new Error("DESKTOP_LOCAL_RESET_UNCONFIRMED");
    outcome = reset;
  } catch (error) {
    if (first.reload) {
      try {
        await port.cancel(first.attemptId);
      } catch {
        console.error("[desktop-login] Remote cancellation failed; local identity remains locked");
      }
    }
    throw error;
  }
  const again = await port.pending();
  if (!again || again.attemptId !== first.attemptId || again.ownerId !== first.ownerId)
    throw new Error("DESKTOP_LOGIN_STALE");
  port.saveOwner(first.ownerId, outcome);
  await port.commit(first.attemptId, outcome);
}

/** Records the new owner locally, in this order (see the port's `saveOwner`). */
export function saveRecoveredOwner(
  ownerId: string,
  outcome: "skipped" | "committed",
  now: () => number = Date.now,
): void {
  writeStored(OWNER_KEY, ownerId);
  writeStored(ENTERED_APP_KEY, "1");
  writeStored(AUTHENTICATED_KEY, "1");
  queryCache.removePersisted();
  queryCache.clear();
  if (outcome === "committed") {
    try {
      sessionStorage.setItem(FRESH_ENVIRONMENT_KEY, JSON.stringify({ owner: fnv1aHex(ownerId), at: now() }));
    } catch {
      // Without the hint the first sync only waits for an idle moment.
    }
  }
}

/** The port over the native commands, the page's storage and the local account reset. */
export function createLoginRecoveryPort(
  invoke: Invoke,
  reset: (ownerId: string) => Promise<ResetOutcome>,
): LoginRecoveryPort {
  return {
    pending: () => invoke("desktop_login_pending", {}),
    readOwner: () => readStored(OWNER_KEY),
    canReuseRuntime: () => {
      const snapshot = getDesktopRuntimeTransport()?.state.getSnapshot();
      return !!snapshot && !snapshot.disposed && snapshot.remoteAuth !== "signed-out";
    },
    lock: async (attemptId) => {
      await invoke("desktop_login_lock", { attemptId });
    },
    cancel: async (attemptId) => {
      await invoke("desktop_login_cancel", { attemptId });
    },
    reset,
    saveOwner: (ownerId, outcome) => saveRecoveredOwner(ownerId, outcome),
    commit: async (attemptId, outcome) => {
      await invoke("desktop_login_commit", { attemptId, outcome });
    },
  };
}
