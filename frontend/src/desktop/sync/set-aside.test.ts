// @vitest-environment node
// Writes the service refuses for good, over a real (fake-indexeddb) local database: the rest of the
// rows reach the service in the same run, and the refused ones stay set aside across a start until
// they change or their wait (by the wall clock) has passed.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { localThing } from "../../../test/local-thing";
import { MemoryStorage } from "../../../test/memory-storage";
import { storeRows } from "../../../test/stored-things";
import { ProcedureError } from "../../host/api/procedures";
import { LocalThingsStore, type LocalThing } from "../../host/store/local-things";
import { OWNER_KEY } from "../../host/store/storage-keys";
import { requestResult } from "../../host/store/schema";
import { FIRST_WAIT_MS, LONGEST_WAIT_MS, readSetAsideWrites } from "./set-aside-writes";
import { createSyncRunner } from "./sync-runner";

const OWNER = "user-1";

beforeEach(() => {
  vi.stubGlobal("localStorage", new MemoryStorage());
  localStorage.setItem(OWNER_KEY, OWNER);
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

/**
 * A service that refuses (422) every call holding a write `refuses` names, and takes the rest; what
 * it holds, and every id each procedure was sent.
 */
function service(refuses: (write: LocalThing | string) => boolean) {
  const held = new Map<string, LocalThing>();
  const deleted = new Set<string>();
  const sent = { "things.upsert": [] as string[], "things.delete": [] as string[] };
  const call = async <T>(path: string, input: unknown): Promise<T> => {
    if (path === "lists.list") return { lists: [] } as T;
    if (path === "things.list") return { things: [], deleted: [], cursor: "c1", more: false } as T;
    if (path === "things.upsert") {
      const { things } = input as { things: LocalThing[] };
      sent[path].push(...things.map((row) => row.id));
      if (things.some(refuses)) throw new ProcedureError("bad row", "UNPROCESSABLE_CONTENT", 422);
      for (const row of things) held.set(row.id, row);
      return { things: things.map((row) => ({ id: row.id, revision: row.revision })) } as T;
    }
    if (path === "things.delete") {
      const { ids } = input as { ids: string[] };
      sent[path].push(...ids);
      if (ids.some(refuses)) throw new ProcedureError("not yours", "UNPROCESSABLE_CONTENT", 422);
      for (const id of ids) deleted.add(id);
      return { deleted: ids.length } as T;
    }
    throw new Error(`unexpected ${path}`);
  };
  return { call, held, deleted, sent };
}

/** The wall clock the runners read: a test moves it on. */
let clock = Date.UTC(2026, 4, 1, 8);

/** A start of the page: a store over the database, its pass for unsent rows, and one sync run. */
async function start(factory: IDBFactory, call: ReturnType<typeof service>["call"]) {
  const store = new LocalThingsStore({ factory });
  await store.load();
  const runner = createSyncRunner({ store, ownerId: OWNER, call, now: () => clock });
  const run = async () => {
    runner.rearm("bootstrap");
    await runner.idle();
    return runner.lastStatus();
  };
  return { store, runner, run };
}

const ids = (count: number) => Array.from({ length: count }, (_, i) => `t${String(i).padStart(4, "0")}`);

describe("a row the service refuses for good", () => {
  it("holds back only itself (1,499 of 1,500 reach the service); after a start it is sent only once changed", async () => {
    const factory = new IDBFactory();
    const rows = ids(1_500).map((id, i) =>
      localThing(id, { ownerId: OWNER, position: i, title: i === 777 ? "refused" : id }),
    );
    await storeRows(factory, rows, ids(1_500));
    const bad = rows[777].id;
    const { call, held, sent } = service((write) => typeof write !== "string" && write.title === "refused");

    const first = await start(factory, call);
    expect(await first.run()).toBe("set-aside");
    expect(held.size).toBe(1_499);
    expect(held.has(bad)).toBe(false);
    // Nothing is owed that a run would send: a change of the store starts no run for the refused row.
    expect(first.store.unsentThings().map((row) => row.id)).toEqual([bad]);
    expect(first.runner.owes()).toBe(false);

    // A start over the same database: the refused row is not sent again, and the run is not "synced".
    const sends = () => sent["things.upsert"].filter((id) => id === bad).length;
    const before = sends();
    const second = await start(factory, call);
    expect(second.store.unsentThings().map((row) => row.id)).toEqual([bad]);
    expect(await second.run()).toBe("set-aside");
    expect(await second.run()).toBe("set-aside");
    expect(sends()).toBe(before);

    // Changed, it is a new version: sent again, taken, and the run is "synced".
    second.store.update(bad, { title: "mended" });
    expect(second.runner.owes()).toBe(true);
    expect(await second.run()).toBe("synced");
    expect(sends()).toBe(before + 1);
    expect(held.get(bad)?.title).toBe("mended");
    const third = await start(factory, call);
    expect(third.store.unsentThings()).toEqual([]);
    expect(await third.run()).toBe("synced");
  });

  it("a refused delete holds back only itself; after a start it is sent only once asked for anew", async () => {
    const factory = new IDBFactory();
    const pending = ids(10);
    const bad = pending[4];
    localStorage.setItem(
      "korvane-local-kvthings:pending-deletes:v1",
      JSON.stringify(Object.fromEntries(pending.map((id) => [id, 1_000]))),
    );
    const { call, deleted, sent } = service((write) => write === bad);
    const first = await start(factory, call);
    expect(await first.run()).toBe("set-aside");
    expect([...deleted].sort()).toEqual(pending.filter((id) => id !== bad));

    const sends = () => sent["things.delete"].filter((id) => id === bad).length;
    const before = sends();
    const second = await start(factory, call);
    expect(second.store.pendingDeletes()).toEqual([bad]);
    expect(await second.run()).toBe("set-aside");
    expect(sends()).toBe(before);

    // The delete leaves the pending deletes (the service's own page named the thing deleted), and is
    // asked for again later (a switch back to the account restores it): it is sent again.
    second.store.forget(bad);
    expect(await second.run()).toBe("synced");
    second.store.restoreIntents({ deletes: { [bad]: 2_000 }, purges: {}, positions: {} });
    expect(await second.run()).toBe("set-aside");
    expect(sends()).toBe(before + 1);
  });

  it.each([
    ["a procedure this service does not have", 404],
    ["a method this service does not take", 405],
    ["a service that is not well", 503],
  ])(
    "a refusal of the call itself (%s) sets nothing aside: the run fails, and later every row goes",
    async (_, status) => {
      const factory = new IDBFactory();
      const rows = ids(1_200).map((id, i) => localThing(id, { ownerId: OWNER, position: i, title: id }));
      await storeRows(factory, rows, ids(1_200));
      const working = service(() => false);
      let refusing = true;
      const calls: string[] = [];
      const call = async <T>(path: string, input: unknown): Promise<T> => {
        calls.push(path);
        if (refusing && path === "things.upsert") throw new ProcedureError("refused", "REFUSED", status);
        return working.call<T>(path, input);
      };
      const first = await start(factory, call);
      expect(await first.run()).toBe("failed");
      expect(calls.filter((path) => path === "things.upsert")).toHaveLength(1);

      refusing = false;
      const second = await start(factory, call);
      expect(second.runner.owes()).toBe(true);
      expect(await second.run()).toBe("synced");
      expect(working.held.size).toBe(1_200);
    },
  );
});

describe("writes set aside while the service refused them", () => {
  it.each([
    ["5,000 rows", 5_000],
    // More than any limit on the entries kept would hold: past it, rows would be resent at every start.
    ["11,000 rows", 11_000],
  ])(
    "%s all refused: a start within the wait sends none, and a day later, the service mended, all reach it",
    async (_name, count) => {
      const factory = new IDBFactory();
      const rows = ids(count).map((id, i) => localThing(id, { ownerId: OWNER, position: i, title: id }));
      await storeRows(factory, rows, ids(count));
      let faulty = true;
      const { call, held, sent } = service(() => faulty);
      const first = await start(factory, call);
      expect(await first.run()).toBe("set-aside");
      expect(held.size).toBe(0);
      first.runner.stop();

      // The fault is mended; a start within the wait sends none of them again, and neither does a run.
      faulty = false;
      const before = sent["things.upsert"].length;
      clock += FIRST_WAIT_MS - 1;
      const second = await start(factory, call);
      expect(second.store.unsentThings()).toHaveLength(count);
      expect(await second.run()).toBe("set-aside");
      expect(sent["things.upsert"].length).toBe(before);
      expect(second.runner.owes()).toBe(false);
      second.runner.stop();

      // A day later every row goes, once, and nothing is set aside any more.
      clock += LONGEST_WAIT_MS;
      const third = await start(factory, call);
      expect(await third.run()).toBe("synced");
      expect(held.size).toBe(count);
      expect(sent["things.upsert"].length - before).toBe(count);
      expect((await readSetAsideWrites(third.store, OWNER, clock)).size).toBe(0);
      third.runner.stop();
    },
  );

  it("a write refused again and again is sent after an hour, then after twice each wait, at most once a day", async () => {
    const factory = new IDBFactory();
    await storeRows(factory, [localThing("t1", { ownerId: OWNER })], ["t1"]);
    const deletes = { t9: 1_000 };
    localStorage.setItem("korvane-local-kvthings:pending-deletes:v1", JSON.stringify(deletes));
    const { call, sent } = service(() => true);
    const begun = clock;
    const { runner, run } = await start(factory, call);
    // A run every half hour for four days, and a start (a new store and runner) every tenth.
    const sentAt: Record<"things.upsert" | "things.delete", number[]> = { "things.upsert": [], "things.delete": [] };
    let current = { runner, run };
    for (let at = 0; at <= 96 * 60; at += 30) {
      clock = begun + at * 60_000;
      if (at % 300 === 0 && at > 0) {
        current.runner.stop();
        current = await start(factory, call);
      }
      const counts = [sent["things.upsert"].length, sent["things.delete"].length];
      expect(await current.run()).toBe("set-aside");
      if (sent["things.upsert"].length > counts[0]) sentAt["things.upsert"].push(at / 60);
      if (sent["things.delete"].length > counts[1]) sentAt["things.delete"].push(at / 60);
    }
    current.runner.stop();
    // Hours from the first refusal: waits of 1, 2, 4, 8, 16, 24, 24 and 24 hours.
    const hours = [0, 1, 3, 7, 15, 31, 55, 79];
    expect(sentAt).toEqual({ "things.upsert": hours, "things.delete": hours });
  });

  // The wall clock put back (by hand, or by a time server) to before a write was refused: its wait
  // would be counted from a moment still to come, so the write is due at once rather than held longer.
  it.each<[string, number, boolean]>([
    ["a minute on, within the wait", 60_000, false],
    ["put back an hour", -FIRST_WAIT_MS, true],
    ["put back a year", -365 * LONGEST_WAIT_MS, true],
  ])("a clock %s: a set-aside write is sent again only when due", async (_name, move, due) => {
    const factory = new IDBFactory();
    await storeRows(factory, [localThing("t1", { ownerId: OWNER })], ["t1"]);
    const { call, sent } = service(() => true);
    const { runner, run } = await start(factory, call);
    expect(await run()).toBe("set-aside");
    const before = sent["things.upsert"].length;
    clock += move;
    expect(await run()).toBe("set-aside");
    expect(sent["things.upsert"].length - before).toBe(due ? 1 : 0);
    clock -= move;
    runner.stop();
  });

  it("a runner left running sends a write set aside once it is due, with nothing else starting a run", async () => {
    const factory = new IDBFactory();
    await storeRows(factory, [localThing("t1", { ownerId: OWNER })], ["t1"]);
    let faulty = true;
    const { call, held } = service(() => faulty);
    const timers = vi.spyOn(globalThis, "setTimeout");
    const { runner, run } = await start(factory, call);
    expect(await run()).toBe("set-aside");
    // The runner waits for the moment the write is due (and a second past it, by the wall clock).
    const armed = timers.mock.calls.filter(([, delay]) => (delay ?? 0) > 1_000);
    expect(armed.map(([, delay]) => delay)).toEqual([FIRST_WAIT_MS + 1_000]);
    faulty = false;
    clock += FIRST_WAIT_MS + 1_000;
    timers.mockRestore();
    (armed[0][0] as () => void)();
    await runner.idle();
    expect(runner.reasons).toEqual(["bootstrap", "set-aside-due"]);
    expect(runner.lastStatus()).toBe("synced");
    expect([...held.keys()]).toEqual(["t1"]);
    runner.stop();
  });

  it("the entries an earlier build kept in the owner's record wait as if refused at the first start", async () => {
    const factory = new IDBFactory();
    const rows = ids(3).map((id) => localThing(id, { ownerId: OWNER }));
    await storeRows(factory, rows, ids(3));
    const probe = new LocalThingsStore({ factory });
    const db = await probe.database();
    const write = db.transaction("localSyncAccountMeta", "readwrite");
    // The rows were stored one revision past their base: t0000 at 2 is the version set aside.
    write.objectStore("localSyncAccountMeta").put({
      ownerId: OWNER,
      protocolVersion: 2,
      setAside: { things: ["t0000@2", "t0001@1"], deletes: [] },
    });
    await new Promise((resolve) => (write.oncomplete = resolve));
    const { call, sent } = service(() => false);
    const first = await start(factory, call);
    // t0001 changed since (its version set aside is another): it goes; t0000 waits.
    expect(await first.run()).toBe("set-aside");
    expect(sent["things.upsert"]).toEqual(["t0001", "t0002"]);
    const record = await requestResult(
      db.transaction("localSyncAccountMeta").objectStore("localSyncAccountMeta").get(OWNER),
    );
    expect(record).toEqual({ ownerId: OWNER, protocolVersion: 2 });
    first.runner.stop();
    clock += FIRST_WAIT_MS;
    const second = await start(factory, call);
    expect(await second.run()).toBe("synced");
    expect(sent["things.upsert"]).toEqual(["t0001", "t0002", "t0000"]);
    second.runner.stop();
  });

  it("the earlier build's entries outlive a write of their records that fails midway", async () => {
    const factory = new IDBFactory();
    const probe = new LocalThingsStore({ factory });
    const db = await probe.database();
    const write = db.transaction("localSyncAccountMeta", "readwrite");
    // More entries than one transaction writes: their records go in two.
    write.objectStore("localSyncAccountMeta").put({
      ownerId: OWNER,
      setAside: { things: ids(1_500).map((id) => `${id}@2`), deletes: [] },
    });
    await new Promise((resolve) => (write.oncomplete = resolve));
    const read = await readSetAsideWrites(probe, OWNER, clock);
    expect(read.size).toBe(1_500);
    // The second transaction fails at its first record.
    // The original, called below with the store it is asked of as `this`.
    // eslint-disable-next-line @typescript-eslint/unbound-method
    const put = IDBObjectStore.prototype.put;
    let records = 0;
    const failing = vi.spyOn(IDBObjectStore.prototype, "put").mockImplementation(function (
      this: IDBObjectStore,
      ...args
    ) {
      const record = Array.isArray((args[0] as { ownerId?: unknown }).ownerId);
      if (this.name === "localSyncAccountMeta" && record && ++records === 1_001) throw new Error("disk full");
      return put.apply(this, args);
    });
    await expect(read.store(probe)).rejects.toThrow("disk full");
    failing.mockRestore();
    // Read again, every entry is there: a thousand as records, the rest from the earlier build's field.
    const again = await readSetAsideWrites(probe, OWNER, clock);
    expect(again.size).toBe(1_500);
    await again.store(probe);
    const third = await readSetAsideWrites(probe, OWNER, clock);
    expect(third.size).toBe(1_500);
    expect(
      await requestResult(db.transaction("localSyncAccountMeta").objectStore("localSyncAccountMeta").get(OWNER)),
    ).toEqual({ ownerId: OWNER });
  });
});
