// @vitest-environment node
// The background upload of kept attachments over a real (fake-indexeddb) local store, a runtime
// state the test drives and a stand-in for the chunked upload: when it uploads, what the block and
// the kept file become, and how each failure is retried.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { eventually } from "../../../test/eventually";
import { failLocalThingWrites } from "../../../test/failing-writes";
import { localThing } from "../../../test/local-thing";
import { MemoryStorage } from "../../../test/memory-storage";
import { readStoredThing, storeRows } from "../../../test/stored-things";
import { type LocalThing, LocalThingsStore } from "../../host/store/local-things";
import { transactionDone } from "../../host/store/schema";
import { createDesktopRuntimeState, type DesktopRuntimeState } from "../runtime/runtime-state";
import type { DesktopUploadRequest } from "./attachment-upload";
import {
  backgroundUploadState,
  type BackgroundUploads,
  holdKeptFileOfNewThing,
  kickBackgroundUploads,
  startBackgroundUploads,
  UPLOAD_RETRY_DELAYS_MS,
} from "./background-upload";
import {
  attachFileLocally,
  keepAttachmentLocally,
  listLocalAttachments,
  localAttachmentKey,
} from "./local-attachments";

const config = { ownerId: "user-1", generation: 1, apiOrigin: "https://api.korvane.test" };
const PNG = new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 1, 2, 3]);

let store: LocalThingsStore;
let state: DesktopRuntimeState;
let thing: LocalThing;
let timers: { run: () => void; ms: number }[];
beforeEach(async () => {
  vi.stubGlobal("localStorage", new MemoryStorage());
  store = new LocalThingsStore({ factory: new IDBFactory() });
  await store.load();
  state = createDesktopRuntimeState(config);
  thing = store.create("user-1", { title: "with a photo" });
  timers = [];
  return () => vi.unstubAllGlobals();
});

/** The uploads with an upload that answers from `answers` in turn (a text is a failure code). */
function start(answers: string[] = []) {
  const requests: DesktopUploadRequest[] = [];
  const upload = vi.fn(async (request: DesktopUploadRequest, onPercent: (percent: number) => void) => {
    requests.push(request);
    onPercent(50);
    const answer = answers.shift() ?? `things/user-1/${request.thingId}/${request.attachmentId}`;
    if (answer.startsWith("DESKTOP_")) throw new Error(answer);
    return answer;
  });
  const uploads = startBackgroundUploads({
    store,
    state,
    upload,
    setTimer: (run, ms) => timers.push({ run, ms }),
    clearTimer: () => {},
  });
  return { uploads, upload, requests };
}

async function keepPhoto() {
  const block = await attachFileLocally(store, thing.id, new File([PNG], "photo.png", { type: "image/png" }));
  kickBackgroundUploads();
  return block!;
}

async function storedThing(): Promise<LocalThing> {
  return (await readStoredThing(store, thing.id))!;
}

/** Fires the pending retry timer and waits for the pass it starts. */
async function retry(uploads: BackgroundUploads): Promise<number> {
  const timer = timers.shift()!;
  timer.run();
  await uploads.idle();
  return timer.ms;
}

describe("the background upload", () => {
  it("waits while offline, then uploads once verified: the block takes the service's key and the kept file goes", async () => {
    state.setAppOffline(true);
    const { uploads, upload, requests } = start();
    const block = await keepPhoto();
    await uploads.idle();
    expect(block.storageKey).toBe(`thing-attachment://${thing.id}/${block.attachmentId}`);
    expect(store.get(thing.id)!.attachments).toEqual([block]);
    expect(upload).not.toHaveBeenCalled();

    state.setAppOffline(false);
    state.setRemoteAuth("verified");
    await eventually(() => expect(upload).toHaveBeenCalledTimes(1));
    await uploads.idle();
    const [request] = requests;
    expect(request).toMatchObject({ thingId: thing.id, attachmentId: block.attachmentId });
    expect(request.file).toMatchObject({ name: "photo.png", type: "image/png", size: PNG.length });
    expect([...new Uint8Array(await request.file.slice(0, PNG.length).arrayBuffer())]).toEqual([...PNG]);
    const key = `things/user-1/${thing.id}/${block.attachmentId}`;
    expect(store.get(thing.id)!.attachments).toEqual([{ ...block, storageKey: key }]);
    expect((await storedThing()).attachments[0].storageKey).toBe(key);
    expect(store.unsentThings().map((t) => t.id)).toEqual([thing.id]);
    expect(await listLocalAttachments(store)).toEqual([]);
    expect(backgroundUploadState(block.storageKey)).toBeUndefined();
    uploads.stop();
  });

  // Failures in a row: what the upload answers before it succeeds; the attempts made; the end.
  it.each<[string, string[], number, "uploaded" | "failed"]>([
    [
      "DESKTOP_NETWORK_FAILED five times: retried, uploaded at the sixth attempt",
      Array(5).fill("DESKTOP_NETWORK_FAILED"),
      6,
      "uploaded",
    ],
    [
      "DESKTOP_HTTP_UNAVAILABLE five times: retried, uploaded at the sixth attempt",
      Array(5).fill("DESKTOP_HTTP_UNAVAILABLE"),
      6,
      "uploaded",
    ],
    [
      "DESKTOP_UPLOAD_BUSY five times: retried, uploaded at the sixth attempt",
      Array(5).fill("DESKTOP_UPLOAD_BUSY"),
      6,
      "uploaded",
    ],
    [
      "DESKTOP_UPLOAD_FAILED three times: retried three times, uploaded",
      Array(3).fill("DESKTOP_UPLOAD_FAILED"),
      4,
      "uploaded",
    ],
    [
      "DESKTOP_UPLOAD_FAILED four times: given up after three retries",
      Array(4).fill("DESKTOP_UPLOAD_FAILED"),
      4,
      "failed",
    ],
    [
      "DESKTOP_UPLOAD_AUTHORIZATION_FAILED four times: given up after three retries",
      Array(4).fill("DESKTOP_UPLOAD_AUTHORIZATION_FAILED"),
      4,
      "failed",
    ],
    [
      "both kinds in a row: only the limited ones count",
      ["DESKTOP_UPLOAD_FAILED", "DESKTOP_NETWORK_FAILED", "DESKTOP_UPLOAD_FAILED"],
      4,
      "uploaded",
    ],
    ["DESKTOP_UPLOAD_RESPONSE_INVALID: given up at once", ["DESKTOP_UPLOAD_RESPONSE_INVALID"], 1, "failed"],
  ])("%s", async (_name, failures, attempts, end) => {
    state.setRemoteAuth("verified");
    const { uploads, upload } = start([...failures]);
    const block = await keepPhoto();
    await uploads.idle();
    const delays: number[] = [];
    while (timers.length > 0) delays.push(await retry(uploads));
    expect(upload).toHaveBeenCalledTimes(attempts);
    expect(delays).toHaveLength(attempts - 1);
    if (end === "uploaded") {
      expect(store.get(thing.id)!.attachments[0].storageKey).toMatch(/^things\/user-1\//);
      expect(await listLocalAttachments(store)).toEqual([]);
    } else {
      expect(store.get(thing.id)!.attachments).toEqual([block]);
      expect(await listLocalAttachments(store)).toHaveLength(1);
      expect(backgroundUploadState(block.storageKey)).toBe("failed");
      // Given up for this page: later passes leave it.
      kickBackgroundUploads();
      await uploads.idle();
      expect(upload).toHaveBeenCalledTimes(attempts);
    }
    uploads.stop();
    expect(backgroundUploadState(block.storageKey)).toBeUndefined();
  });

  it("pauses grow with the retries in a row", async () => {
    state.setRemoteAuth("verified");
    const { uploads } = start(Array<string>(6).fill("DESKTOP_NETWORK_FAILED"));
    await keepPhoto();
    await uploads.idle();
    const delays: number[] = [];
    while (timers.length > 0) delays.push(await retry(uploads));
    expect(delays).toEqual([...UPLOAD_RETRY_DELAYS_MS, UPLOAD_RETRY_DELAYS_MS.at(-1)!]);
    uploads.stop();
  });

  it("a runtime that stops being verified mid-upload waits for the next verification, without counting", async () => {
    state.setRemoteAuth("verified");
    const { uploads, upload } = start(["DESKTOP_REMOTE_AUTH_REQUIRED", "DESKTOP_REMOTE_AUTH_REQUIRED"]);
    await keepPhoto();
    await uploads.idle();
    expect(upload).toHaveBeenCalledTimes(1);
    expect(timers).toEqual([]);
    state.setRemoteAuth("unavailable");
    state.setRemoteAuth("verified");
    await eventually(() => expect(upload).toHaveBeenCalledTimes(2));
    state.setRemoteAuth("unavailable");
    state.setRemoteAuth("verified");
    await eventually(() => expect(upload).toHaveBeenCalledTimes(3));
    await uploads.idle();
    expect(await listLocalAttachments(store)).toEqual([]);
    uploads.stop();
  });

  it("a kept file whose block already names the service's key is removed without another upload", async () => {
    const block = await keepPhoto();
    store.update(thing.id, { attachments: [{ ...block, storageKey: "things/user-1/x/y" }] });
    state.setRemoteAuth("verified");
    const { uploads, upload } = start();
    await uploads.idle();
    expect(upload).not.toHaveBeenCalled();
    expect(await listLocalAttachments(store)).toEqual([]);
    uploads.stop();
  });

  it("waits for the store's first load, and a stopped upload sends nothing more", async () => {
    const fresh = new LocalThingsStore({ factory: new IDBFactory() });
    store = fresh;
    const held = fresh.create("user-1", { title: "not loaded yet" });
    thing = held;
    state.setRemoteAuth("verified");
    const { uploads, upload } = start();
    await keepPhoto();
    await uploads.idle();
    expect(upload).not.toHaveBeenCalled();
    await fresh.load();
    await eventually(() => expect(upload).toHaveBeenCalledTimes(1));
    await uploads.idle();

    const again = await keepPhoto();
    uploads.stop();
    kickBackgroundUploads();
    state.setRemoteAuth("unavailable");
    state.setRemoteAuth("verified");
    await uploads.idle();
    expect(upload).toHaveBeenCalledTimes(1);
    expect((await listLocalAttachments(fresh)).map((row) => row.storageKey)).toEqual([again.storageKey]);
  });
});

describe("a thing that only the database holds (memory keeps what the views read and the unsent rows)", () => {
  const photo = () => new File([PNG], "photo.png", { type: "image/png" });

  // A page started again over `stored`: the store has made its pass, and no view has read the thing.
  async function restarted(stored: LocalThing, factory: IDBFactory): Promise<void> {
    await storeRows(factory, [stored]);
    store = new LocalThingsStore({ factory });
    await store.load();
    thing = stored;
    expect(store.get(stored.id)).toBeUndefined();
  }

  it("has its kept file uploaded, and its block takes the service's key", async () => {
    const factory = new IDBFactory();
    const kept = await keepAttachmentLocally(new LocalThingsStore({ factory }), "synced-1", photo());
    const block = {
      attachmentId: kept.id,
      storageKey: kept.storageKey,
      fileName: "photo.png",
      contentType: "image/png",
      size: PNG.length,
    };
    await restarted(localThing("synced-1", { ownerId: "user-1", attachments: [block] }), factory);
    state.setRemoteAuth("verified");
    const { uploads, upload } = start();
    await uploads.idle();
    expect(upload).toHaveBeenCalledTimes(1);
    expect((await storedThing()).attachments).toEqual([{ ...block, storageKey: `things/user-1/synced-1/${kept.id}` }]);
    expect(await listLocalAttachments(store)).toEqual([]);
    uploads.stop();
  });

  it("takes a file added to it", async () => {
    await restarted(localThing("synced-2", { ownerId: "user-1" }), new IDBFactory());
    const block = await attachFileLocally(store, "synced-2", photo());
    expect(block).toMatchObject({ storageKey: expect.stringMatching(/^thing-attachment:\/\/synced-2\//) });
    await store.flush();
    expect((await storedThing()).attachments).toEqual([block]);
    expect((await listLocalAttachments(store)).map((row) => row.storageKey)).toEqual([block!.storageKey]);
  });
});

describe("the kept file and the block around an upload", () => {
  it("a thing deleted before its file went up takes the kept file with it", async () => {
    const { uploads, upload } = start();
    await keepPhoto();
    store.remove(thing.id);
    await store.flush();
    expect(await listLocalAttachments(store)).toEqual([]);
    state.setRemoteAuth("verified");
    await uploads.idle();
    expect(upload).not.toHaveBeenCalled();
    uploads.stop();
  });

  it("a thing deleted while its file goes up stays deleted, and its kept file goes", async () => {
    state.setRemoteAuth("verified");
    const { uploads, upload } = start();
    upload.mockImplementationOnce(async (request) => {
      store.remove(request.thingId);
      await store.flush();
      return `things/user-1/${request.thingId}/${request.attachmentId}`;
    });
    await keepPhoto();
    await uploads.idle();
    expect(upload).toHaveBeenCalledTimes(1);
    await store.flush();
    expect(await store.readThing(thing.id)).toBeUndefined();
    expect(await listLocalAttachments(store)).toEqual([]);
    uploads.stop();
  });

  it("the kept file stays until the change that records the service's key is stored", async () => {
    const { uploads, upload } = start();
    let failing: { restore: () => void } | undefined;
    upload.mockImplementationOnce(async (request) => {
      failing = await failLocalThingWrites(store);
      return `things/user-1/${request.thingId}/${request.attachmentId}`;
    });
    await keepPhoto();
    await store.flush();
    state.setRemoteAuth("verified");
    await eventually(() => expect(upload).toHaveBeenCalledTimes(1));
    await uploads.idle();
    expect(store.get(thing.id)!.attachments[0].storageKey).toMatch(/^things\/user-1\//);
    expect((await storedThing()).attachments[0].storageKey).toMatch(/^thing-attachment:\/\//);
    expect(await listLocalAttachments(store)).toHaveLength(1);
    // Once the change can be stored, the next pass removes the kept file without uploading again.
    failing!.restore();
    kickBackgroundUploads();
    await uploads.idle();
    expect(upload).toHaveBeenCalledTimes(1);
    expect((await storedThing()).attachments[0].storageKey).toMatch(/^things\/user-1\//);
    expect(await listLocalAttachments(store)).toEqual([]);
    uploads.stop();
  });

  it("a block whose key changed while its file went up keeps the new key", async () => {
    state.setRemoteAuth("verified");
    const { uploads, upload } = start();
    upload.mockImplementationOnce(async (request) => {
      // Another window sent the same file meanwhile, and the block took that upload's key.
      const held = store.get(request.thingId)!;
      store.update(request.thingId, {
        attachments: held.attachments.map((block) => ({ ...block, storageKey: "things/user-1/elsewhere" })),
      });
      return `things/user-1/${request.thingId}/${request.attachmentId}`;
    });
    const block = await keepPhoto();
    await uploads.idle();
    expect(store.get(thing.id)!.attachments).toEqual([{ ...block, storageKey: "things/user-1/elsewhere" }]);
    uploads.stop();
  });
});

describe("kept files whose thing is gone", () => {
  const photo = () => new File([PNG], "photo.png", { type: "image/png" });

  it("one whose thing no longer exists is removed by the pass; one whose thing is stored or being made stays", async () => {
    // Left by an earlier build: the thing was deleted, its kept file not.
    const orphan = await keepAttachmentLocally(store, "deleted-thing", photo());
    // Stored in another shape: the thing is there, though no view reads it (and the console names it).
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const db = await store.database();
    const write = db.transaction("localThings", "readwrite");
    write.objectStore("localThings").put({ id: "odd-thing", ownerId: "user-1", title: 7 });
    await transactionDone(write);
    const odd = await keepAttachmentLocally(store, "odd-thing", photo());
    // Kept for a thing that an app intent is making.
    const release = holdKeptFileOfNewThing(localAttachmentKey("new-thing", "photo-1"));
    const made = await keepAttachmentLocally(store, "new-thing", photo(), "photo-1");
    // The thing is there; its note does not hold the block (yet).
    const blockless = await keepAttachmentLocally(store, thing.id, photo());
    const kept = async () => (await listLocalAttachments(store)).map((row) => row.storageKey).sort();

    state.setRemoteAuth("verified");
    const { uploads, upload } = start();
    await uploads.idle();
    expect(upload).not.toHaveBeenCalled();
    expect(await kept()).toEqual([odd.storageKey, made.storageKey, blockless.storageKey].sort());
    expect(await kept()).not.toContain(orphan.storageKey);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('"odd-thing"'));

    // The creation ended without its thing: the next pass removes the file it left.
    release();
    kickBackgroundUploads();
    await uploads.idle();
    expect(await kept()).toEqual([odd.storageKey, blockless.storageKey].sort());
    uploads.stop();
  });
});
