// @vitest-environment node
// Flushes of the local things' write queue over a real (fake-indexeddb) local database: a flush
// answers only once everything queued before it is stored, and fails when that failed.
import { IDBFactory } from "fake-indexeddb";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { watchTransactions } from "../../../test/failing-writes";
import { MemoryStorage } from "../../../test/memory-storage";
import { readStoredThings } from "../../../test/stored-things";
import { type LocalThing, LocalThingsStore } from "./local-things";
import { requestResult } from "./schema";

let store: LocalThingsStore;
beforeEach(() => {
  vi.stubGlobal("localStorage", new MemoryStorage());
  store = new LocalThingsStore({ factory: new IDBFactory() });
  return () => vi.unstubAllGlobals();
});

async function storedIds(): Promise<string[]> {
  return (await readStoredThings(store)).map((row) => row.id);
}

describe("flush", () => {
  it("a second flush answers only after the first one's transaction has stored the writes", async () => {
    const thing = store.create("user-1", { title: "typed" });
    const order: string[] = [];
    const first = store.flush().then(() => order.push("first"));
    const second = store.flush().then(() => order.push("second"));
    await Promise.all([first, second]);
    expect(order).toEqual(["first", "second"]);
    expect(await storedIds()).toEqual([thing.id]);
  });

  it("a second flush fails when the writes queued before it could not be stored", async () => {
    store.create("user-1", { title: "typed" });
    vi.spyOn(store, "database").mockRejectedValue(new Error("disk full"));
    const first = store.flush();
    const second = store.flush();
    await expect(first).rejects.toThrow("LOCAL_PERSIST_FAILED");
    await expect(second).rejects.toThrow("LOCAL_PERSIST_FAILED");
    expect(store.hasPendingWrites()).toBe(true);
  });

  it("a flush after a failed one writes what the failed one put back", async () => {
    const thing = store.create("user-1", { title: "typed" });
    const database = store.database.bind(store);
    vi.spyOn(store, "database").mockRejectedValueOnce(new Error("busy")).mockImplementation(database);
    const first = store.flush();
    const second = store.flush();
    await expect(first).rejects.toThrow("LOCAL_PERSIST_FAILED");
    await expect(second).resolves.toBeUndefined();
    expect(await storedIds()).toEqual([thing.id]);
  });
});

describe("flushThing", () => {
  // A change lands as the first transaction opens, so the queue goes in two; the one numbered
  // `failing` aborts. The flush fails either way: what it answers is whether the row is stored.
  it.each<[string, number, boolean]>([
    ["the row's own transaction fails: not stored", 1, false],
    ["a later transaction fails: the row is stored", 2, true],
  ])("%s", async (_name, failing, stored) => {
    let made = 0;
    const watching = await watchTransactions(store, (transaction, _names, mode) => {
      if (mode !== "readwrite") return;
      made += 1;
      if (made === 1) store.create("user-1", { title: "meanwhile" });
      if (made === failing) transaction.abort();
    });
    const thing = store.create("user-1", { title: "watched" });
    await expect(store.flushThing(thing.id)).resolves.toBe(stored);
    watching.restore();
    expect((await storedIds()).includes(thing.id)).toBe(stored);
    // What failed waits in the queue for the next flush.
    expect(store.hasPendingWrites()).toBe(true);
    await store.flush();
    expect(await storedIds()).toHaveLength(2);
  });
});

describe("a write that throws as the transaction takes it", () => {
  // A row the database can take, then one whose put throws at once: the ids the store makes them with,
  // and the second one's fields.
  it.each<[string, string, Partial<LocalThing>]>([
    ["a value that cannot be cloned (DataCloneError)", "bad", { note: (() => "") as unknown as string }],
    ["an id that is no key (DataError)", {} as unknown as string, {}],
  ])(
    "%s: neither row nor mark is stored, flushThing says so, and the row goes with its mark later",
    async (_name, badId, badFields) => {
      const ids = ["good", badId];
      store = new LocalThingsStore({ factory: new IDBFactory(), newId: () => ids.shift()! });
      await store.load();
      const good = store.create("user-1", { title: "typed" });
      const bad = store.create("user-1", { title: "cannot be stored", ...badFields });
      await expect(store.flushThing(good.id)).resolves.toBe(false);
      expect(await storedIds()).toEqual([]);
      const db = await store.database();
      const marks = () =>
        requestResult(db.transaction("localThingsSyncMeta").objectStore("localThingsSyncMeta").getAllKeys());
      expect(await marks()).toEqual([["unsent-rows"]]);

      // Taken back, the bad write goes no more: the row is stored with its mark.
      store.takeBack(bad.id);
      await expect(store.flushThing(good.id)).resolves.toBe(true);
      expect(await storedIds()).toEqual([good.id]);
      expect(await marks()).toEqual([["unsent", good.id, 1], ["unsent-rows"]]);
    },
  );
});
