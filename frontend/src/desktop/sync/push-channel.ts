// The push channel: turns the sync event stream into re-arms of the sync runner. A burst of
// "changed" events gives one re-arm ("push") 1,000 ms after the last; a stream silent for more than
// 60,000 ms is replaced ("push-stale"); capacity and terminal errors back off for 600,000 ms.
import type { SyncEventSource } from "../runtime/event-source";

export const PUSH_WATCHDOG_MS = 10_000;
export const PUSH_STALE_MS = 60_000;
export const PUSH_CHANGE_DEBOUNCE_MS = 1_000;
export const PUSH_BACKOFF_MS = 600_000;

export type PushTelemetry =
  | { type: "open"; reconnect: boolean }
  | { type: "degraded"; degraded: boolean }
  | { type: "changed"; at: number | null }
  | { type: "capacity" }
  | { type: "error" }
  | { type: "deaf"; silentMs: number };

export interface PushChannelOptions {
  url: string;
  runner: () => { rearm(reason: string): void } | null;
  createSource: (url: string) => SyncEventSource;
  telemetry?: (event: PushTelemetry) => void;
}

export interface PushChannel {
  start(): void;
  stop(): void;
  isHealthy(): boolean;
}

export function createPushChannel(options: PushChannelOptions): PushChannel {
  const telemetry = options.telemetry ?? (() => {});
  let started = false;
  let source: SyncEventSource | null = null;
  let openedBefore = false;
  let degraded = false;
  let lastActivity = Date.now();
  let watchdog: ReturnType<typeof setInterval> | undefined;
  let changeTimer: ReturnType<typeof setTimeout> | undefined;
  let backoffTimer: ReturnType<typeof setTimeout> | undefined;

  const rearm = (reason: string) => options.runner()?.rearm(reason);

  const closeSource = () => {
    if (!source) return;
    try {
      source.close();
    } catch {
      // A source that cannot close is dropped all the same.
    }
    source = null;
  };

  const backOff = () => {
    closeSource();
    backoffTimer = setTimeout(() => {
      backoffTimer = undefined;
      if (started) open();
    }, PUSH_BACKOFF_MS);
  };

  function open(): void {
    closeSource();
    if (backoffTimer !== undefined) clearTimeout(backoffTimer);
    backoffTimer = undefined;
    lastActivity = Date.now();
    const current = options.createSource(options.url);
    source = current;
    const on = (name: string, handler: (data: string | undefined) => void) =>
      current.addEventListener(name, (event) => {
        if (source === current) handler(event.data);
      });
    on("open", () => {
      lastActivity = Date.now();
      telemetry({ type: "open", reconnect: openedBefore });
      if (openedBefore) rearm("push-reconnected");
      openedBefore = true;
    });
    on("ping", (data) => {
      lastActivity = Date.now();
      let parsed: unknown = {};
      try {
        parsed = data === undefined ? {} : JSON.parse(data);
      } catch {
        return; // a ping that is not JSON counts as activity and says nothing more
      }
      const next = (parsed as { degraded?: unknown } | null)?.degraded;
      if (typeof next === "boolean" && next !== degraded) {
        telemetry({ type: "degraded", degraded: next });
        degraded = next;
      }
    });
    on("changed", (data) => {
      lastActivity = Date.now();
      let at: number | null = null;
      try {
        const parsed = (data === undefined ? null : JSON.parse(data)) as { at?: unknown } | null;
        if (typeof parsed?.at === "number") at = parsed.at;
      } catch {
        at = null;
      }
      telemetry({ type: "changed", at });
      if (changeTimer !== undefined) clearTimeout(changeTimer);
      changeTimer = setTimeout(() => {
        changeTimer = undefined;
        rearm("push");
      }, PUSH_CHANGE_DEBOUNCE_MS);
    });
    on("reconnect", () => open());
    on("capacity", () => {
      telemetry({ type: "capacity" });
      backOff();
    });
    on("error", () => {
      telemetry({ type: "error" });
      if (current.readyState === 2) backOff();
    });
  }

  const tick = () => {
    if (!started || !source) return;
    const silentMs = Date.now() - lastActivity;
    if (silentMs > PUSH_STALE_MS) {
      telemetry({ type: "deaf", silentMs });
      rearm("push-stale");
      open();
    }
  };

  return {
    start() {
      if (started) return;
      started = true;
      openedBefore = false;
      degraded = false;
      open();
      watchdog = setInterval(tick, PUSH_WATCHDOG_MS);
    },
    stop() {
      started = false;
      closeSource();
      if (watchdog !== undefined) clearInterval(watchdog);
      if (changeTimer !== undefined) clearTimeout(changeTimer);
      if (backoffTimer !== undefined) clearTimeout(backoffTimer);
      watchdog = changeTimer = backoffTimer = undefined;
    },
    isHealthy() {
      return started && !!source && source.readyState === 1 && !degraded && Date.now() - lastActivity <= PUSH_STALE_MS;
    },
  };
}
