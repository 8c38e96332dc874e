// @vitest-environment node
// The device converges to the service, over a real (fake-indexeddb) local database and a service that
// keeps revisions (the newer wins) while another device writes to it: a change the service refused,
// or answered with a later revision of its own, gives way to the service's row and is kept beside it.
// Two windows over one database (the main window and the tray panel) keep each other's set-aside
// records and changes.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { localThing } from "../../../test/local-thing";
import { MemoryStorage } from "../../../test/memory-storage";
import { revisionService, type RevisionService } from "../../../test/revision-service";
import { readStoredThing, storeRows } from "../../../test/stored-things";
import { readLocalLog } from "../../host/local-log";
import { type LocalThing, LocalThingsStore } from "../../host/store/local-things";
import { requestResult } from "../../host/store/schema";
import { OWNER_KEY, SYNC_CURSOR_KEY } from "../../host/store/storage-keys";
import { FIRST_WAIT_MS, readSetAsideWrites } from "./set-aside-writes";
import { createSyncRunner } from "./sync-runner";

const OWNER = "user-1";
const HOUR = 60 * 60 * 1_000;
const DAY = 24 * HOUR;
const X = "x";
/** The thing both devices hold, confirmed at revision 1. */
const first = localThing(X, { ownerId: OWNER, title: "first" });

let clock = Date.UTC(2026, 4, 1, 8);

beforeEach(() => {
  vi.stubGlobal("localStorage", new MemoryStorage());
  localStorage.setItem(OWNER_KEY, OWNER);
  vi.spyOn(console, "warn").mockImplementation(() => {});
  return () => vi.unstubAllGlobals();
});

/** A database and a service that both hold `first`, the cursor past it: a device that has synced. */
async function synced(service: RevisionService): Promise<IDBFactory> {
  const factory = new IDBFactory();
  await storeRows(factory, [first]);
  service.write(first);
  localStorage.setItem(SYNC_CURSOR_KEY, service.cursor());
  return factory;
}

/** A window: a store over the database, its pass for unsent rows, the row x read, and its runner. */
async function window(factory: IDBFactory, call: RevisionService["call"]) {
  const store = new LocalThingsStore({ factory });
  await store.load();
  await store.readThing(X);
  const runner = createSyncRunner({ store, ownerId: OWNER, call, now: () => clock });
  const run = async () => {
    runner.rearm("push");
    await runner.idle();
    return runner.lastStatus();
  };
  return { store, runner, run };
}

/** The changes of x kept beside it. */
async function conflictCopies(store: LocalThingsStore): Promise<{ id: string; thing: LocalThing }[]> {
  const db = await store.database();
  return (await requestResult(
    db.transaction("noteConflictCopies").objectStore("noteConflictCopies").index("byThing").getAll(X),
  )) as { id: string; thing: LocalThing }[];
}

const sendsOf = (service: RevisionService) => service.upserts.filter((ids) => ids.includes(X)).length;

/** What the device shows and stores of x, and whether it counts it as synced. */
async function shown(store: LocalThingsStore) {
  return {
    title: store.get(X)?.title,
    revision: store.get(X)?.revision,
    synced: store.isSynced(X),
    stored: (await readStoredThing(store, X))?.title,
  };
}

describe("a change the service refused, and another device's later revision of the row", () => {
  it("the service's row replaces the refused change, which is kept beside it, over runs a day apart and restarts", async () => {
    const service = revisionService({ refuses: (row) => row.title === "mine" });
    const factory = await synced(service);
    let device = await window(factory, service.call);
    device.store.update(X, { title: "mine" });
    expect(await device.run()).toBe("set-aside");
    expect(sendsOf(service)).toBe(1);

    // Another device edits x twice on the service.
    service.write({ ...first, title: "theirs", revision: 3 });
    service.write({ ...first, title: "theirs again", revision: 4 });
    // Six runs a day apart, the program started anew before the third and the fifth.
    for (let run = 1; run <= 6; run++) {
      clock += DAY;
      if (run === 3 || run === 5) {
        device.runner.stop();
        device = await window(factory, service.call);
      }
      await device.run();
    }
    expect(await shown(device.store)).toEqual({
      title: "theirs again",
      revision: 4,
      synced: true,
      stored: "theirs again",
    });
    expect(device.runner.lastStatus()).toBe("synced");
    // The refused change went once more when its wait had passed, in the run whose page then brought
    // the other device's revision, and never after the service's row had replaced it.
    expect(sendsOf(service)).toBe(2);
    expect(service.held.get(X)?.title).toBe("theirs again");
    expect((await conflictCopies(device.store)).map((copy) => [copy.id, copy.thing.title])).toEqual([["x@2", "mine"]]);
    expect(readLocalLog().filter((entry) => entry.kind === "local-things.conflict-copies")).toHaveLength(1);
    expect((await readSetAsideWrites(device.store, OWNER, clock)).size).toBe(0);
    device.runner.stop();
  });
});

describe("a send the service answers with a later revision of its own", () => {
  // How this device's change of x (revision 2, made on revision 1) meets the other device's revision 3.
  it.each<[string, { faulty?: true; typedWhileListing?: true; restart?: true; carriesRows?: true }]>([
    // The service refuses every write while it is at fault: the run within the wait receives revision
    // 3, and a day later the service is well again.
    ["refused while the service was at fault", { faulty: true }],
    // The user types while a run lists the page that holds revision 3: the next run sends revision 2.
    ["typed while a run listed the other device's revision", { typedWhileListing: true }],
    [
      "typed while a run listed it, the program started anew before the send",
      { typedWhileListing: true, restart: true },
    ],
    [
      "typed while a run listed it, started anew, the answer carrying the row",
      { typedWhileListing: true, restart: true, carriesRows: true },
    ],
  ])("%s: the service's row is taken, never the sent one marked as synced", async (_name, how) => {
    let faulty = how.faulty === true;
    const service = revisionService({ refuses: () => faulty, carriesRows: how.carriesRows });
    const factory = await synced(service);
    let listing = false;
    const calls: string[] = [];
    const call = async <T>(path: string, input: unknown): Promise<T> => {
      calls.push(path);
      const answer = await service.call<T>(path, input);
      if (path === "things.list" && listing) {
        listing = false;
        device.store.update(X, { title: "mine" });
      }
      return answer;
    };
    let device = await window(factory, call);
    if (how.typedWhileListing) {
      service.write({ ...first, title: "theirs", revision: 3 });
      listing = true;
      await device.run();
      expect(device.store.get(X)?.title).toBe("mine");
    } else {
      device.store.update(X, { title: "mine" });
      expect(await device.run()).toBe("set-aside");
      service.write({ ...first, title: "theirs", revision: 3 });
      clock += HOUR / 2;
      await device.run();
      faulty = false;
      clock += DAY;
    }
    if (how.restart) {
      device.runner.stop();
      device = await window(factory, call);
    }
    calls.length = 0;
    await device.run();
    expect(await shown(device.store)).toEqual({ title: "theirs", revision: 3, synced: true, stored: "theirs" });
    expect(service.held.get(X)?.title).toBe("theirs");
    expect((await conflictCopies(device.store)).map((copy) => copy.thing.title)).toEqual(["mine"]);
    // A row the answer carries needs no page; one no page of the run brought is fetched.
    const lists = calls.filter((path) => path === "things.list").length;
    expect(lists).toBe(how.restart && !how.carriesRows ? 2 : 1);
    // Nothing more is owed: the next run sends nothing.
    const sends = sendsOf(service);
    expect(await device.run()).toBe("synced");
    expect(sendsOf(service)).toBe(sends);
    device.runner.stop();
  });
});

describe("two windows over one database (the main window and the tray panel)", () => {
  it("ten push events within the wait send a refused change once, and its record stays", async () => {
    const service = revisionService({ refuses: (row) => row.title === "renamed" });
    const factory = await synced(service);
    // Both windows are shown; the user renames x in the main window after the tray panel has loaded.
    const tray = await window(factory, service.call);
    const main = await window(factory, service.call);
    main.store.update(X, { title: "renamed" });
    await main.store.flush();
    expect(await main.run()).toBe("set-aside");
    for (let event = 0; event < 10; event++) {
      clock += 5 * 60 * 1_000;
      await main.run();
      await tray.run();
    }
    expect(sendsOf(service)).toBe(1);
    const held = await readSetAsideWrites(main.store, OWNER, clock);
    expect(held.entries.thing.get(X)).toMatchObject({ revision: 2, wait: FIRST_WAIT_MS });
    main.runner.stop();
    tray.runner.stop();
  });

  it("a run reads the records again: a change the other window set aside meanwhile waits here too", async () => {
    const service = revisionService({ refuses: (row) => row.title === "renamed" });
    const factory = await synced(service);
    const main = await window(factory, service.call);
    // The main window's runner has run (and read the records) before anything was set aside.
    expect(await main.run()).toBe("synced");
    main.store.update(X, { title: "renamed" });
    await main.store.flush();
    const tray = await window(factory, service.call);
    expect(tray.store.unsentThings().map((row) => row.revision)).toEqual([2]);
    expect(await tray.run()).toBe("set-aside");
    expect(await main.run()).toBe("set-aside");
    expect(sendsOf(service)).toBe(1);
    main.runner.stop();
    tray.runner.stop();
  });

  it("a change made on an older revision than the other window stored goes on top of it; both reach the service", async () => {
    const service = revisionService();
    const factory = await synced(service);
    const main = await window(factory, service.call);
    const tray = await window(factory, service.call);
    // The tray panel ticks x (revision 2 stored); the main window, still on revision 1, renames it.
    tray.store.complete(X, true);
    await tray.store.flush();
    main.store.update(X, { title: "renamed" });
    await main.store.flush();
    const stored = await readStoredThing(main.store, X);
    expect(stored).toMatchObject({ title: "renamed", revision: 3 });
    expect(stored?.completedAt).not.toBeNull();
    // The main window's memory takes what is stored.
    expect(main.store.get(X)).toEqual(stored);
    await main.run();
    await tray.run();
    expect(service.held.get(X)).toMatchObject({ title: "renamed", revision: 3 });
    expect(service.held.get(X)?.completedAt).not.toBeNull();
    expect(main.store.isSynced(X)).toBe(true);
    main.runner.stop();
    tray.runner.stop();
  });
});

describe("the confirmations of many unsent rows", () => {
  it("each answer's are taken and shown once, and stored without reading the database", async () => {
    const COUNT = 3_000;
    const rows = Array.from({ length: COUNT }, (_, i) =>
      localThing(`t${String(i).padStart(5, "0")}`, { ownerId: OWNER, position: i }),
    );
    const factory = new IDBFactory();
    await storeRows(
      factory,
      rows,
      rows.map((row) => row.id),
    );
    const service = revisionService();
    const store = new LocalThingsStore({ factory });
    await store.load();
    expect(store.unsentThings()).toHaveLength(COUNT);
    // What the run costs the page: its listeners' calls, and the reads of the rows and their marks (the
    // service's page brings nothing new).
    let shownTimes = 0;
    store.subscribe(() => (shownTimes += 1));
    const reads: string[] = [];
    for (const method of ["get", "getAll", "getAllKeys", "count", "openCursor", "openKeyCursor"] as const) {
      const read = IDBObjectStore.prototype[method] as (...args: unknown[]) => IDBRequest;
      vi.spyOn(IDBObjectStore.prototype, method).mockImplementation(function (this: IDBObjectStore, ...args) {
        if (this.name !== "localSyncAccountMeta") reads.push(`${this.name}.${method}`);
        return read.apply(this, args);
      });
    }
    const call = async <T>(path: string, input: unknown): Promise<T> =>
      path === "things.list"
        ? ({ things: [], deleted: [], cursor: "c1", more: false } as T)
        : service.call<T>(path, input);
    const runner = createSyncRunner({ store, ownerId: OWNER, call, now: () => clock });
    runner.rearm("bootstrap");
    await runner.idle();
    expect(runner.lastStatus()).toBe("synced");
    expect(service.upserts).toHaveLength(3);
    expect(store.unsentThings()).toEqual([]);
    expect(shownTimes).toBeLessThanOrEqual(service.upserts.length);
    expect(reads).toEqual([]);
    // Stored: a start finds nothing unsent.
    const next = new LocalThingsStore({ factory });
    await next.load();
    expect(next.unsentThings()).toEqual([]);
    runner.stop();
  });
});
