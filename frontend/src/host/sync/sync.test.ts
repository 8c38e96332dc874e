// The sync runner's folding of re-arms, and the sync bootstrap's return after a refused session.
import { describe, expect, it } from "vitest";
import { createDesktopRuntimeState, type RemoteAuth } from "../../desktop/runtime/runtime";
import type { LocalThingsStore } from "../store/local-things";
import { onRemoteAuthRecovered } from "./sync-bootstrap";
import { createSyncRunner } from "./sync-runner";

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
  // No desktop runtime is installed, so the coordinator lets every run talk to the service.
  function runner() {
    const calls: string[] = [];
    const gates: (() => void)[] = [];
    const sync = createSyncRunner({
      store: fakeStore(),
      ownerId: "user-1",
      call: async <T,>(path: string) => {
        calls.push(path);
        if (path === "things.list") await new Promise<void>((resolve) => gates.push(resolve));
        return (path === "things.list" ? { things: [], cursor: null } : { lists: [] }) as T;
      },
    });
    const release = async () => {
      while (gates.length === 0) await new Promise((resolve) => setTimeout(resolve, 0));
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
