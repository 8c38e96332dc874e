// The desktop runtime's state: whether the service still accepts the bound identity (`remoteAuth`),
// the app's offline switch, and the runtime installed in this page. The runtime (runtime.ts) and each
// of its clients (sync, transfers, recovery, offline mode, login, the identity boundary) read and
// write it here, so none of them needs the runtime's module, and the runtime can load them.
import type { Invoke } from "../../native/commands";

export type RemoteAuth = "unknown" | "verified" | "rejected" | "unavailable" | "signed-out";

/** The configuration the runtime is installed with: the bootstrap record, passed on whole. */
export interface DesktopRuntimeConfig {
  ownerId: string;
  generation: number;
  apiOrigin: string;
  [field: string]: unknown;
}

export interface DesktopRuntimeSnapshot extends DesktopRuntimeConfig {
  readonly remoteAuth: RemoteAuth;
  readonly disposed: boolean;
  readonly appOffline: boolean;
}

export interface DesktopRuntimeState {
  getSnapshot(): DesktopRuntimeSnapshot;
  subscribe(listener: () => void): () => void;
  setAppOffline(value: boolean): void;
  setRemoteAuth(value: RemoteAuth): void;
  dispose(): void;
}

export interface DesktopRuntimeTransport {
  state: DesktopRuntimeState;
  invoke: Invoke;
}

/** The abort error of a cancelled request, as the Fetch standard names it. */
export function abortError(): DOMException {
  return new DOMException("The request was aborted", "AbortError");
}

/** A fresh runtime state (remoteAuth "unknown", not disposed, online). */
export function createDesktopRuntimeState(config: DesktopRuntimeConfig): DesktopRuntimeState {
  let snapshot: DesktopRuntimeSnapshot = Object.freeze({
    ...config,
    remoteAuth: "unknown" as RemoteAuth,
    disposed: false,
    appOffline: false,
  });
  const listeners = new Set<() => void>();
  const change = (next: Partial<DesktopRuntimeSnapshot>) => {
    snapshot = Object.freeze({ ...snapshot, ...next });
    for (const listener of [...listeners]) listener();
  };
  return {
    getSnapshot: () => snapshot,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    setAppOffline(value) {
      if (snapshot.disposed || snapshot.appOffline === value) return;
      const recheck = snapshot.remoteAuth === "verified" || snapshot.remoteAuth === "unknown";
      change(recheck ? { appOffline: value, remoteAuth: "unavailable" } : { appOffline: value });
    },
    setRemoteAuth(value) {
      if (snapshot.disposed || snapshot.remoteAuth === "signed-out" || snapshot.remoteAuth === value) return;
      change({ remoteAuth: value });
    },
    dispose() {
      change({ disposed: true, remoteAuth: "signed-out" });
    },
  };
}

let installed: DesktopRuntimeTransport | null = null;

/** Set by `installDesktopRuntime` (runtime.ts) and cleared when it is uninstalled. */
export function setDesktopRuntimeTransport(transport: DesktopRuntimeTransport | null): void {
  installed = transport;
}

export function getDesktopRuntimeTransport(): DesktopRuntimeTransport | null {
  return installed;
}

export function getDesktopRuntimeState(): DesktopRuntimeState | null {
  return installed?.state ?? null;
}

export function isDesktopRuntimeInstalled(): boolean {
  return installed !== null;
}

/** Whether the local store still belongs to this host and `ownerId`. */
export function isDesktopHostQualified(ownerId: string): boolean {
  if (!ownerId || !installed) return false;
  const snapshot = installed.state.getSnapshot();
  return !snapshot.disposed && snapshot.ownerId === ownerId && snapshot.remoteAuth !== "signed-out";
}

/** `path` as an absolute URL on the API origin while a runtime is installed; else unchanged. */
export function getDesktopApiUrl(path: string): string {
  return installed ? new URL(path, installed.state.getSnapshot().apiOrigin).href : path;
}

/**
 * The app's own local origin: its scheme with the host "localhost", no port, no credentials. Never
 * judged by `URL.origin`, which is "null" for this scheme outside the engine.
 */
export function isLocalAppUrl(url: URL): boolean {
  return (
    url.protocol === "korvane:" && url.hostname === "localhost" && url.port === "" && !url.username && !url.password
  );
}
