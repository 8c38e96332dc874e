// Authentication recovery: while the remote-authentication state is "unknown" or "unavailable" the
// session is re-checked (a get-session through the desktop fetch) with a growing back-off; other code
// asks `ensureDesktopRemoteAuth` whether the service accepts the owner right now.
import type { DesktopRuntimeState } from "./runtime-state";

export const AUTH_RECOVERY_BACKOFF_MS = [1_000, 4_000, 15_000, 60_000] as const;

export type DesktopAuthCheck = "superseded" | "offline" | "verified" | "rejected" | "unavailable";

/** A session re-check; `stillWanted` tells whether it is still needed when it gets to run. */
export type SessionRecheck = (stillWanted: () => boolean) => Promise<void>;

export interface DesktopAuthRecovery {
  ensure(ownerId?: string): Promise<DesktopAuthCheck>;
  dispose(): void;
}

/** The default re-check: the authentication client's session store refetches. */
export async function refetchDesktopSession(stillWanted: () => boolean): Promise<void> {
  const { getAuthClient } = await import("../auth/auth-client");
  if (!stillWanted()) return;
  const store = getAuthClient().sessionStore;
  if (!store) throw new Error("DESKTOP_SESSION_STORE_UNAVAILABLE");
  await store.refetch();
}

export function createDesktopAuthRecovery(
  state: DesktopRuntimeState,
  recheck: SessionRecheck = refetchDesktopSession,
): DesktopAuthRecovery {
  const bound = state.getSnapshot();
  const boundOwner = bound.ownerId;
  const boundGeneration = bound.generation;
  let disposed = false;
  let failures = 0;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let inFlight: Promise<DesktopAuthCheck> | undefined;

  const check = (ownerId: string): DesktopAuthCheck => {
    const s = state.getSnapshot();
    if (
      disposed ||
      s.disposed ||
      s.remoteAuth === "signed-out" ||
      s.ownerId !== boundOwner ||
      s.generation !== boundGeneration ||
      ownerId !== boundOwner
    )
      return "superseded";
    if (s.appOffline) return "offline";
    if (s.remoteAuth === "verified") return "verified";
    if (s.remoteAuth === "rejected") return "rejected";
    if (typeof navigator !== "undefined" && navigator.onLine === false) return "offline";
    return "unavailable";
  };

  const cancelTimer = () => {
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
  };

  const schedule = () => {
    if (check(boundOwner) !== "unavailable") {
      cancelTimer();
      return;
    }
    if (inFlight || timer !== undefined) return;
    timer = setTimeout(() => {
      timer = undefined;
      void ensure();
    }, AUTH_RECOVERY_BACKOFF_MS[Math.min(failures, 3)]);
  };

  const ensure = (ownerId: string = boundOwner): Promise<DesktopAuthCheck> => {
    const now = check(ownerId);
    if (now !== "unavailable") return Promise.resolve(now);
    if (inFlight) return inFlight;
    cancelTimer();
    const running = (async () => {
      await Promise.resolve();
      if (check(ownerId) === "unavailable") {
        try {
          await recheck(() => check(ownerId) === "unavailable");
        } catch {
          // The outcome shows in the state; recovery itself never fails.
        }
      }
      return check(ownerId);
    })();
    inFlight = running;
    void running.finally(() => {
      if (inFlight !== running) return;
      inFlight = undefined;
      failures = check(boundOwner) === "unavailable" ? failures + 1 : 0;
      schedule();
    });
    return running;
  };

  const unsubscribe = state.subscribe(() => {
    const now = check(boundOwner);
    if (now === "verified" || now === "rejected") failures = 0;
    schedule();
  });
  const onOnline = () => {
    cancelTimer();
    void ensure();
  };
  const onOffline = () => cancelTimer();
  if (typeof window !== "undefined") {
    window.addEventListener("online", onOnline);
    window.addEventListener("offline", onOffline);
  }
  schedule();

  return {
    ensure,
    dispose() {
      if (disposed) return;
      disposed = true;
      cancelTimer();
      unsubscribe();
      if (typeof window !== "undefined") {
        window.removeEventListener("online", onOnline);
        window.removeEventListener("offline", onOffline);
      }
    },
  };
}

const controllers = new WeakMap<DesktopRuntimeState, DesktopAuthRecovery>();

/** Makes and registers the controller of `state`; answers its release. */
export function installDesktopAuthRecovery(state: DesktopRuntimeState): () => void {
  const controller = createDesktopAuthRecovery(state);
  controllers.set(state, controller);
  return () => {
    controller.dispose();
    if (controllers.get(state) === controller) controllers.delete(state);
  };
}

/** The registered controller's check for `ownerId`; "superseded" when `state` has none. */
export function ensureDesktopRemoteAuth(state: DesktopRuntimeState, ownerId: string): Promise<DesktopAuthCheck> {
  return controllers.get(state)?.ensure(ownerId) ?? Promise.resolve("superseded");
}
