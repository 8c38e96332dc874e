// @vitest-environment node
// Flushes of the local things' write queue over a real (fake-indexeddb) local database: a flush
// answers only once everything queued before it is stored, and fails when that failed.
import { IDBFactory } from "fake-indexeddb";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryStorage } from "../../../test/memory-storage";
import { readStoredThings } from "../../../test/stored-things";
import { LocalThingsStore } from "./local-things";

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
