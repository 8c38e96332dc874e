// The login recovery watcher of the main window: runs a recovery pass at mount and at each
// "desktop:login-preparation", folding requests that arrive during a pass into one further pass, and
// shows a notice with a retry when a pass fails.
//
// Mounted in the main window only, also when its start-up failed. The native side answers
// `desktop_login_pending` to the main window alone, so in a quick-add or tray window the first pass
// would always be refused and the notice would stay for good without any way to recover there.
import { useCallback, useEffect, useRef, useState } from "react";
import { commandInvocation, listenDesktopEvent } from "../native/ipc";
import { useMessages } from "../host/i18n/i18n";
import { getLocalThingsStore } from "../host/store/local-things";
import { resetLocalAccount } from "./account-switch";
import { createLoginRecoveryPort, recoverDesktopLogin, type LoginRecoveryPort } from "./login-recovery-core";

async function signOutService(): Promise<void> {
  const { getAuthClient } = await import("./auth/auth-client");
  await getAuthClient().signOut();
}

function defaultPort(): LoginRecoveryPort | null {
  const invoke = commandInvocation();
  if (!invoke) return null;
  return createLoginRecoveryPort(invoke, (ownerId) =>
    resetLocalAccount(ownerId, { store: getLocalThingsStore(), signOut: signOutService }),
  );
}

export function DesktopLoginRecovery({ port }: { port?: LoginRecoveryPort }) {
  const text = useMessages().auth.desktopOffline;
  const [failed, setFailed] = useState(false);
  const running = useRef(false);
  const again = useRef(false);

  const run = useCallback(async () => {
    if (running.current) {
      again.current = true;
      return;
    }
    const use = port ?? defaultPort();
    if (!use) return;
    running.current = true;
    setFailed(false);
    try {
      do {
        again.current = false;
        await recoverDesktopLogin(use);
      } while (again.current);
    } catch (error) {
      console.error("[desktop-login] Local recovery did not complete", error);
      setFailed(true);
    } finally {
      running.current = false;
    }
  }, [port]);

  useEffect(() => {
    let active = true;
    let unlisten: (() => void) | undefined;
    listenDesktopEvent("desktop:login-preparation", () => void run()).then(
      (stop) => {
        if (!active) return stop();
        unlisten = stop;
        void run();
      },
      () => {
        if (active) setFailed(true);
      },
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, [run]);

  if (!failed) return null;
  return (
    <div className="recovery-notice" role="alert">
      <span>{text.recoveryFailed}</span>
      <button type="button" className="button" onClick={() => void run()}>
        {text.retryRecovery}
      </button>
    </div>
  );
}
