// The providers of the quick-add and tray pages: the page session (given the bootstrap's local
// session), and the local database's sync bootstrap, started at once when the window is first visible.
import { type ReactNode, useEffect, useState } from "react";
import type { LocalSession } from "../desktop/bootstrap";
import { SyncStarter } from "../desktop/layout/app-client-layout";
import { AppSessionProvider } from "../desktop/session/app-session-provider";

function useVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState === "visible");
  useEffect(() => {
    const update = () => setVisible(document.visibilityState === "visible" || document.hasFocus());
    document.addEventListener("visibilitychange", update);
    window.addEventListener("focus", update);
    return () => {
      document.removeEventListener("visibilitychange", update);
      window.removeEventListener("focus", update);
    };
  }, []);
  return visible;
}

export function DesktopDataProviders({ localSession, children }: { localSession: LocalSession; children: ReactNode }) {
  const visible = useVisible();
  // The sync starts when the window is first shown and then stays while the page does: a hidden
  // quick-add or tray window still sends what it wrote.
  const [shown, setShown] = useState(visible);
  if (visible && !shown) setShown(true);
  return (
    <AppSessionProvider localSession={localSession}>
      {shown && <SyncStarter immediate />}
      {children}
    </AppSessionProvider>
  );
}
