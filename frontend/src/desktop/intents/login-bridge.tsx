// On the sign-in page, while the session has settled without a user, the app-intents queue is told
// that this page has no owner, so it fails waiting requests with "LOGIN_REQUIRED" at once.
import { useEffect } from "react";
import { useServiceSession } from "../auth/auth-client";
import { inDesktopShell } from "../../native/ipc";
import { usePathname } from "../navigation";
import { AppIntentsLoginSession } from "./intents-bridge-core";
import { desktopIntentsIpc } from "./intents-ipc";

/** Settled without a user: not loading, no session, and no error or a 401/403 one. */
export function loginBridgeActive(session: {
  isPending?: boolean;
  data?: unknown;
  error?: { status?: number } | null;
}): boolean {
  if (session.isPending || session.data) return false;
  const status = session.error?.status;
  return !session.error || status === 401 || status === 403;
}

export function DesktopAppIntentsLoginBridge() {
  const path = usePathname();
  const session = useServiceSession() as { isPending?: boolean; data?: unknown; error?: { status?: number } | null };
  const active = inDesktopShell() && path === "/login" && loginBridgeActive(session);
  useEffect(() => {
    if (!active) return;
    const bridge = new AppIntentsLoginSession(desktopIntentsIpc, crypto.randomUUID());
    void bridge.start();
    return () => bridge.stop();
  }, [active]);
  return null;
}
