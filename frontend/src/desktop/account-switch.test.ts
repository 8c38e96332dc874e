// @vitest-environment node
// The local account switch over a real (fake-indexeddb) local database.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { eventually } from "../../test/eventually";
import { watchTransactions } from "../../test/failing-writes";
import { readStoredThings } from "../../test/stored-things";
import { restoreAccountStash } from "../host/store/account-stash";
import { type LocalThing, LocalThingsStore } from "../host/store/local-things";
import { requestResult, transactionDone } from "../host/store/schema";
import { resetLocalAccount, RESET_TIMEOUT_MS, switchLocalAccount } from "./account-switch";

class MemoryStorage {
  private map = new Map<string, string>();
  get length() {
    return this.map.size;
  }
  key(i: number) {
    return [...this.map.keys()][i] ?? null;
  }
  getItem(k: string) {
    return this.map.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, String(v));
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
  clear() {
    this.map.clear();
  }
}

let store: LocalThingsStore;
beforeEach(() => {
  vi.stubGlobal("localStorage", new MemoryStorage());
  store = new LocalThingsStore({ factory: new IDBFactory() });
});
afterEach(() => vi.unstubAllGlobals());

async function stashed(owner: string) {
  const db = await store.database();
  const all = (await requestResult(
    db.transaction("localAccountSwitchStash").objectStore("localAccountSwitchStash").getAll(),
  )) as {
    ownerId: string;
    kind: string;
    key: string;
  }[];
  return all.filter((row) => row.ownerId === owner).map((row) => `${row.kind}:${row.key}`);
}

async function storedThings() {
  return (await readStoredThings(store)).map((t) => t.id);
}

describe("resetLocalAccount", () => {
  it("the same owner clears nothing and answers skipped once the writes are flushed", async () => {
    localStorage.setItem("korvane-local-kvthings:owner", "user-1");
    const thing = store.create("user-1", { title: "kept" });
    expect(await resetLocalAccount("user-1", { store })).toBe("skipped");
    expect(await storedThings()).toEqual([thing.id]);
  });

  it("another owner: unsent rows go to the stash, the tables are cleared, the marker goes, committed", async () => {
    localStorage.setItem("korvane-local-kvthings:owner", "user-1");
    const unsent = store.create("user-1", { title: "unsent" });
    const sent = store.create("user-1", { title: "sent" });
    store.markConfirmed(sent.id, sent.revision);
    await store.flush();
    // The account syncs on the current protocol (the sync runner records it after its first sync).
    const db = await store.database();
    const meta = db.transaction("localSyncAccountMeta", "readwrite");
    meta.objectStore("localSyncAccountMeta").put({ ownerId: "user-1", protocolVersion: 2 });
    await new Promise((resolve) => (meta.oncomplete = resolve));
    expect(await resetLocalAccount("user-2", { store })).toBe("committed");
    expect(await storedThings()).toEqual([]);
    expect(await stashed("user-1")).toEqual(expect.arrayContaining([`row:${unsent.id}`, "intents:intents"]));
    expect(await stashed("user-1")).not.toContain(`row:${sent.id}`);
    expect(localStorage.getItem("korvane-local-kvthings:owner")).toBeNull();
    expect(localStorage.getItem("korvane-local-kvthings:wipe-pending")).toBeNull();
    expect(localStorage.getItem("korvane-local-kvthings:wipe-guard-until")).toBeNull();
    expect(localStorage.getItem("korvane-sidebar:active-list-section:v1")).toBe("lists");
  });

  it("no stored owner: nothing is stashed and the tables are cleared", async () => {
    store.create("user-1", { title: "x" });
    await store.flush();
    expect(await resetLocalAccount("user-2", { store })).toBe("committed");
    expect(await storedThings()).toEqual([]);
    expect(await stashed("user-1")).toEqual([]);
  });

  it("a leftover marker is finished first with its previous owner, and the reset answers committed", async () => {
    localStorage.setItem("korvane-local-kvthings:owner", "user-2");
    localStorage.setItem(
      "korvane-local-kvthings:wipe-pending",
      JSON.stringify({ ownerId: "user-2", previousOwnerId: "user-0", at: 1 }),
    );
    store.create("user-0", { title: "old" });
    expect(await resetLocalAccount("user-2", { store })).toBe("committed");
    expect(await stashed("user-0")).toHaveLength(2);
    expect(localStorage.getItem("korvane-local-kvthings:wipe-pending")).toBeNull();
  });

  it("a flush failure keeps everything and fails with the toast's text, signing the service out", async () => {
    localStorage.setItem("korvane-local-kvthings:owner", "user-1");
    store.create("user-1", { title: "x" });
    vi.spyOn(store, "flushPendingWrites").mockResolvedValue(false);
    const signOut = vi.fn(async () => {});
    await expect(resetLocalAccount("user-2", { store, signOut })).rejects.toThrow(
      "没能保存这台设备上的改动，已取消切换账号，请稍后再试。",
    );
    expect(signOut).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem("korvane-local-kvthings:owner")).toBe("user-1");
    expect(JSON.parse(localStorage.getItem("korvane-local-kvthings:wipe-pending")!)).toMatchObject({
      ownerId: "user-2",
      previousOwnerId: "user-1",
    });
  });

  it("a switch slower than 3,000 ms answers timeout and completes in the background", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      localStorage.setItem("korvane-local-kvthings:owner", "user-1");
      let release: () => void = () => {};
      const slow = new Promise<void>((resolve) => (release = resolve));
      const original = store.database.bind(store);
      vi.spyOn(store, "database").mockImplementation(async () => {
        await slow;
        return original();
      });
      let clock = 1_000;
      const outcome = resetLocalAccount("user-2", { store, now: () => clock });
      // The switch has begun (its marker says 1,000) and waits for the database.
      await vi.advanceTimersByTimeAsync(0);
      const marker = JSON.parse(localStorage.getItem("korvane-local-kvthings:wipe-pending")!) as { at: number };
      expect(marker.at).toBe(1_000);
      clock = 9_000;
      await vi.advanceTimersByTimeAsync(RESET_TIMEOUT_MS);
      expect(await outcome).toBe("timeout");
      // Written again when the timer fired, for the account entered, keeping the account left.
      expect(JSON.parse(localStorage.getItem("korvane-local-kvthings:wipe-pending")!)).toEqual({
        ownerId: "user-2",
        previousOwnerId: "user-1",
        at: 9_000,
      });
      release();
      await eventually(() => expect(localStorage.getItem("korvane-local-kvthings:wipe-pending")).toBeNull());
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("a switch that fails at the cursor stage", () => {
  // A storage that refuses to remove the sync cursor: the tables are cleared, the cursor stays.
  class CursorRefusingStorage extends MemoryStorage {
    override removeItem(k: string) {
      if (k === "korvane-local-kvthings:sync-cursor:v1") throw new Error("QuotaExceededError");
      super.removeItem(k);
    }
  }

  it("keeps the marker and the wipe guard, leaves the owner key unwritten and signs the service out", async () => {
    vi.stubGlobal("localStorage", new CursorRefusingStorage());
    localStorage.setItem("korvane-local-kvthings:owner", "user-1");
    localStorage.setItem("korvane-local-kvthings:sync-cursor:v1", "cursor-7");
    const thing = store.create("user-1", { title: "unsent" });
    const signOut = vi.fn(async () => {});
    await expect(resetLocalAccount("user-2", { store, signOut, now: () => 50_000 })).rejects.toThrow(
      "没能保存这台设备上的改动，已取消切换账号，请稍后再试。",
    );
    expect(signOut).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem("korvane-local-kvthings:owner")).toBeNull();
    expect(localStorage.getItem("korvane-local-kvthings:wipe-guard-until")).toBe("65000");
    expect(JSON.parse(localStorage.getItem("korvane-local-kvthings:wipe-pending")!)).toEqual({
      ownerId: "user-2",
      previousOwnerId: "user-1",
      at: 50_000,
    });
    expect(await storedThings()).toEqual([]);
    expect(await stashed("user-1")).toEqual(expect.arrayContaining([`row:${thing.id}`]));
  });
});

describe("switchLocalAccount", () => {
  it("a failed stash-wipe transaction leaves the tables and puts the intents back", async () => {
    const thing = store.create("user-1", { title: "x" });
    await store.flush();
    localStorage.setItem("korvane-local-kvthings:pending-deletes:v1", JSON.stringify({ gone: 5 }));
    vi.spyOn(store, "database").mockRejectedValue(new Error("broken"));
    const result = await switchLocalAccount("user-1", "user-2", "owner-change", false, undefined, { store });
    expect(result).toEqual({ ok: false, stage: "stash-wipe" });
    expect(JSON.parse(localStorage.getItem("korvane-local-kvthings:pending-deletes:v1")!)).toEqual({ gone: 5 });
    vi.restoreAllMocks();
    expect(await storedThings()).toEqual([thing.id]);
  });
});

describe("the stash restore", () => {
  const OWNER = "korvane-local-kvthings:owner";
  const DELETES = "korvane-local-kvthings:pending-deletes:v1";
  const POSITIONS = "korvane-local-kvthings:pending-positions:v1";
  const PURGE = "korvane-local-kvthings:pending-purge:";

  async function put(name: string, ...values: unknown[]) {
    const db = await store.database();
    const transaction = db.transaction(name, "readwrite");
    for (const value of values) transaction.objectStore(name).put(value);
    await transactionDone(transaction);
  }
  async function get<T>(name: string, key: IDBValidKey): Promise<T | undefined> {
    const db = await store.database();
    return (await requestResult(db.transaction(name).objectStore(name).get(key))) as T | undefined;
  }
  function thing(id: string, updatedAt: string, title: string): LocalThing {
    return {
      id,
      ownerId: "user-a",
      kind: "task",
      role: null,
      source: null,
      title,
      note: "",
      attachments: [],
      listId: null,
      tags: [],
      doAt: null,
      reminderRules: [],
      completedAt: null,
      position: 1,
      createdAt: "2026-05-01T08:00:00.000Z",
      updatedAt,
      revision: 2,
    };
  }

  it("A → B → A: A's unsent rows, unuploaded blob and intents come back and its stash entries go", async () => {
    localStorage.setItem(OWNER, "user-a");
    const unsent = store.create("user-a", { title: "typed offline" });
    const sent = store.create("user-a", { title: "synced" });
    store.markConfirmed(sent.id, sent.revision);
    await store.flush();
    await put("localSyncAccountMeta", { ownerId: "user-a", protocolVersion: 2 });
    const bytes = new Uint8Array([137, 80, 78, 71]);
    const storageKey = `thing-attachment://${unsent.id}/photo-1`;
    await put("localThingAttachmentBlobs", { id: "photo-1", thingId: unsent.id, storageKey, blob: new Blob([bytes]) });
    localStorage.setItem(DELETES, JSON.stringify({ gone: 7 }));
    localStorage.setItem(POSITIONS, JSON.stringify({ [unsent.id]: 8 }));
    localStorage.setItem(`${PURGE}purged`, "9");

    expect(await resetLocalAccount("user-b", { store })).toBe("committed");
    await store.settled();
    localStorage.setItem(OWNER, "user-b");
    expect(await storedThings()).toEqual([]);
    const written = store.create("user-b", { title: "B's own" });
    await store.flush();

    expect(await resetLocalAccount("user-a", { store })).toBe("committed");
    await store.settled();
    expect(await storedThings()).toEqual([unsent.id]);
    expect(store.things().map((t) => t.id)).toEqual([unsent.id]);
    // On the current sync protocol the row gets a fresh base with one unconfirmed local revision.
    expect(await get("localThingsSyncBase", unsent.id)).toEqual({ id: unsent.id, confirmedRevision: 0 });
    expect(store.unsentThings().map((t) => t.id)).toEqual([unsent.id]);
    const blob = await get<{ blob: Blob }>("localThingAttachmentBlobs", storageKey);
    expect([...new Uint8Array(await blob!.blob.arrayBuffer())]).toEqual([...bytes]);
    expect(JSON.parse(localStorage.getItem(DELETES)!)).toEqual({ gone: 7 });
    expect(JSON.parse(localStorage.getItem(POSITIONS)!)).toEqual({ [unsent.id]: 8 });
    expect(localStorage.getItem(`${PURGE}purged`)).toBe("9");
    expect(await stashed("user-a")).toEqual([]);
    expect(await stashed("user-b")).toEqual(expect.arrayContaining([`row:${written.id}`, "intents:intents"]));
  });

  it("a stashed row is put back unless the working table holds a later version of the thing", async () => {
    const older = thing("older-here", "2026-05-01T10:00:00.000Z", "stashed, newer than the table's");
    const newer = thing("newer-here", "2026-05-01T10:00:00.000Z", "stashed, older than the table's");
    const absent = thing("absent", "2026-05-01T10:00:00.000Z", "only in the stash");
    await put(
      "localThings",
      { ...older, title: "table's old version", updatedAt: "2026-05-01T09:00:00.000Z" },
      { ...newer, title: "table's later version", updatedAt: "2026-05-01T11:00:00.000Z" },
    );
    await put(
      "localAccountSwitchStash",
      ...[older, newer, absent].map((value) => ({
        ownerId: "user-a",
        kind: "row",
        key: value.id,
        value,
        capturedAt: 1,
      })),
    );
    await store.load();
    expect(await restoreAccountStash(store, "user-a")).toEqual({ rows: 2, newerKept: 1, attachments: 0, intents: 0 });
    const titles = async (id: string) => (await get<LocalThing>("localThings", id))?.title;
    expect(await titles("older-here")).toBe("stashed, newer than the table's");
    expect(await titles("newer-here")).toBe("table's later version");
    expect(await titles("absent")).toBe("only in the stash");
    expect(store.get("newer-here")?.title).toBe("table's later version");
    expect(store.get("older-here")?.title).toBe("stashed, newer than the table's");
    // Not on the current sync protocol: no base rows are made.
    expect(await get("localThingsSyncBase", "absent")).toBeUndefined();
    expect(await stashed("user-a")).toEqual([]);
  });

  it("a later version of the service's waiting to be written stays over the stashed row, held in memory or not", async () => {
    const row = thing("waiting", "2026-05-01T10:00:00.000Z", "stashed");
    await put("localAccountSwitchStash", { ownerId: "user-a", kind: "row", key: row.id, value: row, capturedAt: 1 });
    // No view reads the row: the service's version only waits to be written.
    store.mergeRemote([{ ...row, title: "the service's later version", updatedAt: "2026-05-01T11:00:00.000Z" }]);
    expect(store.get(row.id)).toBeUndefined();
    await restoreAccountStash(store, "user-a");
    await store.flush();
    expect((await get<LocalThing>("localThings", row.id))?.title).toBe("the service's later version");
  });

  it("writes the stashed intents back before the transaction that removes them from the stash commits", async () => {
    const intents = { deletes: { gone: 7 }, purges: {}, positions: { moved: 8 } };
    await put("localAccountSwitchStash", { ownerId: "user-a", kind: "intents", key: "intents", value: intents });
    // What local storage holds when the restore's transaction commits: a page closed right after it
    // keeps what was written by then.
    const atCommit: (string | null)[] = [];
    await watchTransactions(store, (transaction, _names, mode) => {
      if (mode === "readwrite")
        transaction.addEventListener("complete", () => atCommit.push(localStorage.getItem(DELETES)));
    });
    expect(await restoreAccountStash(store, "user-a")).toMatchObject({ intents: 2 });
    expect(atCommit).toEqual([JSON.stringify({ gone: 7 })]);
    expect(JSON.parse(localStorage.getItem(POSITIONS)!)).toEqual({ moved: 8 });
    expect(await stashed("user-a")).toEqual([]);
  });

  it("waits while a switch is unfinished: its marker decides what the tables hold first", async () => {
    const row = thing("kept", "2026-05-01T10:00:00.000Z", "stashed");
    await put("localAccountSwitchStash", { ownerId: "user-a", kind: "row", key: row.id, value: row, capturedAt: 1 });
    localStorage.setItem(
      "korvane-local-kvthings:wipe-pending",
      JSON.stringify({ ownerId: "user-a", previousOwnerId: "user-b", at: 1 }),
    );
    expect(await restoreAccountStash(store, "user-a")).toBeNull();
    expect(await stashed("user-a")).toEqual([`row:${row.id}`]);
  });
});
