// The main window's app-intent runner over a real (fake-indexeddb) local store whose rows are only in
// the database, as after a start: memory holds what the views read, and no view has read these.
import "fake-indexeddb/auto";
import { File as NodeFile } from "node:buffer";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { failLocalThingWrites, watchTransactions } from "../../../test/failing-writes";
import { localThing } from "../../../test/local-thing";
import { readStoredThing, storeRows } from "../../../test/stored-things";
import { type LocalThing, LocalThingsStore, setLocalThingsStoreForTesting } from "../../host/store/local-things";
import { OWNER_KEY } from "../../host/store/storage-keys";
import { createDesktopRuntimeState } from "../runtime/runtime-state";
import { startBackgroundUploads } from "../transfer/background-upload";
import { listLocalAttachments } from "../transfer/local-attachments";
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
afterEach(() => {
  setLocalThingsStoreForTesting(undefined);
  vi.unstubAllGlobals();
});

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

describe("a creation whose flush fails", () => {
  const PNG = btoa(String.fromCharCode(137, 80, 78, 71, 13, 10, 26, 10, 0));

  beforeEach(() => {
    // The photo as the page decodes it, kept as a file the database can clone (Node's own).
    vi.stubGlobal("File", NodeFile);
    vi.stubGlobal("createImageBitmap", async () => ({ width: 1, height: 1, close() {} }));
  });

  // The write queue goes in several transactions when a change comes while one is open: a change of
  // the user's lands as the first opens, and the transaction numbered `failing` (from 1) aborts.
  it.each<[string, number, "created" | "reverted"]>([
    ["the new thing's own transaction: nothing is stored, the creation reverts", 1, "reverted"],
    ["a later transaction of the queue: the thing is stored, the creation stands", 2, "created"],
  ])("%s", async (_name, failing, outcome) => {
    let made = 0;
    const watching = await watchTransactions(store, (transaction, names, mode) => {
      if (mode !== "readwrite" || !names.includes("localThings")) return;
      made += 1;
      if (made === 1) store.create("owner-1", { title: "typed meanwhile" });
      if (made === failing) transaction.abort();
    });
    const id = thingIdForRequest(FRESH)!;
    const result = run("create_thing", {
      title: "New",
      kind: "task",
      photos: [{ mimeType: "image/png", dataBase64: PNG }],
    });
    if (outcome === "reverted") {
      await expect(result).rejects.toThrow("CREATE_REVERTED");
      expect(store.get(id)).toBeUndefined();
      await store.flush();
      expect(await storedRow(id)).toBeUndefined();
      expect(await listLocalAttachments(store)).toEqual([]);
    } else {
      await expect(result).resolves.toMatchObject({
        status: "success",
        data: { id, photosSaved: 1, persistence: "persisted" },
      });
      const row = await storedRow(id);
      expect(row).toMatchObject({ title: "New" });
      // The photo the stored row refers to stays, for the background upload.
      expect((await listLocalAttachments(store)).map((kept) => kept.storageKey)).toEqual(
        row!.attachments.map((block) => block.storageKey),
      );
      expect(row!.attachments).toHaveLength(1);
    }
    watching.restore();
    // The user's change is stored by the flush after the failed one.
    expect(store.things().map((thing) => thing.title)).toContain("typed meanwhile");
  });
});

describe("a creation's photos", () => {
  const PNG = btoa(String.fromCharCode(137, 80, 78, 71, 13, 10, 26, 10, 0));

  it("stay while the background upload passes before their thing is stored", async () => {
    vi.stubGlobal("File", NodeFile);
    vi.stubGlobal("createImageBitmap", async () => ({ width: 1, height: 1, close() {} }));
    const state = createDesktopRuntimeState({ ownerId: "owner-1", generation: 1, apiOrigin: "https://api.test" });
    state.setRemoteAuth("verified");
    const uploads = startBackgroundUploads({ store, state, upload: () => new Promise<string>(() => {}) });
    await uploads.idle();
    const id = thingIdForRequest(FRESH)!;
    // The creation looks for its thing once before the photos are kept and once after: a whole pass
    // runs at the second look, the photo kept and its thing not made yet.
    const read = store.readThing.bind(store);
    let looks = 0;
    vi.spyOn(store, "readThing").mockImplementation(async (asked) => {
      if (asked === id && ++looks === 2) {
        expect(await listLocalAttachments(store)).toHaveLength(1);
        uploads.kick();
        await uploads.idle();
      }
      return read(asked);
    });
    const result = await run("create_thing", {
      title: "New",
      kind: "task",
      photos: [{ mimeType: "image/png", dataBase64: PNG }],
    });
    expect(looks).toBeGreaterThanOrEqual(2);
    expect(result).toMatchObject({ status: "success", data: { photosSaved: 1, persistence: "persisted" } });
    expect(await listLocalAttachments(store)).toHaveLength(1);
    uploads.stop();
  });
});
