// The sign-in landing page: shown by the identity boundary once a window has saved after a
// revocation, and by the entry when start-up fails. It reports the window's flush with the current
// revocation epoch, and opens the login window.
import { useCallback, useEffect, useState } from "react";
import { invokeDesktop, listenDesktopEvent } from "../native/ipc";
import { useMessages } from "../host/i18n/i18n";
import { flushLocalWrites } from "./local-writes";

type LandingError = "saveFailed" | "saveStateFailed" | "desktopLoginOpenFailed";

export function DesktopOfflineLanding() {
  const text = useMessages().auth.desktopOffline;
  const [error, setError] = useState<LandingError | null>(null);

  const reportFlush = useCallback(async () => {
    try {
      const status = await invokeDesktop("desktop_identity_status", {});
      if (!status?.locked) return;
      await flushLocalWrites();
      await invokeDesktop("desktop_local_identity_flushed", { epoch: status.epoch });
      setError(null);
    } catch {
      setError("saveFailed");
    }
  }, []);

  useEffect(() => {
    let active = true;
    let unlisten: (() => void) | undefined;
    listenDesktopEvent("desktop:identity-revoked", () => void reportFlush()).then(
      (stop) => {
        if (!active) return stop();
        unlisten = stop;
        void reportFlush();
      },
      () => {
        if (active) setError("saveStateFailed");
      },
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, [reportFlush]);

  const openLogin = async () => {
    try {
      await invokeDesktop("desktop_open_login", {});
    } catch {
      setError("desktopLoginOpenFailed");
    }
  };

  return (
    <main className="landing">
      <div className="landing-card">
        <h1>{text.landingTitle}</h1>
        <p>{text.landingDescription}</p>
        <button type="button" className="button primary" onClick={() => void openLogin()} autoFocus>
          {text.sessionRevokedAction}
        </button>
        {error && (
          <div role="alert" className="alert">
            <span>{text[error]}</span>
            <button type="button" className="button" onClick={() => void reportFlush()}>
              {text.retrySave}
            </button>
          </div>
        )}
      </div>
    </main>
  );
}
