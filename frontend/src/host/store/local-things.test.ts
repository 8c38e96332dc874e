// @vitest-environment node
// The local store at an account's size, over a real (fake-indexeddb) local database: what the views
// read stays all that is in memory, the first sync comes page by page and goes on where it stopped.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { eventually, turn } from "../../../test/eventually";
import { MemoryStorage } from "../../../test/memory-storage";
import { readStoredThing, storeRows } from "../../../test/stored-things";
import { createSyncRunner } from "../../desktop/sync/sync-runner";
import { REMINDER_ROWS } from "../../desktop/reminders/reminder-notifications-bootstrap";
import { dueByIndex } from "../../desktop/views/things";
import { restoreAccountStash } from "./account-stash";
import { LOCAL_DB_NAME, LOCAL_DB_STORES, LOCAL_DB_VERSION, requestResult, transactionDone } from "./schema";
import { BACKGROUND_PIECE, type LocalThing, LocalThingsStore, SCAN_PIECE, type ThingQuery } from "./local-things";
import { OWNER_KEY, SYNC_CURSOR_KEY } from "./storage-keys";

const OWNER = "user-1";
const TODAY = "2026-05-01";

function thing(n: number, fields: Partial<LocalThing> = {}): LocalThing {
  const id = `t${String(n).padStart(6, "0")}`;
  return {
    id,
    ownerId: OWNER,
    kind: "task",
    role: null,
    source: null,
    title: `thing ${n}`,
    note: "",
    attachments: [],
    listId: n % 2 === 0 ? "l-even" : null,
    tags: [],
    doAt: n % 10 === 0 ? TODAY : n % 10 === 1 ? "2026-06-01" : null,
    reminderRules: [],
    completedAt: null,
    position: n,
    createdAt: "2026-04-01T00:00:00.000Z",
    updatedAt: "2026-04-01T00:00:00.000Z",
    revision: 1,
    ...fields,
  };
}

const TODAY_QUERY: ThingQuery = {
  key: "due",
  match: (row) => row.doAt !== null && row.doAt.slice(0, 10) <= TODAY,
  index: dueByIndex(TODAY),
};

/** A sync run of `store` against a service whose one page of changes is `page`; answers the runner. */
async function syncOnePage(store: LocalThingsStore, page: LocalThing[], cursor: string) {
  const runner = createSyncRunner({
    store,
    ownerId: OWNER,
    call: async <T>(path: string) =>
      (path === "things.list" ? { things: page, deleted: [], cursor, more: false } : { lists: [] }) as T,
  });
  runner.rearm("bootstrap");
  await runner.idle();
  return runner;
}

async function count(factory: IDBFactory, name: string): Promise<number> {
  const store = new LocalThingsStore({ factory });
  const db = await store.database();
  const n = await requestResult(db.transaction(name).objectStore(name).count());
  db.close();
  return n;
}

beforeEach(() => {
  vi.stubGlobal("localStorage", new MemoryStorage());
  // A test's stand-ins (its idle moments among them) end with it, whether it passed or not.
  return () => vi.unstubAllGlobals();
});

describe("reading what the views show", () => {
  const rows = Array.from({ length: 3 * SCAN_PIECE + 7 }, (_, i) => thing(i + 1));

  it("reads a query through its index and keeps only its rows in memory", async () => {
    const factory = new IDBFactory();
    await storeRows(factory, rows);
    const store = new LocalThingsStore({ factory });
    await store.loadQuery(TODAY_QUERY);
    expect(store.isQueryLoaded("due")).toBe(true);
    expect(store.things().map((row) => row.id)).toEqual(rows.filter(TODAY_QUERY.match).map((row) => row.id));
    expect(store.isSynced(store.things()[0].id)).toBe(true);

    // The service's rows join the memory only where a loaded query reads them; all are written.
    const later = [thing(100_000, { doAt: TODAY }), thing(100_001, { doAt: null })];
    store.mergeRemote(later);
    await store.flush();
    expect(store.get("t100000")).toBeDefined();
    expect(store.get("t100001")).toBeUndefined();
    expect(await count(factory, "localThings")).toBe(rows.length + 2);
  });

  it.each<[string, ThingQuery]>([
    ["without an index", { key: "inbox", match: (row) => row.listId === null }],
    [
      "through an index the database lacks",
      { key: "inbox", match: (row) => row.listId === null, index: { name: "byNothing", ranges: () => [null] } },
    ],
  ])("reads every row in pieces %s, and keeps the matching ones", async (_name, query) => {
    const factory = new IDBFactory();
    await storeRows(factory, rows);
    const store = new LocalThingsStore({ factory });
    await store.loadQuery(query);
    expect(store.things()).toHaveLength(rows.filter(query.match).length);
  });

  it("finds the rows with unsent changes of an earlier run, also among those a view read first", async () => {
    const factory = new IDBFactory();
    const unsent = ["t000003", "t000010", "t001201"];
    await storeRows(factory, rows, unsent);
    const store = new LocalThingsStore({ factory });
    await store.loadQuery(TODAY_QUERY);
    await store.load();
    expect(store.unsentThings().map((row) => row.id)).toEqual(unsent);
    expect(store.isSynced("t000010")).toBe(false);
    expect(store.isSynced("t000020")).toBe(true);
    expect(store.things()).toHaveLength(rows.filter(TODAY_QUERY.match).length + 2);
    // A new thing goes after every row seen, not only those in memory.
    expect(store.create(OWNER, { title: "new" }).position).toBe(rows.length + 1);
  });

  it("reads again what it dropped (an account switch clears the memory)", async () => {
    const factory = new IDBFactory();
    await storeRows(factory, rows, ["t000003"]);
    const store = new LocalThingsStore({ factory });
    await store.loadQuery(TODAY_QUERY);
    await store.load();
    expect(store.isLoaded()).toBe(true);
    store.dropMemory();
    expect(store.things()).toEqual([]);
    expect(store.isQueryLoaded("due")).toBe(false);
    expect(store.isLoaded()).toBe(false);
    await store.load();
    expect(store.isLoaded()).toBe(true);
    await store.loadQuery(TODAY_QUERY);
    expect(store.unsentThings().map((row) => row.id)).toEqual(["t000003"]);
    expect(store.things()).toHaveLength(rows.filter(TODAY_QUERY.match).length + 1);
  });

  it("counts as loaded only after a pass that no drop of the memory overtook", async () => {
    const factory = new IDBFactory();
    await storeRows(factory, rows, ["t000003"]);
    const store = new LocalThingsStore({ factory });
    const overtaken = store.load();
    store.dropMemory();
    await overtaken;
    expect(store.isLoaded()).toBe(false);
    await store.load();
    expect(store.isLoaded()).toBe(true);
  });

  it("finds today's rows in a database made before the do-time index", async () => {
    const factory = new IDBFactory();
    await new Promise<void>((resolve, reject) => {
      const request = factory.open(LOCAL_DB_NAME, LOCAL_DB_VERSION);
      request.onupgradeneeded = () => {
        for (const definition of LOCAL_DB_STORES) {
          const store = request.result.createObjectStore(definition.name, {
            keyPath: definition.keyPath,
            autoIncrement: definition.autoIncrement,
          });
          for (const idx of definition.indexes)
            if (idx.name !== "byDoAt") store.createIndex(idx.name, idx.keyPath, { unique: idx.unique });
        }
      };
      request.onsuccess = () => {
        request.result.close();
        resolve();
      };
      request.onerror = () => reject(request.error);
    });
    await storeRows(factory, rows);
    const store = new LocalThingsStore({ factory });
    await store.loadQuery(TODAY_QUERY);
    expect(store.things()).toHaveLength(rows.filter(TODAY_QUERY.match).length);
  });
});

describe("the passes over every row", () => {
  const rows = Array.from({ length: 10 * BACKGROUND_PIECE + 7 }, (_, i) =>
    thing(i + 1, i === 500 ? { reminderRules: [{ kind: "before", minutesBefore: 5 }] } : {}),
  );

  /** The piece sizes `pass` asks for, the page's idle moments coming only when the test says. */
  async function piecesOf(pass: (store: LocalThingsStore) => Promise<void>, unsent: string[]) {
    const factory = new IDBFactory();
    await storeRows(factory, rows, unsent);
    // Typing and ticking would go before the page's idle moments.
    const idle: (() => void)[] = [];
    vi.stubGlobal("requestIdleCallback", (run: () => void) => idle.push(run));
    const reads = vi.spyOn(IDBObjectStore.prototype, "getAll");
    const store = new LocalThingsStore({ factory });
    let done = false;
    const passing = pass(store).then(() => (done = true));
    const pieces = () => reads.mock.calls.filter((call) => typeof call[1] === "number").length;
    let idleMoments = 0;
    for (;;) {
      await eventually(() => expect(done || idle.length > 0).toBe(true));
      if (done) break;
      // Nothing is asked for between two idle moments.
      expect(pieces()).toBe(idleMoments);
      idle.shift()!();
      idleMoments += 1;
    }
    await passing;
    const sizes = reads.mock.calls.flatMap((call) => (typeof call[1] === "number" ? [call[1]] : []));
    return { store, sizes, idleMoments };
  }

  // Nothing waits for the reminders' rows: the ticker takes them as they come.
  it("the reminders' rows are read in small pieces, each only when the page is idle", async () => {
    const { store, sizes, idleMoments } = await piecesOf((store) => store.loadQuery(REMINDER_ROWS), []);
    expect(sizes).toEqual(Array(11).fill(BACKGROUND_PIECE));
    expect(idleMoments).toBe(11);
    expect(store.things().map((row) => row.id)).toEqual(["t000501"]);
  });

  // The first sync, the push channel, the uploads and the app intents wait for the pass for unsent
  // rows: it waits for no idle moment (nor for the reminders' read, which does).
  it("the pass for unsent rows reads on without waiting for the page's idle moments", async () => {
    const factory = new IDBFactory();
    await storeRows(factory, rows, ["t000007"]);
    const idle: (() => void)[] = [];
    vi.stubGlobal("requestIdleCallback", (run: () => void) => idle.push(run));
    const reads = vi.spyOn(IDBObjectStore.prototype, "getAll");
    const store = new LocalThingsStore({ factory });
    void store.loadQuery(REMINDER_ROWS);
    void store.load();
    // Far more turns of the event loop than the pass takes (a few): one that waited would never end.
    for (let turns = 0; turns < 1_000 && !store.isLoaded(); turns++) await turn();
    expect(store.isLoaded()).toBe(true);
    expect(store.unsentThings().map((row) => row.id)).toEqual(["t000007"]);
    const sizes = reads.mock.calls.flatMap((call) => (typeof call[1] === "number" ? [call[1]] : []));
    expect(sizes).toEqual(Array(3).fill(SCAN_PIECE));
    // The reminders' read has asked for its first idle moment, and waits for it.
    expect(idle).toHaveLength(1);
    expect(store.isQueryLoaded(REMINDER_ROWS.key)).toBe(false);
  });
});

describe("the rows with unsent changes, by their marks", () => {
  const pieceReads = (reads: { mock: { calls: unknown[][] } }) =>
    reads.mock.calls.filter((call) => typeof call[1] === "number").length;

  it("a start reads only the rows its writes marked, and a new thing still goes after every row", async () => {
    const factory = new IDBFactory();
    const first = new LocalThingsStore({ factory });
    // An empty database: its pass marks it as covered.
    await first.load();
    first.mergeRemote([...Array.from({ length: 3 * SCAN_PIECE }, (_, i) => thing(i + 1)), thing(5_000)]);
    await first.flush();
    const made = first.create(OWNER, { title: "made here" });
    const sent = first.create(OWNER, { title: "made and sent" });
    first.markConfirmed(sent.id, sent.revision);
    await first.readThing("t000007");
    first.update("t000007", { title: "changed here" });
    await first.readThing("t000008");
    const changed = first.update("t000008", { title: "changed and sent" })!;
    first.markConfirmed(changed.id, changed.revision);
    const removed = first.create(OWNER, { title: "made and deleted" });
    await first.flush();
    first.remove(removed.id);
    await first.flush();

    const reads = vi.spyOn(IDBObjectStore.prototype, "getAll");
    const second = new LocalThingsStore({ factory });
    await second.load();
    expect(pieceReads(reads)).toBe(0);
    expect(second.isLoaded()).toBe(true);
    expect(second.unsentThings().map((row) => row.id)).toEqual(["t000007", made.id]);
    // The highest position written, though no row that has it was read.
    expect(second.nextPosition()).toBeGreaterThan(removed.position);
  });

  it("a stash restore marks the rows it puts back", async () => {
    const factory = new IDBFactory();
    const first = new LocalThingsStore({ factory });
    await first.load();
    const db = await first.database();
    const write = db.transaction(["localAccountSwitchStash", "localThingsSyncBase"], "readwrite");
    const stashed = thing(9, { revision: 3, position: 700 });
    // A row stashed as the service has it (its confirmed revision is its own) is restored unmarked.
    const sent = thing(10, { revision: 2, position: 650 });
    for (const row of [stashed, sent])
      write.objectStore("localAccountSwitchStash").put({ ownerId: OWNER, kind: "row", key: row.id, value: row });
    write.objectStore("localThingsSyncBase").put({ id: sent.id, confirmedRevision: 2 });
    await transactionDone(write);
    expect(await restoreAccountStash(first, OWNER)).toMatchObject({ rows: 2 });
    const marks = db.transaction("localThingsSyncMeta", "readonly").objectStore("localThingsSyncMeta");
    expect(await requestResult(marks.getAllKeys())).toEqual([["unsent", stashed.id, 3], ["unsent-rows"]]);

    const reads = vi.spyOn(IDBObjectStore.prototype, "getAll");
    const second = new LocalThingsStore({ factory });
    await second.load();
    expect(pieceReads(reads)).toBe(0);
    expect(second.unsentThings().map((row) => row.id)).toEqual([stashed.id]);
    expect(second.nextPosition()).toBe(701);
  });

  it("a page of the service's rows reads the marks of its own rows, not every mark", async () => {
    const factory = new IDBFactory();
    const rows = Array.from({ length: 2_000 }, (_, i) => thing(i + 1));
    await storeRows(
      factory,
      rows,
      rows.map((row) => row.id),
    );
    await new LocalThingsStore({ factory }).load();
    // A window whose memory holds none of the rows (the tray panel before its pass) merges a page that
    // holds two of them, behind their unsent changes, and eight rows new here.
    const store = new LocalThingsStore({ factory });
    // The keys each read of the marks answers.
    const answered: number[] = [];
    // The original, called below with the store it is asked of as `this`.
    // eslint-disable-next-line @typescript-eslint/unbound-method
    const getAllKeys = IDBObjectStore.prototype.getAllKeys;
    vi.spyOn(IDBObjectStore.prototype, "getAllKeys").mockImplementation(function (this: IDBObjectStore, ...args) {
      const request = getAllKeys.apply(this, args);
      request.addEventListener("success", () => answered.push(request.result.length));
      return request;
    });
    const page = [thing(1), thing(5), ...Array.from({ length: 8 }, (_, i) => thing(3_000 + i))];
    store.mergeRemote(page);
    await store.flush();
    expect(Math.max(0, ...answered)).toBeLessThanOrEqual(page.length + 1);
    // The marked rows among the page stay over the service's older revisions; the rest are stored.
    expect((await readStoredThing(store, "t000001"))?.revision).toBe(2);
    expect((await readStoredThing(store, "t000005"))?.revision).toBe(2);
    expect((await readStoredThing(store, "t003000"))?.revision).toBe(1);
  });

  it("a database an earlier build left is passed over once, and its unsent rows are marked", async () => {
    const factory = new IDBFactory();
    const rows = Array.from({ length: 2 * SCAN_PIECE + 7 }, (_, i) => thing(i + 1));
    await storeRows(factory, rows, ["t000501", "t001003"]);
    const reads = vi.spyOn(IDBObjectStore.prototype, "getAll");
    const first = new LocalThingsStore({ factory });
    await first.load();
    expect(pieceReads(reads)).toBe(3);
    reads.mockClear();
    const second = new LocalThingsStore({ factory });
    await second.load();
    expect(pieceReads(reads)).toBe(0);
    expect(second.unsentThings().map((row) => row.id)).toEqual(["t000501", "t001003"]);
    expect(second.nextPosition()).toBe(rows.length + 1);
  });
});

describe("two windows over one database (the main window and the tray panel)", () => {
  beforeEach(() => localStorage.setItem(OWNER_KEY, OWNER));

  // The main window holds a row at revision 2, unsent; while the main window's run sends revision 2,
  // the tray panel ticks it (revision 3, stored and marked); the service confirms revision 2, and the
  // run's page of changes holds the row again or not. The program quits before the tray panel's run.
  it.each<[string, boolean]>([
    ["the service's page does not hold the row", false],
    ["the service's page holds the row as this window sent it", true],
  ])(
    "the tray panel's newer change keeps its mark and reaches the service after a start: %s",
    async (_name, echoed) => {
      const factory = new IDBFactory();
      const id = "t000007";
      await storeRows(factory, [thing(7)]);
      const main = new LocalThingsStore({ factory });
      await main.load();
      await main.readThing(id);
      main.update(id, { title: "typed in the main window" });
      await main.flush();
      const tray = new LocalThingsStore({ factory });
      await tray.load();
      expect(tray.get(id)?.revision).toBe(2);

      const held = new Map<string, LocalThing>();
      let ticked = false;
      const call = async <T>(path: string, input: unknown): Promise<T> => {
        if (path === "things.upsert") {
          if (!ticked) {
            ticked = true;
            tray.complete(id, true);
            await tray.flush();
          }
          const { things } = input as { things: LocalThing[] };
          for (const row of things) if (row.revision > (held.get(row.id)?.revision ?? 0)) held.set(row.id, row);
          return { things: things.map((row) => ({ id: row.id, revision: row.revision })) } as T;
        }
        if (path === "things.list") return { things: echoed ? [...held.values()] : [], deleted: [], cursor: "c1" } as T;
        return { lists: [] } as T;
      };
      const runner = createSyncRunner({ store: main, ownerId: OWNER, call });
      runner.rearm("bootstrap");
      await runner.idle();
      expect(held.get(id)?.revision).toBe(2);
      expect((await readStoredThing(main, id))?.revision).toBe(3);
      // Where the service's page held the row, the main window now holds what is stored, to send it.
      if (echoed) expect(main.unsentThings().map((row) => [row.id, row.revision])).toEqual([[id, 3]]);
      runner.stop();

      const next = new LocalThingsStore({ factory });
      await next.load();
      expect(next.unsentThings().map((row) => [row.id, row.revision])).toEqual([[id, 3]]);
      const again = createSyncRunner({ store: next, ownerId: OWNER, call });
      again.rearm("bootstrap");
      await again.idle();
      expect(again.lastStatus()).toBe("synced");
      expect(held.get(id)).toMatchObject({ revision: 3, title: "typed in the main window" });
      expect(held.get(id)?.completedAt).not.toBeNull();
    },
  );
});

describe("the service's row over what another window stored", () => {
  // What another window left stored of the row t000007 (its revision over the confirmed one, titled
  // "other", with its mark, or a mark left over on a synced row); the service's row merged here (its
  // revision, its title where it differs from "the service's", and the revision a set-aside record names
  // of the row, where one does); what is stored after: whose row, its revision, the confirmed revision,
  // whether it is marked, and the titles of the changes kept beside it.
  type Stored = [string, number, number, boolean, string[]];
  type Served = { revision: number; title?: string; aside?: number };
  it.each<[string, { revision: number; confirmed: number }, Served, Stored]>([
    [
      "a mark left over on a synced row",
      { revision: 2, confirmed: 2 },
      { revision: 3 },
      ["the service's", 3, 3, false, []],
    ],
    [
      "an unsent change, the service at the revision before it",
      { revision: 3, confirmed: 1 },
      { revision: 2 },
      ["other", 3, 2, true, []],
    ],
    // The service refused the change (another window's run set it aside): it would never reach the
    // service, whose row of a later revision than the change was made on replaces it.
    [
      "an unsent change set aside, the service at the revision before it",
      { revision: 3, confirmed: 1 },
      { revision: 2, aside: 3 },
      ["the service's", 2, 2, false, ["other"]],
    ],
    [
      "an unsent change set aside, the service at the revision it was made on",
      { revision: 3, confirmed: 1 },
      { revision: 1, aside: 3 },
      ["other", 3, 1, true, []],
    ],
    [
      "an unsent change, the service at the revision before it, a record of an earlier change set aside",
      { revision: 3, confirmed: 1 },
      { revision: 2, aside: 2 },
      ["other", 3, 2, true, []],
    ],
    // Another device's change can carry the revision of this one's: only the same content is the
    // service's answer to it.
    [
      "an unsent change, the service's row of its revision another device's",
      { revision: 3, confirmed: 1 },
      { revision: 3 },
      ["the service's", 3, 3, false, ["other"]],
    ],
    [
      "an unsent change the service holds now",
      { revision: 3, confirmed: 1 },
      { revision: 3, title: "other" },
      ["other", 3, 3, false, []],
    ],
    [
      "an unsent change, the service past it",
      { revision: 3, confirmed: 1 },
      { revision: 5 },
      ["the service's", 5, 5, false, ["other"]],
    ],
  ])("%s", async (_name, other, served, expected) => {
    const factory = new IDBFactory();
    const id = "t000007";
    const store = new LocalThingsStore({ factory });
    await store.load();
    const db = await store.database();
    const write = db.transaction(["localThings", "localThingsSyncBase", "localThingsSyncMeta"], "readwrite");
    write.objectStore("localThings").put(thing(7, { revision: other.revision, title: "other" }));
    write.objectStore("localThingsSyncBase").put({ id, confirmedRevision: other.confirmed });
    write.objectStore("localThingsSyncMeta").put({ id: ["unsent", id] });
    await transactionDone(write);

    store.mergeRemote(
      [
        thing(7, {
          revision: served.revision,
          title: served.title ?? "the service's",
          updatedAt: "2026-05-02T00:00:00.000Z",
        }),
      ],
      { setAside: () => served.aside },
    );
    await store.flush();
    const read = db.transaction(
      ["localThings", "localThingsSyncBase", "localThingsSyncMeta", "noteConflictCopies"],
      "readonly",
    );
    const [row, base, mark, copies] = await Promise.all([
      requestResult(read.objectStore("localThings").get(id)) as Promise<LocalThing>,
      requestResult(read.objectStore("localThingsSyncBase").get(id)) as Promise<{ confirmedRevision: number }>,
      requestResult(read.objectStore("localThingsSyncMeta").count(["unsent", id])),
      requestResult(read.objectStore("noteConflictCopies").getAll()) as Promise<{ thing: LocalThing }[]>,
    ]);
    expect([
      row.title,
      row.revision,
      base.confirmedRevision,
      mark === 1,
      copies.map((copy) => copy.thing.title),
    ]).toEqual(expected);
  });
});

describe("reading rows that no view reads", () => {
  const rows = Array.from({ length: 2 * SCAN_PIECE + 3 }, (_, i) => thing(i + 1));

  async function opened(): Promise<LocalThingsStore> {
    const factory = new IDBFactory();
    await storeRows(factory, rows);
    const store = new LocalThingsStore({ factory });
    await store.load();
    expect(store.things()).toEqual([]);
    return store;
  }

  it("reads one row into memory, where it can be changed", async () => {
    const store = await opened();
    const read = await store.readThing("t000777");
    expect(read).toEqual(rows[776]);
    expect(store.get("t000777")).toEqual(read);
    expect(store.isSynced("t000777")).toBe(true);
    store.update("t000777", { title: "changed" });
    expect(store.unsentThings().map((row) => row.title)).toEqual(["changed"]);
    expect(await store.readThing("t000777")).toMatchObject({ title: "changed" });
  });

  it.each<[string, (store: LocalThingsStore) => void, LocalThing | undefined]>([
    [
      "the service's version waiting to be written",
      (store) => store.mergeRemote([thing(12, { revision: 5 })]),
      thing(12, { revision: 5 }),
    ],
    ["a delete waiting to be written", (store) => store.forget("t000012"), undefined],
    ["the stored row when nothing waits", () => {}, rows[11]],
  ])("finds %s", async (_name, change, expected) => {
    const store = await opened();
    change(store);
    expect(await store.readThing("t000012")).toEqual(expected);
    expect(await store.readThing("t999999")).toBeUndefined();
  });

  it("answers nothing read before a drop of the memory", async () => {
    const store = await opened();
    const reading = store.readThing("t000005");
    store.dropMemory();
    expect(await reading).toBeUndefined();
    expect(store.things()).toEqual([]);
  });

  it("reads every row by position in pieces, with the changes memory holds, and keeps none of them", async () => {
    const store = await opened();
    await store.readThing("t000002");
    store.update("t000002", { title: "changed", position: 10_000 });
    await store.readThing("t000003");
    store.remove("t000003");
    store.mergeRemote([thing(4, { title: "the service's" })]);
    const created = store.create(OWNER, { title: "new" });
    const all = await store.readAll((row) => `${row.id} ${row.title}`);
    expect(all).toHaveLength(rows.length);
    expect(all.slice(0, 3)).toEqual(["t000001 thing 1", "t000004 the service's", "t000005 thing 5"]);
    expect(all.slice(-2)).toEqual(["t000002 changed", `${created.id} new`]);
    expect(store.things().map((row) => row.id)).toEqual(["t000002", created.id]);
  });
});

describe("the paged first sync", () => {
  const account = Array.from({ length: 2_500 }, (_, i) => thing(i + 1));
  const PAGE = 1_000;
  // The page's data belongs to the account synced.
  beforeEach(() => localStorage.setItem(OWNER_KEY, OWNER));

  // The service: pages of PAGE rows after the cursor; `fail` names a page that fails once.
  function service(fail: number | null = null) {
    const asked: (string | null)[] = [];
    let failed = false;
    const call = async <T>(path: string, input: unknown): Promise<T> => {
      if (path === "lists.list") return { lists: [] } as T;
      if (path !== "things.list") throw new Error(`unexpected ${path}`);
      const since = (input as { since: string | null }).since;
      asked.push(since);
      const from = since === null ? 0 : Number(since);
      if (fail !== null && from / PAGE === fail && !failed) {
        failed = true;
        throw new Error("the network went away");
      }
      const page = account.slice(from, from + PAGE);
      const more = from + PAGE < account.length;
      return { things: page, deleted: [], cursor: String(from + page.length), more } as T;
    };
    return { call, asked };
  }

  it("stores each page in its own transaction and shows it before the next page is asked for", async () => {
    const factory = new IDBFactory();
    const store = new LocalThingsStore({ factory });
    await store.loadQuery(TODAY_QUERY);
    const { call, asked } = service();
    const seen: number[] = [];
    const runner = createSyncRunner({
      store,
      ownerId: OWNER,
      call: async <T>(path: string, input: unknown) => {
        if (path === "things.list") seen.push(store.things().length, await count(factory, "localThings"));
        return call<T>(path, input);
      },
    });
    runner.rearm("bootstrap");
    await runner.idle();
    expect(runner.lastStatus()).toBe("synced");
    expect(asked).toEqual([null, "1000", "2000"]);
    // Before each request: today's rows of the pages so far in memory, and the pages stored.
    expect(seen).toEqual([0, 0, 100, 1000, 200, 2000]);
    expect(store.things()).toHaveLength(250);
    expect(await count(factory, "localThings")).toBe(2_500);
    expect(localStorage.getItem(SYNC_CURSOR_KEY)).toBe("2500");
  });

  it("takes only the owner's rows from the service's pages", async () => {
    const factory = new IDBFactory();
    const store = new LocalThingsStore({ factory });
    await store.loadQuery(TODAY_QUERY);
    const runner = await syncOnePage(store, [thing(10), thing(20, { ownerId: "user-2" }), thing(30)], "3");
    expect(runner.lastStatus()).toBe("synced");
    expect(store.things().map((row) => row.id)).toEqual(["t000010", "t000030"]);
    expect(await count(factory, "localThings")).toBe(2);
  });

  it("goes on from the last stored page after a failure", async () => {
    const factory = new IDBFactory();
    const store = new LocalThingsStore({ factory });
    const { call, asked } = service(2);
    const runner = createSyncRunner({ store, ownerId: OWNER, call });
    runner.rearm("bootstrap");
    await runner.idle();
    expect(runner.lastStatus()).toBe("failed");
    expect(localStorage.getItem(SYNC_CURSOR_KEY)).toBe("2000");
    expect(await count(factory, "localThings")).toBe(2_000);

    runner.rearm("push");
    await runner.idle();
    expect(runner.lastStatus()).toBe("synced");
    expect(asked).toEqual([null, "1000", "2000", "2000"]);
    expect(await count(factory, "localThings")).toBe(2_500);
  });

  // Another account takes the page up (an account switch replaces the owner key) at a point of a run.
  it.each<[string, "the second page's answer" | "the first page's write", string | null]>([
    ["an answer that arrives after the change is not taken", "the second page's answer", "1000"],
    ["a page stored while it changes moves no cursor", "the first page's write", null],
  ])("%s", async (_name, during, cursor) => {
    const factory = new IDBFactory();
    const store = new LocalThingsStore({ factory });
    const { call, asked } = service();
    const switchAway = () => localStorage.setItem(OWNER_KEY, "user-2");
    if (during === "the first page's write") {
      const flush = store.flush.bind(store);
      vi.spyOn(store, "flush").mockImplementationOnce(() => flush().then(switchAway));
    }
    const runner = createSyncRunner({
      store,
      ownerId: OWNER,
      call: async <T>(path: string, input: unknown) => {
        const answer = await call<T>(path, input);
        if (during === "the second page's answer" && asked.length === 2) switchAway();
        return answer;
      },
    });
    runner.rearm("bootstrap");
    await runner.idle();
    expect(runner.lastStatus()).toBe("superseded");
    expect(asked).toHaveLength(during === "the first page's write" ? 1 : 2);
    // The first page was stored before the change either way.
    expect(await count(factory, "localThings")).toBe(1_000);
    expect(localStorage.getItem(SYNC_CURSOR_KEY)).toBe(cursor);
  });
});

describe("rows of another shape", () => {
  // A row as an earlier build or an unchecked source may have left it: `fields` replace the row's.
  function misshapen(n: number, fields: Record<string, unknown>): LocalThing {
    const row: Record<string, unknown> = { ...thing(n, { doAt: TODAY }), ...fields };
    for (const [key, value] of Object.entries(fields)) if (value === undefined) delete row[key];
    return row as unknown as LocalThing;
  }
  const SHAPES: [string, Record<string, unknown>][] = [
    ["without a do time", { doAt: undefined }],
    ["with a do time that is a number", { doAt: 20260501 }],
    ["with attachments that are not a list", { attachments: "none" }],
    ["with a position that is text", { position: "last" }],
  ];
  beforeEach(() => localStorage.setItem(OWNER_KEY, OWNER));

  it.each(SHAPES)(
    "a service page holding one %s is stored without it, and the cursor moves on",
    async (_name, fields) => {
      const factory = new IDBFactory();
      const store = new LocalThingsStore({ factory });
      // Today is open: its query matches every row the sync merges.
      await store.loadQuery(TODAY_QUERY);
      const page = Array.from({ length: 30 }, (_, i) =>
        i === 5 ? misshapen(i + 1, fields) : thing(i + 1, { doAt: TODAY }),
      );
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      const runner = await syncOnePage(store, page, "30");
      expect(runner.lastStatus()).toBe("synced");
      expect(localStorage.getItem(SYNC_CURSOR_KEY)).toBe("30");
      expect(await count(factory, "localThings")).toBe(29);
      expect(store.things()).toHaveLength(29);
      const named = warn.mock.calls.filter((call) => String(call[0]).includes('"t000006"'));
      expect(named).toHaveLength(1);
      expect(String(named[0][0])).toMatch(/field "(doAt|attachments|position)"/);
    },
  );

  it.each(SHAPES)(
    "one stored %s is never read into memory, by a view, by id or by the passes",
    async (_name, fields) => {
      const factory = new IDBFactory();
      const rows = [thing(1, { doAt: TODAY }), misshapen(2, fields), thing(3, { doAt: TODAY })];
      await storeRows(factory, rows, ["t000002"]);
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      const store = new LocalThingsStore({ factory });
      await store.loadQuery(TODAY_QUERY);
      await store.loadQuery({ key: "all", match: () => true });
      await store.load();
      expect(await store.readThing("t000002")).toBeUndefined();
      expect(await store.readAll((row) => row.id)).toEqual(["t000001", "t000003"]);
      expect(store.things().map((row) => row.id)).toEqual(["t000001", "t000003"]);
      expect(store.unsentThings()).toEqual([]);
      // A new thing goes after every well-formed row.
      expect(store.create(OWNER, { title: "new" }).position).toBe(4);
      // Named once, however often it was met.
      expect(warn.mock.calls.filter((call) => String(call[0]).includes('"t000002"'))).toHaveLength(1);
    },
  );
});

describe("the service's rows over changes not sent yet", () => {
  const served = thing(7, { title: "the service's", revision: 1 });
  beforeEach(() => localStorage.setItem(OWNER_KEY, OWNER));

  // Where the unsent change was made; the store holding it, read back as a page holds it.
  it.each<[string, (factory: IDBFactory) => Promise<LocalThingsStore>]>([
    [
      "made on this page",
      async (factory) => {
        await storeRows(factory, [served]);
        const store = new LocalThingsStore({ factory });
        await store.load();
        await store.readThing(served.id);
        store.update(served.id, { title: "typed offline" });
        return store;
      },
    ],
    [
      "left by an earlier page and found by the pass",
      async (factory) => {
        await storeRows(factory, [{ ...served, title: "typed offline" }], [served.id]);
        const store = new LocalThingsStore({ factory });
        await store.loadQuery(TODAY_QUERY);
        await store.load();
        return store;
      },
    ],
  ])("a change %s is kept, and sent", async (_name, made) => {
    const factory = new IDBFactory();
    const store = await made(factory);
    store.mergeRemote([served]);
    await store.flush();
    expect((await readStoredThing(store, served.id))?.title).toBe("typed offline");
    expect(store.unsentThings().map((row) => row.title)).toEqual(["typed offline"]);
  });

  it("a change made after the service's row replaced a refused one, before that is written, goes on the service's row", async () => {
    const factory = new IDBFactory();
    await storeRows(factory, [served]);
    const store = new LocalThingsStore({ factory });
    await store.load();
    await store.readThing(served.id);
    // Two changes (revision 3), set aside; the service's row of another device's revision 2 replaces them.
    store.update(served.id, { title: "refused" });
    store.complete(served.id, true);
    await store.flush();
    store.mergeRemote([{ ...served, title: "theirs", revision: 2 }], { setAside: () => 3 });
    store.update(served.id, { note: "typed before the write" });
    await store.flush();
    const stored = await readStoredThing(store, served.id);
    expect(stored).toMatchObject({ title: "theirs", note: "typed before the write", revision: 3, completedAt: null });
    expect(store.get(served.id)).toEqual(stored);
    expect(store.unsentThings().map((row) => row.note)).toEqual(["typed before the write"]);
    const db = await store.database();
    const copies = (await requestResult(
      db.transaction("noteConflictCopies").objectStore("noteConflictCopies").getAll(),
    )) as { thing: LocalThing }[];
    expect(copies.map((copy) => copy.thing.title)).toEqual(["refused"]);
  });

  it("a change made while a run lists the service's pages is kept, and sent by the next run", async () => {
    const factory = new IDBFactory();
    await storeRows(factory, [served]);
    const store = new LocalThingsStore({ factory });
    await store.load();
    await store.readThing(served.id);
    const sent: string[] = [];
    const runner = createSyncRunner({
      store,
      ownerId: OWNER,
      call: async <T>(path: string, input: unknown) => {
        if (path === "things.upsert") {
          const things = (input as { things: LocalThing[] }).things;
          sent.push(...things.map((row) => row.title));
          return { things: things.map((row) => ({ id: row.id, revision: row.revision })) } as T;
        }
        if (path !== "things.list") return { lists: [] } as T;
        // The user types while the page of the service's changes is on its way.
        if (sent.length === 0) store.update(served.id, { title: "typed meanwhile" });
        return { things: [served], deleted: [], cursor: "1", more: false } as T;
      },
    });
    runner.rearm("bootstrap");
    await runner.idle();
    expect(store.get(served.id)?.title).toBe("typed meanwhile");
    runner.rearm("local-change");
    await runner.idle();
    expect(sent).toEqual(["typed meanwhile"]);
  });
});
