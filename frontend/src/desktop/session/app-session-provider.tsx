// The page's session context. While a desktop runtime is installed and the page was given the local
// session of the bootstrap record, the local session is the signed-in session (never "pending") as
// long as the runtime lives, is not signed out, and the local user is the bound owner; the service's
// own session counts only once the runtime has verified it for that owner; otherwise there is none.
import { createContext, type ReactNode, useContext, useEffect, useMemo } from "react";
import type { LocalSession } from "../bootstrap";
import { recordAuthenticatedSession } from "../auth-incident";
import type { DesktopRuntimeSnapshot, RemoteAuth } from "../runtime/runtime-state";
import { useDesktopRuntimeSnapshot } from "../runtime/use-runtime";
import { type SessionData, useServiceSession } from "../auth/auth-client";

export interface AppSession {
  data: SessionData | null;
  status: "authenticated" | "unauthenticated";
  remoteAuth: RemoteAuth | null;
}

export function resolveAppSession(
  localSession: LocalSession | null,
  runtime: DesktopRuntimeSnapshot | null,
  service: SessionData | null,
): AppSession {
  if (!runtime || !localSession) {
    return {
      data: service,
      status: service ? "authenticated" : "unauthenticated",
      remoteAuth: runtime?.remoteAuth ?? null,
    };
  }
  const { remoteAuth } = runtime;
  if (!runtime.disposed && remoteAuth !== "signed-out" && localSession.user.id === runtime.ownerId)
    return { data: localSession as SessionData, status: "authenticated", remoteAuth };
  if (remoteAuth === "verified" && service?.user.id === runtime.ownerId)
    return { data: service, status: "authenticated", remoteAuth };
  return { data: null, status: "unauthenticated", remoteAuth };
}

const SessionContext = createContext<AppSession>({ data: null, status: "unauthenticated", remoteAuth: null });

export function AppSessionProvider({
  localSession,
  initialSession = null,
  children,
}: {
  localSession: LocalSession | null;
  initialSession?: SessionData | null;
  children: ReactNode;
}) {
  const runtime = useDesktopRuntimeSnapshot();
  const service = useServiceSession().data ?? initialSession;
  const session = useMemo(() => resolveAppSession(localSession, runtime, service), [localSession, runtime, service]);
  const signedIn = session.data !== null;
  useEffect(() => {
    if (signedIn && runtime?.remoteAuth === "verified") recordAuthenticatedSession();
  }, [signedIn, runtime?.remoteAuth]);
  return <SessionContext.Provider value={session}>{children}</SessionContext.Provider>;
}

export function useAppSession(): AppSession {
  return useContext(SessionContext);
}
