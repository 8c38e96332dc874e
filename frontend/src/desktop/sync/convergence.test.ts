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

/**
 * A database and a service that both hold `first` (and `others`), the cursor past them: a device that
 * has synced.
 */
async function synced(service: RevisionService, others: LocalThing[] = []): Promise<IDBFactory> {
  const factory = new IDBFactory();
  await storeRows(factory, [first, ...others]);
  for (const row of [first, ...others]) service.write(row);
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
    expect((await conflictCopies(device.store)).map((copy) => [copy.thing.revision, copy.thing.title])).toEqual([
      [2, "mine"],
    ]);
    expect(readLocalLog().filter((entry) => entry.kind === "local-things.conflict-copies")).toHaveLength(1);
    expect((await readSetAsideWrites(device.store, OWNER, clock)).size).toBe(0);
    device.runner.stop();
  });

  it("a later refused change that comes to the same revision again is kept beside the first", async () => {
    const service = revisionService({ refuses: (row) => row.note === "cannot take" });
    const factory = await synced(service);
    const device = await window(factory, service.call);
    // Three changes (revision 4), refused; the other device's revision 2 replaces them.
    device.store.update(X, { title: "A", note: "cannot take" });
    device.store.complete(X, true);
    device.store.update(X, { tags: ["a"] });
    expect(await device.run()).toBe("set-aside");
    service.write({ ...first, title: "theirs", revision: 2 });
    clock += HOUR / 6;
    await device.run();
    expect(await shown(device.store)).toMatchObject({ title: "theirs", revision: 2, synced: true });
    // Two changes on it come to revision 4 again, refused; the other device's revision 3 replaces them.
    device.store.update(X, { title: "B", note: "cannot take" });
    device.store.update(X, { tags: ["b"] });
    clock += DAY;
    expect(await device.run()).toBe("set-aside");
    service.write({ ...first, title: "theirs again", revision: 3 });
    clock += HOUR / 6;
    await device.run();
    expect(await shown(device.store)).toMatchObject({ title: "theirs again", revision: 3, synced: true });
    const copies = (await conflictCopies(device.store)).map((copy) => [copy.thing.revision, copy.thing.title]);
    expect(copies.sort()).toEqual([
      [4, "A"],
      [4, "B"],
    ]);
    device.runner.stop();
  });
});

describe("another device's change of the revision this device's change has", () => {
  // x confirmed at revision 1 on both windows; the main window's change (revision 2, "mine") refused.
  // `then` goes on from there; what is stored after, and the changes kept beside x (revision, title,
  // ticked).
  it.each<[string, { then: (windows: Windows, service: RevisionService) => Promise<void>; copies: unknown[] }]>([
    [
      "the tray panel's run merges the other device's revision 2 over the main window's refused revision 2",
      {
        then: async ({ tray }, service) => {
          service.write({ ...first, title: "theirs", revision: 2 });
          await tray.run();
        },
        copies: [[2, "mine", false]],
      },
    ],
    [
      "the main window's run replaces its refused change while the tray panel ticks x on top of it (revision 3)",
      {
        then: async ({ main, tray, listing }, service) => {
          service.write({ ...first, title: "theirs", revision: 2 });
          service.write({ ...first, title: "theirs", revision: 3 });
          listing.main = async () => {
            tray.store.complete(X, true);
            await tray.store.flush();
          };
          await main.run();
        },
        copies: [
          [2, "mine", false],
          [3, "mine", true],
        ],
      },
    ],
  ])("%s: the other device's row is stored, and this device's changes are kept beside it", async (_name, how) => {
    const service = revisionService({ refuses: (row) => row.title === "mine" && row.completedAt === null });
    const factory = await synced(service);
    const windows = await twoWindows(factory, service);
    const { main, tray } = windows;
    main.store.update(X, { title: "mine" });
    await main.store.flush();
    expect(await main.run()).toBe("set-aside");
    await how.then(windows, service);
    expect((await readStoredThing(main.store, X))?.title).toBe("theirs");
    const copies = (await conflictCopies(main.store)).map((copy) => [
      copy.thing.revision,
      copy.thing.title,
      copy.thing.completedAt !== null,
    ]);
    expect(copies.sort()).toEqual(how.copies);
    // Both windows then show the service's row and send nothing; so does a start.
    const sends = sendsOf(service);
    clock += HOUR / 6;
    for (const each of [main, tray, await window(factory, service.call)]) {
      expect(await each.run()).toBe("synced");
      expect(await shown(each.store)).toMatchObject({ title: "theirs", synced: true, stored: "theirs" });
      each.runner.stop();
    }
    expect(sendsOf(service)).toBe(sends);
    expect(service.held.get(X)?.title).toBe("theirs");
  });
});

type Window = Awaited<ReturnType<typeof window>>;
interface Windows {
  main: Window;
  tray: Window;
  /** Run before the window's next call of "things.list" is answered, once. */
  listing: { main?: () => Promise<void>; tray?: () => Promise<void> };
}

/** Both windows over one database (the tray panel loaded first); each can act while its run lists. */
async function twoWindows(factory: IDBFactory, service: RevisionService): Promise<Windows> {
  const listing: Windows["listing"] = {};
  const calling =
    (name: "main" | "tray") =>
    async <T>(path: string, input: unknown): Promise<T> => {
      const hook = path === "things.list" ? listing[name] : undefined;
      listing[name] = hook ? undefined : listing[name];
      await hook?.();
      return service.call<T>(path, input);
    };
  const tray = await window(factory, calling("tray"));
  const main = await window(factory, calling("main"));
  return { main, tray, listing };
}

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

describe("a send answered with a later revision that no page brings", () => {
  it("the row is set aside for its wait: one listing a wait, until a page brings a later row it reads", async () => {
    // 300 more rows, listed 100 a page.
    const service = revisionService({ page: 100 });
    const others = Array.from({ length: 300 }, (_, i) =>
      localThing(`r${String(i).padStart(3, "0")}`, { ownerId: OWNER, position: i + 10 }),
    );
    const factory = await synced(service, others);
    const lists: number[] = [];
    const call = async <T>(path: string, input: unknown): Promise<T> => {
      if (path === "things.list") lists[lists.length - 1] += 1;
      return service.call<T>(path, input);
    };
    const device = await window(factory, call);
    const run = async () => {
      lists.push(0);
      return device.run();
    };
    device.store.update(X, { title: "mine" });
    // Another device, of a later build, writes revision 3 of a kind this build leaves out.
    service.write({ ...first, title: "theirs", revision: 3, kind: "habit" as LocalThing["kind"] });
    // The send is answered with revision 3; the run's page and a whole listing (four pages) bring no row
    // this build reads.
    expect(await run()).toBe("set-aside");
    expect([lists.at(-1), sendsOf(service)]).toEqual([5, 1]);
    // Within its wait it is neither sent nor fetched; after it, both once more, and it waits twice as long.
    for (const [after, status, listed, sends] of [
      [HOUR / 2, "set-aside", 1, 1],
      [HOUR / 2, "set-aside", 5, 2],
      [HOUR, "set-aside", 1, 2],
      [HOUR, "set-aside", 5, 3],
    ] as const) {
      clock += after;
      expect(await run()).toBe(status);
      expect([lists.at(-1), sendsOf(service)]).toEqual([listed, sends]);
    }
    expect(readLocalLog().filter((entry) => entry.kind === "sync.service-row-missing")).toHaveLength(3);
    // The other device writes a row this build reads: the next run's page brings it, and it replaces
    // the change, which is kept beside it.
    service.write({ ...first, title: "theirs again", revision: 4 });
    clock += HOUR / 2;
    expect(await run()).toBe("synced");
    expect(await shown(device.store)).toEqual({
      title: "theirs again",
      revision: 4,
      synced: true,
      stored: "theirs again",
    });
    expect((await conflictCopies(device.store)).map((copy) => copy.thing.title)).toEqual(["mine"]);
    expect(sendsOf(service)).toBe(3);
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

  // As above, but another device has changed x on the service, to revision `theirs`, and the tray
  // panel's run lists it first: its merge replaces the stored change (kept beside the row), and the
  // main window, whose memory still holds the change, takes what is stored at its next run. The
  // change is at revision `mine`: one edit, or two (then its revision is later than the other
  // device's, which was made on the same revision 1).
  it.each([
    [2, 2],
    [2, 4],
    [3, 2],
  ])(
    "the main window's change (revision %i) refused, the tray panel lists another device's revision %i first: the main window takes it and sends nothing more",
    async (mine, theirs) => {
      const service = revisionService({ refuses: (row) => row.title === "renamed" });
      const factory = await synced(service);
      const { main, tray } = await twoWindows(factory, service);
      main.store.update(X, { title: "renamed" });
      if (mine === 3) main.store.complete(X, true);
      await main.store.flush();
      expect(await main.run()).toBe("set-aside");
      for (let revision = 2; revision <= theirs; revision++) service.write({ ...first, title: "theirs", revision });
      await tray.run();
      for (let event = 0; event < 10; event++) {
        clock += 5 * 60 * 1_000;
        await main.run();
        await tray.run();
      }
      expect(sendsOf(service)).toBe(1);
      for (const each of [main, tray]) {
        expect(await shown(each.store)).toEqual({ title: "theirs", revision: theirs, synced: true, stored: "theirs" });
        expect(each.runner.lastStatus()).toBe("synced");
        each.runner.stop();
      }
      expect((await conflictCopies(main.store)).map((copy) => copy.thing.title)).toEqual(["renamed"]);
      expect((await readSetAsideWrites(main.store, OWNER, clock)).size).toBe(0);
    },
  );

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

describe("the answers to many unsent rows", () => {
  // 3,000 rows stored unsent (revision 2); the service takes them, or holds a later revision of each of
  // its own (another device's, revision 3), which its answers carry.
  it.each<[string, { theirs: boolean }]>([
    ["the service takes them", { theirs: false }],
    ["the service holds later revisions of its own, carried in its answers", { theirs: true }],
  ])("%s: each answer is taken and shown once, its confirmations stored without reading", async (_name, how) => {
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
    const service = revisionService({ carriesRows: how.theirs });
    if (how.theirs) for (const row of rows) service.write({ ...row, title: "theirs", revision: 3 });
    const store = new LocalThingsStore({ factory });
    await store.load();
    expect(store.unsentThings()).toHaveLength(COUNT);
    // What the run costs the page: its listeners' calls, and the reads of the rows and their marks (the
    // service's page brings nothing new), in its writes and beside them.
    let shownTimes = 0;
    store.subscribe(() => (shownTimes += 1));
    let writing = 0;
    const flush = store.flush.bind(store);
    vi.spyOn(store, "flush").mockImplementation(async () => {
      writing += 1;
      try {
        await flush();
      } finally {
        writing -= 1;
      }
    });
    const reads = { writes: [] as string[], beside: [] as string[] };
    for (const method of ["get", "getAll", "getAllKeys", "count", "openCursor", "openKeyCursor"] as const) {
      const read = IDBObjectStore.prototype[method] as (...args: unknown[]) => IDBRequest;
      vi.spyOn(IDBObjectStore.prototype, method).mockImplementation(function (this: IDBObjectStore, ...args) {
        if (this.name !== "localSyncAccountMeta")
          (writing > 0 ? reads.writes : reads.beside).push(`${this.name}.${method}`);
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
    // Confirmations are written by the marks' keys; the service's rows read the rows they replace.
    if (!how.theirs) expect(reads.writes).toEqual([]);
    // Beside the writes, the run reads the marks at most: the rows are as memory holds them.
    expect(reads.beside.filter((read) => !read.startsWith("localThingsSyncMeta."))).toEqual([]);
    // Stored: a start finds nothing unsent, and each change the service's row replaced is kept.
    const next = new LocalThingsStore({ factory });
    await next.load();
    expect(next.unsentThings()).toEqual([]);
    const db = await next.database();
    const copies = await requestResult(db.transaction("noteConflictCopies").objectStore("noteConflictCopies").count());
    expect(copies).toBe(how.theirs ? COUNT : 0);
    runner.stop();
  });
});
