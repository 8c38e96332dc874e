// @vitest-environment node
// The local account switch over a real (fake-indexeddb) local database.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { eventually } from "../../test/eventually";
import { LocalThingsStore } from "../host/store/local-things";
import { requestResult } from "../host/store/schema";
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
  const db = await store.database();
  return (
    (await requestResult(db.transaction("localThings").objectStore("localThings").getAll())) as { id: string }[]
  ).map((t) => t.id);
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
      const outcome = resetLocalAccount("user-2", { store });
      await vi.advanceTimersByTimeAsync(RESET_TIMEOUT_MS);
      expect(await outcome).toBe("timeout");
      expect(JSON.parse(localStorage.getItem("korvane-local-kvthings:wipe-pending")!)).toMatchObject({
        ownerId: "user-2",
        previousOwnerId: "user-1",
      });
      release();
      await eventually(() => expect(localStorage.getItem("korvane-local-kvthings:wipe-pending")).toBeNull());
    } finally {
      vi.useRealTimers();
    }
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
