// The desktop event source and the push channel, with fake timers and a fake command invocation.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Commands, Invoke } from "../../native/commands";
import { createPushChannel } from "../sync/push-channel";
import {
  createDesktopSyncEventSource,
  createSyncEventSource,
  SYNC_EVENTS_PATH,
  type SyncEventSource,
} from "./event-source";
import { installDesktopRuntime, uninstallDesktopRuntimeForTesting } from "./runtime";
import { createDesktopRuntimeState, type DesktopRuntimeState } from "./runtime-state";

const config = { ownerId: "user-1", generation: 3, apiOrigin: "https://api.korvane.test" };

// The sync commands' arguments; both carry the generation and the subscription's id.
type SyncArgs = Commands["desktop_sync_unsubscribe"]["args"];

function setup(subscribe: (args: SyncArgs) => Promise<null> = async () => null) {
  const sent: { command: string; args: SyncArgs }[] = [];
  const channels: ((message: unknown) => void)[] = [];
  const invoke = (async (command: string, args: SyncArgs) => {
    sent.push({ command, args });
    if (command === "desktop_sync_subscribe") return subscribe(args);
    return null;
  }) as unknown as Invoke;
  const state = createDesktopRuntimeState(config);
  const make = (s: DesktopRuntimeState = state) =>
    createDesktopSyncEventSource(invoke, s, (onmessage) => {
      channels.push(onmessage);
      return { onmessage };
    });
  const events: string[] = [];
  const listen = (source: SyncEventSource) => {
    for (const name of ["open", "ping", "changed", "capacity", "reconnect", "error", "retry"])
      source.addEventListener(name, (event) => events.push(event.data === undefined ? name : `${name}:${event.data}`));
  };
  const subscribes = () => sent.filter((s) => s.command === "desktop_sync_subscribe");
  const unsubscribes = () => sent.filter((s) => s.command === "desktop_sync_unsubscribe");
  const last = () => channels.at(-1)!;
  return { sent, state, make, listen, events, subscribes, unsubscribes, last };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the event source for a path", () => {
  afterEach(() => uninstallDesktopRuntimeForTesting());

  it("with a runtime serves the sync stream's path only", () => {
    installDesktopRuntime(config, (async () => null) as unknown as Invoke);
    for (const url of ["/api/sync/events?x=1", "/api/sync/other", "https://api.korvane.test/api/sync/events"])
      expect(() => createSyncEventSource(url)).toThrow("DESKTOP_SYNC_PATH_DENIED");
    const source = createSyncEventSource(SYNC_EVENTS_PATH);
    expect(source.readyState).toBe(0);
    source.close();
  });
});

describe("desktop event source", () => {
  it("connects on the next microtask once verified, so listeners added after creation see open", async () => {
    const t = setup();
    t.state.setRemoteAuth("verified");
    const source = t.make();
    t.listen(source);
    expect(t.subscribes()).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(0);
    expect(t.subscribes()).toHaveLength(1);
    expect(t.subscribes()[0].args).toMatchObject({ generation: 3 });
    t.last()({ event: "open" });
    t.last()({ event: "changed", data: '{"at":1}' });
    t.last()({ event: "retry", retryMs: 5000 });
    t.last()({ event: "surprise" });
    expect(source.readyState).toBe(1);
    expect(t.events).toEqual(["open", 'changed:{"at":1}']);
  });

  it("waits for verified: unknown and unavailable connect nothing", async () => {
    const t = setup();
    t.make();
    await vi.advanceTimersByTimeAsync(0);
    t.state.setRemoteAuth("unavailable");
    expect(t.subscribes()).toHaveLength(0);
    t.state.setRemoteAuth("verified");
    expect(t.subscribes()).toHaveLength(1);
  });

  it.each([
    [999, 3000],
    [1000, 1000],
    [600000, 600000],
    [600001, 3000],
  ])("retryMs %i makes the next reconnect wait %i ms", async (retryMs, wait) => {
    const t = setup();
    t.state.setRemoteAuth("verified");
    t.listen(t.make());
    await vi.advanceTimersByTimeAsync(0);
    t.last()({ event: "retry", retryMs });
    t.last()({ event: "error", code: "DESKTOP_SYNC_EOF", closed: false });
    expect(t.events).toEqual(["error"]);
    expect(t.unsubscribes()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(wait - 1);
    expect(t.subscribes()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(t.subscribes()).toHaveLength(2);
    expect(t.subscribes()[1].args.subscriptionId).not.toBe(t.subscribes()[0].args.subscriptionId);
  });

  it.each([
    ["DESKTOP_REMOTE_AUTH_REQUIRED"],
    ["DESKTOP_ATTACHMENT_IDENTITY_CHANGED"],
    ["DESKTOP_AUTH_CHANGED_DURING_REQUEST"],
  ])("%s: state 0, runtime unavailable, one error; reconnects at once when verified again", async (code) => {
    const t = setup();
    t.state.setRemoteAuth("verified");
    const source = t.make();
    t.listen(source);
    await vi.advanceTimersByTimeAsync(0);
    t.last()({ event: "error", code, closed: true });
    expect(source.readyState).toBe(0);
    expect(t.state.getSnapshot().remoteAuth).toBe("unavailable");
    expect(t.events).toEqual(["error"]);
    t.state.setRemoteAuth("verified");
    expect(t.subscribes()).toHaveLength(2);
  });

  it.each([
    ["DESKTOP_REMOTE_AUTH_REJECTED", true, ["error"]],
    ["DESKTOP_REMOTE_AUTH_REJECTED", false, ["error", "error"]],
    ["DESKTOP_OWNER_MISMATCH", false, ["error", "error"]],
  ])("%s (closed %s) ends the source and rejects the runtime", async (code, closed, events) => {
    const t = setup();
    t.state.setRemoteAuth("verified");
    const source = t.make();
    t.listen(source);
    await vi.advanceTimersByTimeAsync(0);
    t.last()({ event: "error", code, closed });
    expect(t.events).toEqual(events);
    expect(source.readyState).toBe(2);
    expect(t.state.getSnapshot().remoteAuth).toBe("rejected");
    await vi.advanceTimersByTimeAsync(700_000);
    expect(t.subscribes()).toHaveLength(1);
  });

  it("an error with closed true while verified ends the source for good", async () => {
    const t = setup();
    t.state.setRemoteAuth("verified");
    const source = t.make();
    await vi.advanceTimersByTimeAsync(0);
    t.last()({ event: "error", code: "DESKTOP_SYNC_CLOSED", closed: true });
    await vi.advanceTimersByTimeAsync(700_000);
    expect(source.readyState).toBe(2);
    expect(t.subscribes()).toHaveLength(1);
    expect(t.state.getSnapshot().remoteAuth).toBe("verified");
  });

  it.each([
    ["DESKTOP_NETWORK_FAILED", 0, 2],
    ["DESKTOP_SYNC_UNAVAILABLE", 0, 2],
    ["DESKTOP_SYNC_BUSY", 2, 1],
  ])(
    "a subscribe rejected with %s leaves readyState %i (%i subscribes after the delay)",
    async (code, ready, count) => {
      let first = true;
      const t = setup(async () => {
        if (first) {
          first = false;
          throw code;
        }
        return null;
      });
      t.state.setRemoteAuth("verified");
      const source = t.make();
      t.listen(source);
      await vi.advanceTimersByTimeAsync(0);
      expect(source.readyState).toBe(ready);
      expect(t.events).toEqual(["error"]);
      await vi.advanceTimersByTimeAsync(3000);
      expect(t.subscribes()).toHaveLength(count);
    },
  );

  it("close during a pending subscribe ignores its late answer and sends one unsubscribe", async () => {
    let reject: (e: unknown) => void = () => {};
    const t = setup(() => new Promise((_, r) => (reject = r)));
    t.state.setRemoteAuth("verified");
    const source = t.make();
    t.listen(source);
    await vi.advanceTimersByTimeAsync(0);
    const channel = t.last();
    source.close();
    reject("DESKTOP_SYNC_BUSY");
    channel({ event: "open" });
    await vi.advanceTimersByTimeAsync(0);
    expect(t.events).toEqual([]);
    expect(t.unsubscribes()).toHaveLength(1);
    expect(source.readyState).toBe(2);
  });

  it.each([
    ["owner", { ownerId: "user-2" }],
    ["generation", { generation: 4 }],
  ])("a changed %s makes the source terminal with one error", async (_name, change) => {
    const t = setup();
    t.state.setRemoteAuth("verified");
    // A state whose snapshot changes identity under the source.
    let snapshot = { ...t.state.getSnapshot() };
    const listeners = new Set<() => void>();
    const moving: DesktopRuntimeState = {
      ...t.state,
      getSnapshot: () => snapshot as ReturnType<DesktopRuntimeState["getSnapshot"]>,
      subscribe: (l) => (listeners.add(l), () => listeners.delete(l)),
    };
    const source = t.make(moving);
    t.listen(source);
    await vi.advanceTimersByTimeAsync(0);
    snapshot = { ...snapshot, ...change };
    for (const l of listeners) l();
    expect(t.events).toEqual(["error"]);
    expect(source.readyState).toBe(2);
  });
});

describe("push channel", () => {
  function channel() {
    const t = setup();
    t.state.setRemoteAuth("verified");
    const rearms: string[] = [];
    const sources: SyncEventSource[] = [];
    const push = createPushChannel({
      url: "/api/sync/events",
      runner: () => ({ rearm: (reason) => rearms.push(reason) }),
      createSource: () => {
        const source = t.make();
        sources.push(source);
        return source;
      },
    });
    return { t, rearms, sources, push };
  }

  it("five changes 200 ms apart give one re-arm 1,000 ms after the last", async () => {
    const { t, rearms, push } = channel();
    push.start();
    await vi.advanceTimersByTimeAsync(0);
    t.last()({ event: "open" });
    for (let i = 0; i < 5; i++) {
      t.last()({ event: "changed", data: `{"at":${i}}` });
      await vi.advanceTimersByTimeAsync(200);
    }
    expect(rearms).toEqual([]);
    await vi.advanceTimersByTimeAsync(800);
    expect(rearms).toEqual(["push"]);
    expect(push.isHealthy()).toBe(true);
    push.stop();
  });

  it("silence beyond 60,000 ms gives one push-stale re-arm and a new source at the next watchdog tick", async () => {
    const { t, rearms, sources, push } = channel();
    push.start();
    await vi.advanceTimersByTimeAsync(0);
    t.last()({ event: "open" });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(rearms).toEqual([]);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(rearms).toEqual(["push-stale"]);
    expect(sources).toHaveLength(2);
    expect(sources[0].readyState).toBe(2);
    push.stop();
  });

  it("a second open asks for push-reconnected; capacity backs off for 600,000 ms", async () => {
    const { t, rearms, sources, push } = channel();
    push.start();
    await vi.advanceTimersByTimeAsync(0);
    t.last()({ event: "open" });
    t.last()({ event: "reconnect" });
    await vi.advanceTimersByTimeAsync(0);
    t.last()({ event: "open" });
    expect(rearms).toEqual(["push-reconnected"]);
    t.last()({ event: "capacity" });
    expect(sources).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(sources).toHaveLength(3);
    push.stop();
  });
});
