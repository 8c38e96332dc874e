// The identity boundary around a window's whole application: when the native side revokes the local
// identity (or the runtime ends: a sign-out through the bridge, disposal), the window writes its
// pending local changes, blocks input meanwhile, and then shows the sign-in landing page, which
// reports the flush with the revocation's epoch.
import { type ReactNode, useCallback, useEffect, useRef, useState } from "react";
import { invokeDesktop, listenDesktopEvent } from "../native/ipc";
import { useMessages } from "../host/i18n/i18n";
import { flushLocalWrites } from "./local-writes";
import { DesktopOfflineLanding } from "./offline-landing";
import { getDesktopRuntimeState } from "./runtime/runtime-state";

export function DesktopIdentityBoundary({ children }: { children: ReactNode }) {
  const text = useMessages().auth.desktopOffline;
  const [overlay, setOverlay] = useState(false);
  const [failed, setFailed] = useState(false);
  const [saved, setSaved] = useState(false);
  const saving = useRef(false);

  const save = useCallback(async () => {
    if (saving.current) return;
    saving.current = true;
    setOverlay(true);
    setFailed(false);
    try {
      await flushLocalWrites();
      setSaved(true);
    } catch {
      setFailed(true);
    } finally {
      saving.current = false;
    }
  }, []);

  useEffect(() => {
    const state = getDesktopRuntimeState();
    let active = true;
    let unlisten: (() => void) | undefined;
    let unsubscribe: (() => void) | undefined;
    if (state) {
      const check = () => {
        const snapshot = state.getSnapshot();
        if (snapshot.remoteAuth === "signed-out" || snapshot.disposed) void save();
      };
      unsubscribe = state.subscribe(check);
      check();
    }
    listenDesktopEvent("desktop:identity-revoked", () => {
      state?.setRemoteAuth("signed-out");
      void save();
    }).then(
      async (stop) => {
        if (!active) return stop();
        unlisten = stop;
        try {
          const status = await invokeDesktop("desktop_identity_status", {});
          if (status?.locked && active) {
            state?.setRemoteAuth("signed-out");
            void save();
          }
        } catch {
          if (!active) return;
          setOverlay(true);
          setFailed(true);
        }
      },
      () => console.warn("[desktop-entry] identity listener unavailable"),
    );
    return () => {
      active = false;
      unsubscribe?.();
      unlisten?.();
    };
  }, [save]);

  if (saved) return <DesktopOfflineLanding />;
  return (
    <>
      <div className="identity-content" inert={overlay}>
        {children}
      </div>
      {overlay && (
        <div className="identity-overlay" role={failed ? "alert" : "status"}>
          <div className="identity-overlay-card">
            <p>{failed ? text.saveFailed : text.saving}</p>
            {failed && (
              <button type="button" className="button primary" onClick={() => void save()}>
                {text.retrySave}
              </button>
            )}
          </div>
        </div>
      )}
    </>
  );
}
