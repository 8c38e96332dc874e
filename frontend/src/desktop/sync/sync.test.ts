// The sync runner's folding of re-arms, its pages, the writes the service refuses and those too large
// for the bridge, and the sync bootstrap's return after a refused session.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installBridgedService } from "../../../test/bridged-service";
import { eventually, turn } from "../../../test/eventually";
import { localThing } from "../../../test/local-thing";
import { ProcedureError, callProcedure } from "../../host/api/procedures";
import { readLocalLog } from "../../host/local-log";
import type { Invoke } from "../../native/commands";
import { installDesktopRuntime, uninstallDesktopRuntimeForTesting } from "../runtime/runtime";
import { createDesktopRuntimeState, getDesktopRuntimeState, type RemoteAuth } from "../runtime/runtime-state";
import { commandInvocation } from "../../native/ipc";
import type { LocalThing, LocalThingsStore } from "../../host/store/local-things";
import { openLocalDatabase } from "../../host/store/schema";
import { onRemoteAuthRecovered, onRemoteAuthVerified } from "./sync-bootstrap";
import { MAX_WRITE_ROWS, createSyncRunner, type SyncRunner, type SyncStatus } from "./sync-runner";

/** A store with nothing to send, over a local database of its own (the runner keeps records there). */
function fakeStore(): LocalThingsStore {
  let db: Promise<IDBDatabase> | undefined;
  return {
    unsentThings: () => [],
    pendingDeletes: () => [],
    get: () => undefined,
    takeStoredState: async () => new Set(),
    mergeRemote: () => [],
    forget: () => {},
    confirmSent: () => {},
    awaitService: () => [],
    awaitedIds: () => [],
    takeServiceRowsAhead: () => [],
    flush: async () => {},
    database: () => (db ??= openLocalDatabase(new IDBFactory())),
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

describe("a first sync of more pages than a run once took", () => {
  beforeEach(() => localStorage.setItem("korvane-local-kvthings:owner", "user-1"));

  it("goes on until the service has no more, and only then is synced", async () => {
    const PAGES = 1_005;
    const merged: string[] = [];
    const store = {
      ...fakeStore(),
      mergeRemote: (rows: LocalThing[]) => {
        merged.push(...rows.map((row) => row.id));
        return [];
      },
    };
    const sync = createSyncRunner({
      store: store as unknown as LocalThingsStore,
      ownerId: "user-1",
      call: async <T>(path: string, input: unknown) => {
        if (path !== "things.list") return { lists: [] } as T;
        const from = Number((input as { since: string | null }).since ?? 0);
        const row = localThing(`t${from + 1}`, { ownerId: "user-1" });
        return { things: [row], deleted: [], cursor: String(from + 1), more: from + 1 < PAGES } as T;
      },
    });
    sync.rearm("bootstrap");
    await sync.idle();
    expect(sync.lastStatus()).toBe("synced");
    expect(merged).toHaveLength(PAGES);
    expect(localStorage.getItem("korvane-local-kvthings:sync-cursor:v1")).toBe(String(PAGES));
  });

  // The stored cursor a run begins from, the service's cursor for each `since` (with "more" while
  // `more` says so), and how many pages the run asks for before it ends as it should.
  it.each<[string, string | null, Record<string, string>, (since: string) => boolean, number, SyncStatus]>([
    ["the page's own cursor again", "7", { "7": "7" }, () => true, 1, "failed"],
    ["a cursor that comes back (a, b, a)", null, { null: "a", a: "b", b: "a" }, () => true, 3, "failed"],
    ["back to where the run began", "s", { s: "a", a: "b", b: "s" }, () => true, 3, "failed"],
    ["the page's own cursor with no more (nothing new)", "7", { "7": "7" }, () => false, 1, "synced"],
    ["new cursors to the end", null, { null: "a", a: "b", b: "c" }, (since) => since !== "b", 3, "synced"],
  ])("a service answering %s: the run asks for each page once", async (_name, start, next, more, pages, ended) => {
    // The service answers in microtasks, so only a count can stop a run that would page for ever: past
    // it the service fails the call, and the count of pages tells the test apart from the runner.
    const CAP = 50;
    let asked = 0;
    const sync = createSyncRunner({
      store: fakeStore(),
      ownerId: "user-1",
      call: async <T>(path: string, input: unknown) => {
        if (path !== "things.list") return { lists: [] } as T;
        asked += 1;
        if (asked > CAP) throw new Error("the test's cap of pages");
        const since = String((input as { since: string | null }).since);
        return { things: [], cursor: next[since], more: more(since) } as T;
      },
    });
    if (start !== null) localStorage.setItem("korvane-local-kvthings:sync-cursor:v1", start);
    sync.rearm("bootstrap");
    await sync.idle();
    expect(asked).toBe(pages);
    expect(sync.lastStatus()).toBe(ended);
    const failure = readLocalLog().find((entry) => entry.kind === "sync.failed");
    expect(failure?.detail).toEqual(
      ended === "failed" ? { reason: "bootstrap", message: "SYNC_CURSOR_STUCK" } : undefined,
    );
  });
});

describe("writes the service refuses", () => {
  beforeEach(() => localStorage.setItem("korvane-local-kvthings:owner", "user-1"));

  // A store with unsent rows and pending deletes; what the service confirms or deletes is recorded.
  function storeOwing(unsent: LocalThing[], deletes: string[]) {
    const confirmed: string[] = [];
    const forgotten: string[] = [];
    const store = {
      ...fakeStore(),
      unsentThings: () => unsent.filter((row) => !confirmed.includes(row.id)),
      pendingDeletes: () => deletes.filter((id) => !forgotten.includes(id)),
      confirmSent: (rows: { id: string }[]) => confirmed.push(...rows.map((row) => row.id)),
      forget: (id: string) => forgotten.push(id),
    };
    return { store: store as unknown as LocalThingsStore, confirmed, forgotten };
  }

  /**
   * A runner of `store` whose service answers with `answer` (the list step by default with no
   * changes and the lists with none); the paths it was asked for.
   */
  function runnerWith(store: LocalThingsStore, answer: (path: string, input: unknown) => unknown = () => undefined) {
    const calls: string[] = [];
    const sync = createSyncRunner({
      store,
      ownerId: "user-1",
      call: async <T>(path: string, input: unknown) => {
        calls.push(path);
        const answered = answer(path, input);
        if (answered !== undefined) return answered as T;
        return (path === "things.list" ? { things: [], cursor: "c1", more: false } : { lists: [] }) as T;
      },
    });
    return { sync, calls };
  }

  type Refusal = [string, () => unknown, boolean];
  const REFUSALS: Refusal[] = [
    ["400 (the call is malformed)", () => new ProcedureError("expected {things}", "BAD_REQUEST", 400), true],
    ["409 (a row in conflict)", () => new ProcedureError("conflict", "CONFLICT", 409), true],
    ["413 (a row too large for the service)", () => new ProcedureError("too large", "PAYLOAD_TOO_LARGE", 413), true],
    ["422 (a row it cannot take)", () => new ProcedureError("bad row", "UNPROCESSABLE_CONTENT", 422), true],
    ["401 (an expired session)", () => new ProcedureError("session expired", "UNAUTHORIZED", 401), false],
    ["403 (a session it no longer accepts)", () => new ProcedureError("nope", "FORBIDDEN", 403), false],
    ["429 (too many requests)", () => new ProcedureError("slow down", "TOO_MANY_REQUESTS", 429), false],
    ["500 (a server error)", () => new ProcedureError("HTTP 500", null, 500), false],
    ["no answer (the network)", () => new TypeError("Failed to fetch"), false],
  ];

  it.each(["things.upsert", "things.delete"])(
    "%s refused for good is reported and set aside; the list step still runs",
    async (refusing) => {
      const { store } = storeOwing([localThing("a", { ownerId: "user-1", revision: 2 })], ["gone"]);
      vi.spyOn(console, "warn").mockImplementation(() => {});
      const { sync, calls } = runnerWith(store, (path) => {
        if (path === refusing) throw new ProcedureError("refused", "BAD_REQUEST", 400);
        if (path === "things.upsert") return { things: [{ id: "a", revision: 2 }] };
        return path === "things.delete" ? { deleted: 1 } : undefined;
      });
      sync.rearm("bootstrap");
      await sync.idle();
      // The service lacks the write: the run went to the end, but is not "synced".
      expect(sync.lastStatus()).toBe("set-aside");
      expect(calls).toContain("things.list");
      expect(localStorage.getItem("korvane-local-kvthings:sync-cursor:v1")).toBe("c1");
      expect(readLocalLog().filter((entry) => entry.kind === "sync.write-refused")).toHaveLength(1);
      // The next run sends the refused write no more.
      calls.length = 0;
      sync.rearm("push");
      await sync.idle();
      expect(calls).not.toContain(refusing);
      expect(calls).toContain("things.list");
    },
  );

  it("sends a refused row again once it has changed", async () => {
    const row = localThing("a", { ownerId: "user-1", revision: 2 });
    const unsent = [row];
    const { store } = storeOwing(unsent, []);
    const sent: number[] = [];
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { sync } = runnerWith(store, (path, input) => {
      if (path !== "things.upsert") return undefined;
      sent.push((input as { things: LocalThing[] }).things[0].revision);
      throw new ProcedureError("bad row", "UNPROCESSABLE_CONTENT", 422);
    });
    sync.rearm("bootstrap");
    await sync.idle();
    sync.rearm("push");
    await sync.idle();
    unsent[0] = { ...row, title: "changed", revision: 3 };
    sync.rearm("local-change");
    await sync.idle();
    expect(sent).toEqual([2, 3]);
  });

  it.each(REFUSALS)(
    "an upsert refused with %s: the run goes on only when that is for good",
    async (_name, refusal, forGood) => {
      const { store } = storeOwing([localThing("a", { ownerId: "user-1", revision: 2 })], []);
      vi.spyOn(console, "warn").mockImplementation(() => {});
      const { sync, calls } = runnerWith(store, (path) => {
        if (path === "things.upsert") throw refusal();
        return undefined;
      });
      sync.rearm("bootstrap");
      await sync.idle();
      expect(sync.lastStatus()).toBe(forGood ? "set-aside" : "failed");
      expect(calls.includes("things.list")).toBe(forGood);
    },
  );

  // Which of `count` writes the service refuses for good: it refuses (422) every call that holds one.
  it.each<["things.upsert" | "things.delete", number, number[]]>([
    ["things.upsert", 10, [3]],
    ["things.upsert", 1_500, [1_234]],
    ["things.upsert", 2_500, [0, 999, 1_000, 2_499]],
    ["things.delete", 10, [3]],
    ["things.delete", 1_500, [0, 700]],
  ])(
    "%s of %i writes, %j refused: only those are set aside, the rest reach the service in the run",
    async (procedure, count, bad) => {
      const ids = Array.from({ length: count }, (_, i) => `t${i}`);
      const refused = new Set(bad.map((i) => ids[i]));
      const rows =
        procedure === "things.upsert" ? ids.map((id) => localThing(id, { ownerId: "user-1", revision: 2 })) : [];
      const { store, confirmed, forgotten } = storeOwing(rows, procedure === "things.delete" ? ids : []);
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      const { sync, calls } = runnerWith(store, (path, input) => {
        if (path !== procedure) return undefined;
        const sent =
          path === "things.upsert"
            ? (input as { things: LocalThing[] }).things.map((row) => row.id)
            : (input as { ids: string[] }).ids;
        if (sent.some((id) => refused.has(id))) throw new ProcedureError("bad row", "UNPROCESSABLE_CONTENT", 422);
        return path === "things.upsert"
          ? { things: sent.map((id) => ({ id, revision: 2 })) }
          : { deleted: sent.length };
      });
      sync.rearm("bootstrap");
      await sync.idle();
      const reached = procedure === "things.upsert" ? confirmed : forgotten;
      expect(new Set(reached)).toEqual(new Set(ids.filter((id) => !refused.has(id))));
      expect(reached).toHaveLength(count - bad.length);
      expect(sync.lastStatus()).toBe("set-aside");
      expect(calls).toContain("things.list");
      // One entry in the local log and one console line name the refused writes.
      const logged = readLocalLog().filter((entry) => entry.kind === "sync.write-refused");
      expect(logged.map((entry) => entry.detail)).toEqual([
        { procedure, count: bad.length, ids: [...refused], status: 422, message: "bad row" },
      ]);
      expect(warn.mock.calls.filter(([line]) => String(line).includes("refused"))).toHaveLength(1);
      // The next run sends none of them, and is still not "synced".
      calls.length = 0;
      sync.rearm("push");
      await sync.idle();
      expect(calls).toEqual(["things.list", "lists.list"]);
      expect(sync.lastStatus()).toBe("set-aside");
    },
  );

  // A service that refuses (422) every call holding a row of `bad`, out of `count` unsent rows: the calls
  // of "things.upsert" a run makes, at most; which rows reach it; and whether the refusals are taken
  // for a fault of the service's.
  it.each<[string, number, (i: number) => boolean, number, "refused" | "fault"]>([
    ["all 50,000 refused", 50_000, () => true, 150, "fault"],
    ["one bad row among 1,000", 1_000, (i) => i === 617, 2 * Math.ceil(Math.log2(1_000)) + 1, "refused"],
    ["the first of 1,000 bad", 1_000, (i) => i === 0, 2 * Math.ceil(Math.log2(1_000)) + 1, "refused"],
    // Bad rows side by side at the start of the run are no fault: the service takes the rest.
    ["the first 40 of 3,000 bad", 3_000, (i) => i < 40, 300, "refused"],
    ["the last 40 of 3,000 bad", 3_000, (i) => i >= 2_960, 300, "refused"],
    // The rows go by position: rows refused in earlier runs and due again come first, the new ones
    // last. Enough bad rows first make the streak of refusals a fault's; a row sent alone shows it is none.
    ["13 bad rows (due again) before 10 new good ones", 23, (i) => i < 13, 2 * 23, "refused"],
    [
      "the first 13 of 1,000 bad and 6 more among the rest",
      1_000,
      (i) => i < 13 || [20, 40, 70, 130, 260, 600].includes(i),
      200,
      "refused",
    ],
  ])("%s: the calls a run makes, and which rows reach the service", async (_name, count, bad, calls, kind) => {
    const rows = Array.from({ length: count }, (_, i) =>
      localThing(`t${i}`, { ownerId: "user-1", revision: 2, title: bad(i) ? "bad" : "good" }),
    );
    const { store, confirmed } = storeOwing(rows, []);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    let upserts = 0;
    const { sync } = runnerWith(store, (path, input) => {
      if (path !== "things.upsert") return undefined;
      upserts += 1;
      const things = (input as { things: LocalThing[] }).things;
      if (things.some((row) => row.title === "bad")) throw new ProcedureError("bad row", "UNPROCESSABLE_CONTENT", 422);
      return { things: things.map((row) => ({ id: row.id, revision: row.revision })) };
    });
    sync.rearm("bootstrap");
    await sync.idle();
    expect(upserts).toBeLessThanOrEqual(calls);
    const good = rows.filter((row) => row.title === "good").map((row) => row.id);
    expect(confirmed.length).toBe(good.length);
    expect(new Set(confirmed)).toEqual(new Set(good));
    expect(sync.lastStatus()).toBe("set-aside");
    const logged = readLocalLog().filter((entry) => entry.kind.startsWith("sync.") && entry.kind !== "sync.failed");
    expect(logged.map((entry) => [entry.kind, (entry.detail as { count: number }).count])).toEqual([
      [kind === "fault" ? "sync.service-fault" : "sync.write-refused", count - good.length],
    ]);
    // Set aside, every refused row waits: the next run sends none of them.
    upserts = 0;
    sync.rearm("push");
    await sync.idle();
    expect(upserts).toBe(0);
  });

  it("sends many unsent rows and deletes in calls the service takes", async () => {
    const unsent = Array.from({ length: 2 * MAX_WRITE_ROWS + 5 }, (_, i) =>
      localThing(`t${i}`, { ownerId: "user-1", revision: 2 }),
    );
    const deletes = Array.from({ length: MAX_WRITE_ROWS + 1 }, (_, i) => `d${i}`);
    const { store, confirmed, forgotten } = storeOwing(unsent, deletes);
    const sizes: [string, number][] = [];
    const { sync } = runnerWith(store, (path, input) => {
      if (path === "things.upsert") {
        const things = (input as { things: LocalThing[] }).things;
        sizes.push([path, things.length]);
        if (things.length > MAX_WRITE_ROWS) throw new ProcedureError("too many", "BAD_REQUEST", 400);
        return { things: things.map((row) => ({ id: row.id, revision: row.revision })) };
      }
      if (path !== "things.delete") return undefined;
      sizes.push([path, (input as { ids: string[] }).ids.length]);
      return { deleted: 0 };
    });
    sync.rearm("bootstrap");
    await sync.idle();
    expect(sizes).toEqual([
      ["things.upsert", MAX_WRITE_ROWS],
      ["things.upsert", MAX_WRITE_ROWS],
      ["things.upsert", 5],
      ["things.delete", MAX_WRITE_ROWS],
      ["things.delete", 1],
    ]);
    expect(confirmed).toHaveLength(unsent.length);
    expect(forgotten).toHaveLength(deletes.length);
  });

  describe("through the bridge's request bound", () => {
    const config = { ownerId: "user-1", generation: 1, apiOrigin: "https://api.korvane.test" };
    afterEach(() => uninstallDesktopRuntimeForTesting());

    // 20 things with the notes `note` makes (one of them larger than any call where `large`), sent by
    // the procedure client and the desktop fetch to a service behind the fake page API; the calls of
    // "things.upsert" that carry the rows which fit.
    const note = (text: string, bytes: number) => text.repeat(Math.ceil(bytes / new TextEncoder().encode(text).length));
    it.each<[string, string, number, boolean, number]>([
      ["notes of 2 MB", "n", 2_000_000, false, 2],
      ["notes of 2 MB in characters of three bytes", "中", 2_000_000, false, 2],
      ["notes of 1 KB", "n", 1_000, false, 1],
      ["notes of 2 MB, one of them larger than any call", "n", 2_000_000, true, 2],
    ])(
      "20 things with %s: every row that fits a call reaches the service, and the list step runs",
      async (_name, text, bytes, large, upserts) => {
        const rows = Array.from({ length: 20 }, (_, i) =>
          localThing(`t${i}`, {
            ownerId: "user-1",
            revision: 2,
            note: note(text, i === 7 && large ? 33_554_432 : bytes),
          }),
        );
        const fitting = rows.filter((_, i) => !(i === 7 && large)).map((row) => row.id);
        const { store, confirmed } = storeOwing(rows, []);
        const stored = new Set<string>();
        let listed = 0;
        const service = installBridgedService({
          "things.upsert": (input) => {
            const things = (input as { things: LocalThing[] }).things;
            for (const row of things) stored.add(row.id);
            return { things: things.map((row) => ({ id: row.id, revision: row.revision })) };
          },
          "things.list": () => {
            listed += 1;
            return { things: [], deleted: [], cursor: "c1", more: false };
          },
          "lists.list": () => ({ lists: [] }),
        });
        installDesktopRuntime(config, commandInvocation()!);
        getDesktopRuntimeState()!.setRemoteAuth("verified");
        const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
        const sync = createSyncRunner({ store, ownerId: "user-1" });
        sync.rearm("bootstrap");
        await sync.idle();
        expect([...stored].sort()).toEqual(fitting.sort());
        expect([...confirmed].sort()).toEqual(fitting.sort());
        expect(listed).toBe(1);
        // Pieced by their encoded size (and the list step's batch after them).
        expect(service.bodies).toHaveLength(upserts + 1);
        expect(sync.lastStatus()).toBe(large ? "set-aside" : "synced");
        const tooLarge = readLocalLog().filter((entry) => entry.kind === "sync.write-too-large");
        expect(tooLarge.map((entry) => (entry.detail as { ids: string[] }).ids)).toEqual(large ? [["t7"]] : []);
        expect(warn.mock.calls.some(([line]) => String(line).includes("too large"))).toBe(large);
      },
    );
  });

  it("a refusal answered in a batch beside another call's answer is known by its own status", async () => {
    vi.stubGlobal(
      "fetch",
      vi.fn(
        async () =>
          new Response(
            JSON.stringify([
              { error: { json: { message: "bad row", data: { code: "BAD_REQUEST", httpStatus: 400 } } } },
              { result: { data: { json: { lists: [] } } } },
            ]),
            { status: 207, headers: { "content-type": "application/json" } },
          ),
      ),
    );
    try {
      const [refused] = await Promise.allSettled([callProcedure("things.upsert", {}), callProcedure("lists.list")]);
      expect(refused.status === "rejected" && (refused.reason as ProcedureError).status).toBe(400);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
