// The login client of the desktop runtime: opening the login window, and refetching the session when
// the native side reports that a sign-in was handed over in place ("desktop:login-completed").
import { listenDesktopEvent } from "../../native/ipc";
import { getDesktopRuntimeTransport, type DesktopRuntimeState } from "./runtime-state";
import type { DesktopEventListen } from "./offline-mode";

export async function openDesktopLogin(): Promise<void> {
  const transport = getDesktopRuntimeTransport();
  if (!transport || transport.state.getSnapshot().disposed) throw new Error("DESKTOP_RUNTIME_NOT_AVAILABLE");
  await transport.invoke("desktop_open_login", {});
}

async function refetchSession(): Promise<void> {
  const { getAuthClient } = await import("../auth/auth-client");
  const store = getAuthClient().sessionStore;
  if (!store) throw new Error("DESKTOP_SESSION_STORE_UNAVAILABLE");
  await store.refetch();
}

export interface LoginCompletionDependencies {
  listen?: DesktopEventListen;
  refetch?: () => Promise<void>;
}

/** Refetches the session (through the desktop fetch) at each "desktop:login-completed"; answers stop. */
export async function installDesktopLoginCompletionListener(
  state: DesktopRuntimeState,
  dependencies: LoginCompletionDependencies = {},
): Promise<() => void> {
  const listen = dependencies.listen ?? listenDesktopEvent;
  const refetch = dependencies.refetch ?? refetchSession;
  let stopped = false;
  let running = false;
  const ended = () => {
    const snapshot = state.getSnapshot();
    return snapshot.disposed || snapshot.remoteAuth === "signed-out";
  };
  const unlisten = await listen("desktop:login-completed", () => {
    if (stopped || running || ended()) return;
    running = true;
    queueMicrotask(() => {
      void (async () => {
        try {
          if (!stopped && !ended()) await refetch();
        } catch (error) {
          console.error("[desktop-login] Session confirmation failed", error);
        } finally {
          running = false;
        }
      })();
    });
  });
  const stop = () => {
    if (stopped) return;
    stopped = true;
    unlisten();
  };
  if (ended()) stop();
  return stop;
}
