// The pages' authentication client: a session store that (re)fetches "/get-session" under the
// client's base URL, and sign-out. On desktop pages its options send every request through the
// desktop fetch (getDesktopAuthClientOptions), so the session comes from the native bridge.
import { useSyncExternalStore } from "react";
import { type AuthClientOptions, getDesktopAuthClientOptions } from "../runtime/auth-client-options";

export interface SessionData {
  user: { id: string; name?: string; email?: string; [field: string]: unknown };
  session: Record<string, unknown>;
}

export interface SessionState {
  data: SessionData | null;
  isPending: boolean;
  error: Error | null;
}

export interface SessionStore {
  get(): SessionState;
  subscribe(listener: () => void): () => void;
  refetch(): Promise<void>;
}

export interface AuthClient {
  sessionStore: SessionStore | null;
  signOut(): Promise<void>;
}

function isSession(value: unknown): value is SessionData {
  if (!value || typeof value !== "object") return false;
  const user = (value as { user?: { id?: unknown } }).user;
  return !!user && typeof user.id === "string";
}

export function createAuthClient(options: AuthClientOptions): AuthClient {
  const base = options.fetchOptions.baseURL ?? `${options.baseURL ?? ""}/api/auth`;
  const fetchImpl = options.fetchOptions.customFetchImpl;
  let state: SessionState = { data: null, isPending: true, error: null };
  const listeners = new Set<() => void>();
  const set = (next: SessionState) => {
    state = next;
    for (const listener of [...listeners]) listener();
  };
  let inFlight: Promise<void> | undefined;

  const refetch = () => {
    inFlight ??= (async () => {
      try {
        const response = await fetchImpl(`${base}/get-session`, {
          method: "GET",
          headers: { accept: "application/json" },
        });
        const body: unknown = response.ok ? await response.json() : null;
        set({ data: isSession(body) ? body : null, isPending: false, error: null });
      } catch (error) {
        set({ ...state, isPending: false, error: error instanceof Error ? error : new Error(String(error)) });
        throw error;
      } finally {
        inFlight = undefined;
      }
    })();
    return inFlight;
  };

  return {
    sessionStore: {
      get: () => state,
      subscribe(listener) {
        listeners.add(listener);
        return () => {
          listeners.delete(listener);
        };
      },
      refetch,
    },
    async signOut() {
      await fetchImpl(`${base}/sign-out`, {
        method: "POST",
        headers: { "content-type": "application/json" },
        body: "{}",
      });
      set({ data: null, isPending: false, error: null });
    },
  };
}

let client: AuthClient | undefined;

/** The page's authentication client, made on first use with the desktop options. */
export function getAuthClient(): AuthClient {
  client ??= createAuthClient(getDesktopAuthClientOptions());
  return client;
}

export function setAuthClientForTesting(next: AuthClient | undefined): void {
  client = next;
}

const idle: SessionState = { data: null, isPending: false, error: null };

/** The service's session as the authentication client last fetched it. */
export function useServiceSession(): SessionState {
  const store = getAuthClient().sessionStore;
  return useSyncExternalStore(
    (listener) => store?.subscribe(listener) ?? (() => {}),
    () => store?.get() ?? idle,
    () => store?.get() ?? idle,
  );
}
