// The sync runner's folding of re-arms, and the sync bootstrap's return after a refused session.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { eventually, turn } from "../../../test/eventually";
import type { Invoke } from "../../native/commands";
import { installDesktopRuntime, uninstallDesktopRuntimeForTesting } from "../runtime/runtime";
import { createDesktopRuntimeState, getDesktopRuntimeState, type RemoteAuth } from "../runtime/runtime-state";
import type { LocalThingsStore } from "../../host/store/local-things";
import { onRemoteAuthRecovered, onRemoteAuthVerified } from "./sync-bootstrap";
import { createSyncRunner, type SyncRunner, type SyncStatus } from "./sync-runner";

function fakeStore(): LocalThingsStore {
  return {
    unsentThings: () => [],
    pendingDeletes: () => [],
    mergeRemote: () => {},
    forget: () => {},
    markConfirmed: () => {},
    flush: async () => {},
    database: () => Promise.reject(new Error("no database in this test")),
  } as unknown as LocalThingsStore;
}

describe("sync runner", () => {
  // No desktop runtime is installed, so the coordinator lets every run talk to the service; the
  // page's data belongs to the runner's owner.
  beforeEach(() => localStorage.setItem("korvane-local-kvthings:owner", "user-1"));
  function runner() {
    const calls: string[] = [];
    const gates: (() => void)[] = [];
    const sync = createSyncRunner({
      store: fakeStore(),
      ownerId: "user-1",
      call: async <T>(path: string) => {
        calls.push(path);
        if (path === "things.list") await new Promise<void>((resolve) => gates.push(resolve));
        return (path === "things.list" ? { things: [], cursor: null } : { lists: [] }) as T;
      },
    });
    const release = async () => {
      while (gates.length === 0) await turn();
      gates.shift()!();
    };
    return { sync, calls, release };
  }

  it("re-arms during a run fold into one more run, with the latest reason", async () => {
    const { sync, calls, release } = runner();
    sync.rearm("bootstrap");
    await release();
    // The first run is under way (its list call is answered but not yet taken in); three re-arms come.
    sync.rearm("push");
    sync.rearm("local-change");
    sync.rearm("push");
    await release();
    await sync.idle();
    expect(sync.reasons).toEqual(["bootstrap", "push"]);
    expect(calls.filter((path) => path === "things.list")).toHaveLength(2);
    expect(sync.lastStatus()).toBe("synced");
  });

  it("re-arms in one turn of the event loop while idle are one run; a stopped runner runs no more", async () => {
    const { sync, calls, release } = runner();
    sync.rearm("push");
    sync.rearm("push-reconnected");
    await release();
    await sync.idle();
    expect(sync.reasons).toEqual(["push-reconnected"]);
    sync.stop();
    sync.rearm("push");
    await sync.idle();
    expect(calls.filter((path) => path === "things.list")).toHaveLength(1);
  });
});

describe("return after a refused session", () => {
  const config = { ownerId: "user-1", generation: 1, apiOrigin: "https://api.korvane.test" };
  it.each<[string, RemoteAuth[], number]>([
    ["a first verification", ["verified"], 0],
    ["refused, then accepted again", ["verified", "rejected", "verified"], 1],
    ["unavailable for a while (the stream reconnects by itself)", ["verified", "unavailable", "verified"], 0],
    ["refused and accepted twice", ["rejected", "verified", "rejected", "verified"], 2],
    ["refused, then signed out", ["verified", "rejected", "signed-out", "verified"], 0],
  ])("%s", (_name, states, expected) => {
    const state = createDesktopRuntimeState(config);
    let recovered = 0;
    const stop = onRemoteAuthRecovered(state, () => recovered++);
    for (const auth of states) state.setRemoteAuth(auth);
    expect(recovered).toBe(expected);
    stop();
    state.setRemoteAuth("rejected");
    state.setRemoteAuth("verified");
    expect(recovered).toBe(expected);
  });
});

describe("a run that never asked the service", () => {
  const config = { ownerId: "user-1", generation: 1, apiOrigin: "https://api.korvane.test" };
  // The last run's status, then the states the runtime passes through; the re-arms that follow.
  it.each<[string, SyncStatus | null, RemoteAuth[], number]>([
    ["not ready (a start beside the login window), then verified", "not-ready", ["unavailable", "verified"], 1],
    ["offline, then verified", "offline", ["verified"], 1],
    ["not ready, verified twice over", "not-ready", ["verified", "unavailable", "verified"], 2],
    ["not ready, still unavailable", "not-ready", ["unavailable", "rejected"], 0],
    ["synced: nothing is owed", "synced", ["unavailable", "verified"], 0],
    ["refused (the return from rejected re-arms on its own)", "auth-expired", ["rejected", "verified"], 0],
    ["no run yet (the bootstrap's own first run comes)", null, ["verified"], 0],
  ])("%s", (_name, status, states, expected) => {
    const state = createDesktopRuntimeState(config);
    const reasons: string[] = [];
    const stop = onRemoteAuthVerified(state, { rearm: (reason) => reasons.push(reason), lastStatus: () => status });
    for (const auth of states) state.setRemoteAuth(auth);
    expect(reasons).toEqual(Array(expected).fill("auth-verified"));
    stop();
    state.setRemoteAuth("unavailable");
    state.setRemoteAuth("verified");
    expect(reasons).toHaveLength(expected);
  });
});

describe("a pass whose identity changes before the service's answer arrives", () => {
  const config = { ownerId: "user-1", generation: 1, apiOrigin: "https://api.korvane.test" };
  beforeEach(() => {
    localStorage.setItem("korvane-local-kvthings:owner", "user-1");
    installDesktopRuntime(config, (async () => null) as unknown as Invoke);
    getDesktopRuntimeState()!.setRemoteAuth("verified");
  });
  afterEach(() => uninstallDesktopRuntimeForTesting());

  it.each<[string, (sync: SyncRunner) => void, boolean]>([
    ["nothing changes", () => {}, true],
    [
      "an account switch replaces the owner key",
      () => localStorage.setItem("korvane-local-kvthings:owner", "u2"),
      false,
    ],
    ["an account switch removes the owner key", () => localStorage.removeItem("korvane-local-kvthings:owner"), false],
    ["the runtime is signed out", () => getDesktopRuntimeState()!.setRemoteAuth("signed-out"), false],
    ["the runtime is disposed", () => uninstallDesktopRuntimeForTesting(), false],
    ["the runner is stopped", (sync) => sync.stop(), false],
  ])("%s: the answer reaches the store and the cursor only while the identity holds", async (_name, change, taken) => {
    let answer: ((value: unknown) => void) | undefined;
    const remote = { id: "t1", ownerId: "user-1", revision: 3 };
    const store = fakeStore();
    const merged = vi.spyOn(store, "mergeRemote");
    const sync = createSyncRunner({
      store,
      ownerId: "user-1",
      call: async <T>(path: string) =>
        (path === "things.list" ? await new Promise<unknown>((resolve) => (answer = resolve)) : { lists: [] }) as T,
    });
    sync.rearm("bootstrap");
    // The pass has asked the service and waits for its answer.
    await eventually(() => expect(answer).toBeDefined());
    change(sync);
    answer!({ things: [remote], cursor: "cursor-2" });
    await sync.idle();
    expect(merged).toHaveBeenCalledTimes(taken ? 1 : 0);
    expect(localStorage.getItem("korvane-local-kvthings:sync-cursor:v1")).toBe(taken ? "cursor-2" : null);
    expect(sync.lastStatus()).toBe(taken ? "synced" : "superseded");
  });
});
