// @vitest-environment node
// Writes the service refuses for good, over a real (fake-indexeddb) local database: the rest of the
// rows reach the service in the same run, and the refused ones stay set aside across a start until
// they change.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { localThing } from "../../../test/local-thing";
import { MemoryStorage } from "../../../test/memory-storage";
import { storeRows } from "../../../test/stored-things";
import { ProcedureError } from "../../host/api/procedures";
import { LocalThingsStore, type LocalThing } from "../../host/store/local-things";
import { OWNER_KEY } from "../../host/store/storage-keys";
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

/** A start of the page: a store over the database, its pass for unsent rows, and one sync run. */
async function start(factory: IDBFactory, call: ReturnType<typeof service>["call"]) {
  const store = new LocalThingsStore({ factory });
  await store.load();
  const runner = createSyncRunner({ store, ownerId: OWNER, call });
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
