// The main window's app-intent runner over a real (fake-indexeddb) local store whose rows are only in
// the database, as after a start: memory holds what the views read, and no view has read these.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { failLocalThingWrites } from "../../../test/failing-writes";
import { localThing } from "../../../test/local-thing";
import { readStoredThing, storeRows } from "../../../test/stored-things";
import { type LocalThing, LocalThingsStore, setLocalThingsStoreForTesting } from "../../host/store/local-things";
import { OWNER_KEY } from "../../host/store/storage-keys";
import { createAppIntentRunner } from "./app-intents-bridge";
import { thingIdForRequest } from "./app-intent-ids";
import type { AppIntentResult } from "./run-app-intent";

const REPORT = "a".repeat(32);
const GROCERIES = "b".repeat(32);
const AGAIN = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const FRESH = "3F2504E0-4F89-11D3-9A0C-0305E82C3302";
const stored = [
  localThing(REPORT, { title: "Write report", position: 7 }),
  localThing(GROCERIES, { title: "Groceries", kind: "note", position: 9 }),
  // The thing an earlier run of the request `AGAIN` made.
  localThing(thingIdForRequest(AGAIN)!, { title: "Made before", position: 3 }),
];

let store: LocalThingsStore;
beforeEach(async () => {
  localStorage.setItem(OWNER_KEY, "owner-1");
  window.history.replaceState(null, "", "korvane://localhost/today");
  const factory = new IDBFactory();
  await storeRows(factory, stored);
  store = new LocalThingsStore({ factory });
  setLocalThingsStoreForTesting(store);
  await store.load();
  expect(store.things()).toEqual([]);
});
afterEach(() => setLocalThingsStoreForTesting(undefined));

function run(action: string, payload: unknown, requestId = FRESH): Promise<AppIntentResult> {
  const runner = createAppIntentRunner("owner-1", "s1", () => true);
  return runner({ requestId, action, payload, ownerId: "owner-1", sessionId: "s1" });
}

async function storedRow(id: string): Promise<LocalThing | undefined> {
  return readStoredThing(store, id);
}

describe("the runner, with the owner's rows only in the local database", () => {
  it("finds them by a query", async () => {
    const result = await run("query_things", { query: "report" });
    expect(result).toEqual({
      status: "success",
      data: { ownerId: "owner-1", entities: [{ id: REPORT, title: "Write report", kind: "task", ownerId: "owner-1" }] },
    });
    expect((await run("query_things", {})).data).toMatchObject({
      entities: [{ id: thingIdForRequest(AGAIN) }, { id: REPORT }, { id: GROCERIES }],
    });
  });

  it("opens one in its view", async () => {
    const result = await run("open_thing", { thingId: GROCERIES });
    expect(result).toEqual({
      status: "success",
      data: { id: GROCERIES, title: "Groceries", kind: "note", ownerId: "owner-1" },
    });
    expect(window.location.search).toBe(`?thing=${GROCERIES}`);
  });

  it("answers a request run again from the thing it made, and writes nothing over it", async () => {
    const result = await run("create_thing", { title: "Made again", kind: "task" }, AGAIN);
    expect(result).toMatchObject({ status: "success", data: { title: "Made before", persistence: "persisted" } });
    expect(await storedRow(thingIdForRequest(AGAIN)!)).toEqual(stored[2]);
  });

  it("places a new thing after every stored one", async () => {
    const result = await run("create_thing", { title: "New", kind: "task" });
    expect(result).toMatchObject({ status: "success", data: { title: "New", persistence: "persisted" } });
    expect(await storedRow(thingIdForRequest(FRESH)!)).toMatchObject({ title: "New", position: 10 });
  });

  it("answers CREATE_REVERTED when the new thing's write fails, and takes the thing back", async () => {
    // Every write of the local things fails (a full disk); reads go on.
    const failing = await failLocalThingWrites(store);
    await expect(run("create_thing", { title: "New", kind: "task" })).rejects.toThrow("CREATE_REVERTED");
    failing.restore();
    const id = thingIdForRequest(FRESH)!;
    expect(store.get(id)).toBeUndefined();
    expect(store.hasPendingWrites()).toBe(false);
    await store.flush();
    expect(await storedRow(id)).toBeUndefined();
  });
});
