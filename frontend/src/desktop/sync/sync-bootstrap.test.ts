// The sync bootstrap over a real (fake-indexeddb) local database of a few thousand rows while the user
// types on: what the first sync, the push channel, the uploads and the app intents wait for goes on;
// the reminders' read, which nothing waits for, waits until the user rests.
import "fake-indexeddb/auto";
import { File as NodeFile } from "node:buffer";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { eventually, turn } from "../../../test/eventually";
import { localThing } from "../../../test/local-thing";
import { storeRows } from "../../../test/stored-things";
import { LocalThingsStore, SCAN_PIECE } from "../../host/store/local-things";
import { OWNER_KEY } from "../../host/store/storage-keys";
import { isIntentDataReady } from "../intents/app-intents-bridge";
import { REMINDER_ROWS } from "../reminders/reminder-notifications-bootstrap";
import { createDesktopRuntimeState } from "../runtime/runtime-state";
import { startBackgroundUploads } from "../transfer/background-upload";
import { keepAttachmentLocally } from "../transfer/local-attachments";
import { FIRST_SYNC_MARK, startSyncBootstrap, stopSyncBootstrap } from "./sync-bootstrap";

const OWNER = "owner-1";
const ROWS = 4 * SCAN_PIECE + 7;
// Keys, one each turn of the event loop, that the user types at most while the test waits: many
// times the turns that the pass over every row takes (about a dozen), and a wait for the user's rest
// never ends while they come (a turn is far shorter than the rest).
const MAX_KEYS = 1_000;

const rowId = (n: number) => `t${String(n).padStart(6, "0")}`;
const UNSENT = rowId(ROWS - 3);

let opened: string[];
let procedures: string[];
beforeEach(() => {
  localStorage.setItem(OWNER_KEY, OWNER);
  opened = [];
  procedures = [];
  vi.stubGlobal(
    "EventSource",
    class {
      readyState = 0;
      constructor(url: string) {
        opened.push(url);
      }
      addEventListener() {}
      close() {}
    },
  );
  // The service cannot be reached: the first sync's calls are recorded and fail.
  vi.stubGlobal(
    "fetch",
    vi.fn(async (input: string | URL | Request) => {
      procedures.push(String(input instanceof Request ? input.url : input));
      throw new TypeError("offline");
    }),
  );
});
afterEach(() => vi.unstubAllGlobals());

/** The user types a key each turn of the event loop until `done` holds; answers the keys typed. */
async function typeUntil(done: () => boolean): Promise<number> {
  let keys = 0;
  for (; keys < MAX_KEYS && !done(); keys++) {
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    await turn();
  }
  return keys;
}

describe("the sync bootstrap while the user types", () => {
  it("begins the first sync, the push channel, the uploads and the app intents; the reminders' read waits", async () => {
    const factory = new IDBFactory();
    const store = new LocalThingsStore({ factory });
    // The database clones what Node can clone: Node's own file.
    const file = new NodeFile([new Uint8Array([1, 2, 3])], "a.png") as unknown as File;
    const kept = await keepAttachmentLocally(store, UNSENT, file);
    const rows = Array.from({ length: ROWS }, (_, i) =>
      localThing(rowId(i + 1), {
        ownerId: OWNER,
        position: i + 1,
        reminderRules: i === 10 ? [{ kind: "before", minutesBefore: 5 }] : [],
        attachments:
          rowId(i + 1) === UNSENT
            ? [{ attachmentId: kept.id, storageKey: kept.storageKey, fileName: "a.png", contentType: "", size: 3 }]
            : [],
      }),
    );
    await storeRows(factory, rows, [UNSENT]);
    const state = createDesktopRuntimeState({ ownerId: OWNER, generation: 1, apiOrigin: "https://api.korvane.test" });
    state.setRemoteAuth("verified");
    const uploaded: string[] = [];
    const uploads = startBackgroundUploads({
      store,
      state,
      upload: async (request) => {
        uploaded.push(request.thingId);
        return new Promise<string>(() => {});
      },
    });
    performance.clearMarks(FIRST_SYNC_MARK);

    // The page mounts the reminders' read first; the user is typing as the bootstrap starts.
    void store.loadQuery(REMINDER_ROWS);
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }));
    const runner = startSyncBootstrap(OWNER, { immediate: true, store });
    try {
      const keys = await typeUntil(
        () => runner.reasons.length > 0 && procedures.length > 0 && uploaded.length > 0 && opened.length > 0,
      );
      expect(keys).toBeLessThan(MAX_KEYS);
      expect(runner.reasons).toEqual(["bootstrap"]);
      expect(performance.getEntriesByName(FIRST_SYNC_MARK)).toHaveLength(1);
      // The first call sends the row left unsent, found while the keys came.
      expect(procedures[0]).toContain("things.upsert");
      expect(store.unsentThings().map((thing) => thing.id)).toEqual([UNSENT]);
      expect(opened).toHaveLength(1);
      expect(uploaded).toEqual([UNSENT]);
      expect(isIntentDataReady(OWNER, store)).toBe(true);
      // Nothing waits for the reminders' rows: their read waits for the user's rest.
      expect(store.isQueryLoaded(REMINDER_ROWS.key)).toBe(false);
      await eventually(() => expect(store.isQueryLoaded(REMINDER_ROWS.key)).toBe(true));
      expect(store.get(rowId(11))?.reminderRules).toHaveLength(1);
    } finally {
      stopSyncBootstrap(runner);
      uploads.stop();
    }
  });
});
