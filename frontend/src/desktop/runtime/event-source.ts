// The sync event client: an EventSource-shaped object over the native sync stream
// (`desktop_sync_subscribe` / `desktop_sync_unsubscribe` and an IPC channel). It connects only while
// the runtime's remote-authentication state is "verified", reconnects after recoverable errors, and
// gives up for good when the identity changes or the service refuses it.
import type { Channel, Invoke } from "../../native/commands";
import { createChannel } from "../../native/ipc";
import { getDesktopRuntimeTransport, type DesktopRuntimeState } from "./runtime-state";

export const SYNC_EVENTS_PATH = "/api/sync/events";
export const DEFAULT_RECONNECT_MS = 3_000;

export interface SyncEvent {
  data?: string;
}

export type SyncEventListener = (event: SyncEvent) => void;

/** What the push channel needs of an event source (standard or desktop). */
export interface SyncEventSource {
  readonly readyState: number;
  close(): void;
  addEventListener(name: string, listener: SyncEventListener): void;
}

type ChannelFactory = (onmessage: (message: unknown) => void) => Channel | null;

interface ChannelMessage {
  event?: unknown;
  data?: unknown;
  retryMs?: unknown;
  code?: unknown;
  closed?: unknown;
}

const REVERIFY_CODES = new Set([
  "DESKTOP_REMOTE_AUTH_REQUIRED",
  "DESKTOP_ATTACHMENT_IDENTITY_CHANGED",
  "DESKTOP_AUTH_CHANGED_DURING_REQUEST",
]);
const RECOVERABLE_SUBSCRIBE_CODES = new Set(["DESKTOP_NETWORK_FAILED", "DESKTOP_SYNC_UNAVAILABLE"]);
const DISPATCHED = new Set(["ping", "changed", "capacity", "reconnect"]);

function randomId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

export function createDesktopSyncEventSource(
  invoke: Invoke,
  state: DesktopRuntimeState,
  makeChannel: ChannelFactory = createChannel,
): SyncEventSource {
  const bound = state.getSnapshot();
  const listeners = new Map<string, SyncEventListener[]>();
  let readyState = 0;
  let closedByCaller = false;
  let terminal = false;
  let attempt = 0;
  let subscriptionId: string | null = null;
  let reconnectDelay = DEFAULT_RECONNECT_MS;
  let timer: ReturnType<typeof setTimeout> | undefined;
  let unwatch: (() => void) | undefined;

  const identityHolds = () => {
    const s = state.getSnapshot();
    return !s.disposed && s.ownerId === bound.ownerId && s.generation === bound.generation;
  };

  const dispatch = (name: string, data?: string) => {
    if (closedByCaller) return;
    for (const listener of [...(listeners.get(name) ?? [])]) listener(data === undefined ? {} : { data });
  };

  const drop = () => {
    attempt++;
    if (timer !== undefined) clearTimeout(timer);
    timer = undefined;
    if (subscriptionId !== null) {
      const id = subscriptionId;
      subscriptionId = null;
      invoke("desktop_sync_unsubscribe", { generation: bound.generation, subscriptionId: id }).catch(() => {
        // The subscription's channel is no longer listened to: a stream the native side keeps (another
        // generation, swept there, or no room for its tombstone) sends into nothing.
      });
    }
  };

  const stopWatching = () => {
    unwatch?.();
    unwatch = undefined;
  };

  const onError = (code: string, closed: boolean) => {
    drop();
    if (REVERIFY_CODES.has(code)) {
      readyState = 0;
      state.setRemoteAuth("unavailable");
      dispatch("error");
      return;
    }
    terminal = closed;
    readyState = terminal ? 2 : 0;
    dispatch("error");
    if (code === "DESKTOP_REMOTE_AUTH_REJECTED" || code === "DESKTOP_OWNER_MISMATCH") state.setRemoteAuth("rejected");
    if (terminal) stopWatching();
    if (!closedByCaller && !terminal && state.getSnapshot().remoteAuth === "verified") {
      timer = setTimeout(() => {
        timer = undefined;
        connect();
      }, reconnectDelay);
    }
  };

  const onMessage = (forAttempt: number, raw: unknown) => {
    if (closedByCaller || forAttempt !== attempt || !identityHolds()) return;
    const message = (raw && typeof raw === "object" ? raw : {}) as ChannelMessage;
    const data = typeof message.data === "string" ? message.data : undefined;
    switch (message.event) {
      case "retry":
        if (
          Number.isSafeInteger(message.retryMs) &&
          (message.retryMs as number) >= 1_000 &&
          (message.retryMs as number) <= 600_000
        )
          reconnectDelay = message.retryMs as number;
        return;
      case "error":
        onError(typeof message.code === "string" ? message.code : String(message.code), message.closed === true);
        return;
      case "open":
        readyState = 1;
        dispatch("open");
        return;
      default:
        if (typeof message.event === "string" && DISPATCHED.has(message.event)) dispatch(message.event, data);
    }
  };

  function connect(): void {
    if (closedByCaller || terminal || subscriptionId !== null || !identityHolds()) return;
    if (state.getSnapshot().remoteAuth !== "verified") return;
    const current = ++attempt;
    const id = randomId();
    subscriptionId = id;
    readyState = 0;
    const channel = makeChannel((message) => onMessage(current, message));
    if (!channel) {
      onError("DESKTOP_SYNC_UNAVAILABLE", true);
      return;
    }
    invoke("desktop_sync_subscribe", { generation: bound.generation, subscriptionId: id, channel }).catch(
      (error: unknown) => {
        if (closedByCaller || current !== attempt) return;
        const code = error instanceof Error ? error.message : String(error);
        onError(code, !RECOVERABLE_SUBSCRIBE_CODES.has(code));
      },
    );
  }

  const onStateChange = () => {
    if (closedByCaller || terminal) return;
    const auth = state.getSnapshot().remoteAuth;
    if (!identityHolds() || auth === "signed-out" || auth === "rejected") {
      terminal = true;
      drop();
      readyState = 2;
      dispatch("error");
      stopWatching();
      return;
    }
    if (auth !== "verified") {
      drop();
      readyState = 0;
      return;
    }
    connect();
  };

  unwatch = state.subscribe(onStateChange);
  queueMicrotask(onStateChange);

  return {
    get readyState() {
      return readyState;
    },
    close() {
      if (closedByCaller) return;
      closedByCaller = true;
      readyState = 2;
      drop();
      stopWatching();
      listeners.clear();
    },
    addEventListener(name, listener) {
      if (closedByCaller) return;
      const list = listeners.get(name) ?? [];
      list.push(listener);
      listeners.set(name, list);
    },
  };
}

/** A standard EventSource without a runtime; the desktop one (for "/api/sync/events" only) with one. */
export function createSyncEventSource(url: string): SyncEventSource {
  const transport = getDesktopRuntimeTransport();
  if (!transport) return new EventSource(url) as unknown as SyncEventSource;
  if (url !== SYNC_EVENTS_PATH) throw new Error("DESKTOP_SYNC_PATH_DENIED");
  return createDesktopSyncEventSource(transport.invoke, transport.state);
}

export function isSyncEventSourceSupported(): boolean {
  return getDesktopRuntimeTransport() !== null || typeof EventSource !== "undefined";
}
