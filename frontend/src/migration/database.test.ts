// @vitest-environment node
// The migration's database library over real (fake-indexeddb) databases: an account exported from one
// origin, staged as chunks, loaded and restored into another, and read back; every refusal.
import { createHash } from "node:crypto";
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it, vi } from "vitest";
import { deferred } from "../../test/deferred";
import { MemoryStorage } from "../../test/memory-storage";
import { LOCAL_DB_STORES, openLocalDatabase, requestResult } from "../host/store/schema";
import {
  CHUNK_BYTES,
  decode,
  decodeAsync,
  exportChunks,
  exportManifest,
  loadManifest,
  migrationDatabase,
  read,
  readSource,
  restore,
  transactionSettled,
  verify,
  type EmptySchema,
  type Manifest,
  type Snapshot,
} from "./database";

const OWNER = "owner-1";
const RUN = "0123456789abcdef0123456789abcdef";
const EMPTY_SHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

function bytesOf(size: number, seed: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 131 + seed * 17 + (i >>> 9)) & 255;
  return bytes;
}

async function put(factory: IDBFactory, store: string, value: unknown, key?: IDBValidKey) {
  const db = await openLocalDatabase(factory);
  const tx = db.transaction(store, "readwrite");
  tx.objectStore(store).put(value, key);
  await transactionSettled(tx);
  db.close();
}

async function all(factory: IDBFactory, store: string): Promise<unknown[]> {
  const db = await openLocalDatabase(factory);
  const values: unknown[] = await requestResult(db.transaction(store).objectStore(store).getAll());
  db.close();
  return values;
}

// The fixture account: every kind of value the encoding carries, blobs at the chunk limit's edges, an
// auto-increment store whose generator is ahead of its rows, and indexes.
const sourceThing = () => ({
  id: "thing-1",
  ownerId: OWNER,
  listId: "inbox",
  tags: ["home", "errand"],
  updatedAt: new Date("2026-12-14T09:00:00.000Z"),
  title: "Buy milk · 买牛奶",
  extras: new Map<unknown, unknown>([
    ["n", 1],
    [2n, new Set(["a", 3])],
  ]),
  big: 12345678901234567890n,
  odd: [NaN, Infinity, -Infinity, undefined, null, true],
  nested: { deeper: { list: [new Date(0)] } },
  ["__proto__"]: { polluted: true },
});

function typedValues() {
  const buffer = bytesOf(64, 7).buffer;
  return {
    id: "typed",
    ArrayBuffer: bytesOf(8, 1).buffer,
    Uint8Array: new Uint8Array(buffer, 0, 8),
    Uint8ClampedArray: new Uint8ClampedArray(buffer, 8, 8),
    Int8Array: new Int8Array(buffer, 16, 8),
    Uint16Array: new Uint16Array(buffer, 24, 4),
    Int16Array: new Int16Array(buffer, 32, 4),
    Uint32Array: new Uint32Array(buffer, 40, 2),
    Int32Array: new Int32Array(buffer, 48, 2),
    Float32Array: new Float32Array([1.5, -2.25]),
    Float64Array: new Float64Array([Math.PI]),
    DataView: new DataView(buffer, 3, 5),
    BigInt64Array: new BigInt64Array([-5n]),
    BigUint64Array: new BigUint64Array([7n]),
  };
}

const BLOB_SIZES = [0, 1, CHUNK_BYTES, CHUNK_BYTES + 1, 600_000];

async function seedSource(factory: IDBFactory, storage: MemoryStorage) {
  storage.setItem("korvane-local-kvthings:owner", OWNER);
  storage.setItem("theme", "dark");
  storage.setItem("korvane-local-kvthings:pending-delete:thing-9", "1");
  storage.setItem("unrelated", "not carried");
  await put(factory, "localThings", sourceThing());
  await put(factory, "events", typedValues());
  for (const [i, size] of BLOB_SIZES.entries()) {
    const data = new Blob([bytesOf(size, i)], { type: i === 1 ? "" : "application/x-test" });
    await put(factory, "localThingAttachmentBlobs", { storageKey: `att-${i}`, thingId: "thing-1", data });
  }
  // messages: rows 1 to 3; the generator moved on to 10 by a row since deleted.
  for (let i = 0; i < 3; i++) await put(factory, "messages", { sessionId: "s", text: `m${i}` });
  await put(factory, "messages", { id: 9, sessionId: "s" });
  const db = await openLocalDatabase(factory);
  const tx = db.transaction("messages", "readwrite");
  tx.objectStore("messages").delete(9);
  await transactionSettled(tx);
  db.close();
}

interface Staged {
  files: Map<number, Uint8Array[]>;
  manifestBytes: Uint8Array[];
}

/** Exports the source as its page does, into chunk lists standing in for the staged files. */
async function exportAccount(factory: IDBFactory, storage: MemoryStorage) {
  const staged: Staged = { files: new Map(), manifestBytes: [] };
  const sends: { fileId: number; offset: number; size: number }[] = [];
  const snapshot = await readSource(factory, storage, OWNER, emptySchema());
  const manifest = await exportChunks(snapshot, async ({ fileId, offset, bytes }) => {
    sends.push({ fileId, offset, size: bytes.length });
    staged.files.set(fileId, [...(staged.files.get(fileId) ?? []), bytes.slice()]);
  });
  const descriptor = await exportManifest(manifest, async ({ bytes }) => {
    staged.manifestBytes.push(bytes.slice());
  });
  return { staged, sends, manifest, descriptor };
}

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) out.set(part, (at += part.length) - part.length);
  return out;
}

const chunkLoader = (staged: Staged) => async (fileId: number, offset: number, length: number) =>
  concat(staged.files.get(fileId) ?? []).slice(offset, offset + length);

function emptySchema(): EmptySchema {
  return {
    databaseVersion: 180,
    tables: [...LOCAL_DB_STORES]
      .sort((a, b) => (a.name < b.name ? -1 : 1))
      .map((store) => ({
        name: store.name,
        keyPath: store.keyPath,
        autoIncrement: store.autoIncrement,
        indexes: store.indexes.map((index) => ({ ...index })),
        records: [],
        ...(store.autoIncrement ? { nextKey: 1 } : {}),
      })),
  };
}

async function migrated() {
  const source = new IDBFactory();
  const sourceStorage = new MemoryStorage();
  await seedSource(source, sourceStorage);
  const exported = await exportAccount(source, sourceStorage);
  const whole = concat(exported.staged.manifestBytes);
  const manifest = await loadManifest(exported.descriptor, async (offset, length) =>
    whole.slice(offset, offset + length),
  );
  return { source, sourceStorage, ...exported, loaded: manifest };
}

/** A loaded manifest to restore, with its staged chunks. */
async function freshManifest() {
  const m = await migrated();
  return { manifest: m.loaded, load: chunkLoader(m.staged), staged: m.staged };
}

async function rejection(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    return error instanceof Error ? error.message : String(error);
  }
  return "resolved";
}

describe("export, stage, load, restore and read back", () => {
  it("carries every value, blob and generator to another origin", async () => {
    const m = await migrated();
    // Chunks of at most 262,144 bytes, an empty blob as one empty chunk.
    expect(m.sends.filter((send) => send.fileId === 17).map((send) => [send.offset, send.size])).toEqual([
      [0, 262_144],
      [262_144, 262_144],
      [524_288, 75_712],
    ]);
    const blobs = m.manifest.blobs;
    expect(blobs.map((blob) => blob.size)).toEqual([8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 5, 8, 8, ...BLOB_SIZES]);
    const empty = blobs.find((blob) => blob.size === 0)!;
    expect(empty.chunks).toEqual([{ offset: 0, size: 0, sha256: EMPTY_SHA }]);
    expect(m.loaded).toEqual(JSON.parse(JSON.stringify(m.manifest)));
    expect(Object.keys(m.loaded)).toEqual([
      "schemaVersion",
      "databaseVersion",
      "ownerId",
      "tables",
      "localStorage",
      "blobs",
    ]);
    expect(m.loaded.tables.map((table) => table.name)).toEqual([...m.loaded.tables.map((t) => t.name)].sort());
    expect(m.loaded.localStorage).toEqual({
      "korvane-local-kvthings:owner": OWNER,
      theme: "dark",
      "korvane-local-kvthings:pending-delete:thing-9": "1",
    });
    const messages = m.loaded.tables.find((table) => table.name === "messages")!;
    expect(Object.keys(messages)).toEqual(["name", "keyPath", "autoIncrement", "indexes", "records", "nextKey"]);
    expect(messages.nextKey).toBe(10);
    // The export only reads: the source's generator did not move.
    expect(
      (await read(m.source, m.sourceStorage, OWNER)).manifest.tables.find((t) => t.name === "messages")!.nextKey,
    ).toBe(10);

    const target = new IDBFactory();
    const storage = new MemoryStorage();
    const summary = await restore(target, storage, m.loaded, chunkLoader(m.staged), RUN);
    expect(summary).toEqual({ ownerId: OWNER, tableCount: 15, rowCount: 1 + 1 + 5 + 3, blobCount: 18 });
    expect(storage.getItem("korvane-desktop-migration:run")).toBe(RUN);
    expect(storage.getItem("unrelated")).toBeNull();
    // The owner key is the last write.
    expect(storage.entries().at(-1)).toEqual(["korvane-local-kvthings:owner", OWNER]);

    const [thing] = (await all(target, "localThings")) as ReturnType<typeof sourceThing>[];
    const expected = sourceThing();
    expect(thing).toEqual(expected);
    expect(Object.getPrototypeOf(thing)).toBe(Object.prototype);
    expect(Object.getOwnPropertyDescriptor(thing, "__proto__")?.value).toEqual({ polluted: true });
    const [typed] = (await all(target, "events")) as Record<string, unknown>[];
    for (const [kind, value] of Object.entries(typedValues())) {
      if (kind === "id") continue;
      const restored = typed[kind] as ArrayBufferView | ArrayBuffer;
      expect(Object.prototype.toString.call(restored), kind).toBe(`[object ${kind}]`);
      const view = (v: ArrayBufferView | ArrayBuffer) =>
        v instanceof ArrayBuffer ? new Uint8Array(v) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
      // Only the viewed bytes travelled: the restored view spans its own buffer.
      expect(view(restored), kind).toEqual(view(value as ArrayBufferView));
    }
    const attachments = (await all(target, "localThingAttachmentBlobs")) as { storageKey: string; data: Blob }[];
    for (const [i, size] of BLOB_SIZES.entries()) {
      const data = attachments.find((a) => a.storageKey === `att-${i}`)!.data;
      expect(data.size).toBe(size);
      expect(data.type).toBe(i === 1 ? "" : "application/x-test");
      expect(Buffer.from(await data.arrayBuffer()).equals(bytesOf(size, i)), `att-${i}`).toBe(true);
    }
    // Rows 1 to 3 and nothing else; the generator continues at 10.
    const db = await openLocalDatabase(target);
    const keys = await requestResult(db.transaction("messages").objectStore("messages").getAllKeys());
    expect(keys).toEqual([1, 2, 3]);
    const tx = db.transaction("messages", "readwrite");
    const added = await requestResult(tx.objectStore("messages").add({ sessionId: "s" }));
    expect(added).toBe(10);
    tx.abort();
    db.close();
    // The verification after a restart reads the same back.
    expect(await verify(target, storage, m.loaded)).toEqual(summary);
  });

  it("restores over a stray permitted key, a set owner key and an earlier attempt of the same run", async () => {
    const { manifest, load } = await freshManifest();
    const target = new IDBFactory();
    const storage = new MemoryStorage();
    storage.setItem("korvane-local-kvthings:owner", "someone-else");
    storage.setItem("korvane-ui-settings", "{}");
    storage.setItem("korvane-local-kvthings:pending-purge:x", "1");
    storage.setItem("not-permitted", "stays");
    await restore(target, storage, manifest, load, RUN);
    expect(storage.getItem("korvane-ui-settings")).toBeNull();
    expect(storage.getItem("korvane-local-kvthings:pending-purge:x")).toBeNull();
    expect(storage.getItem("not-permitted")).toBe("stays");
    expect(storage.getItem("korvane-local-kvthings:owner")).toBe(OWNER);
    // A retry of the same run clears and refills, whatever the first attempt left.
    await put(target, "calendars", { id: "left-over" });
    storage.setItem("theme", "light");
    await expect(restore(target, storage, manifest, load, RUN)).resolves.toMatchObject({ rowCount: 10 });
    expect(await all(target, "calendars")).toEqual([]);
    expect(storage.getItem("theme")).toBe("dark");
  });

  it("restores an out-of-line auto-increment table with its generator and leaves no sentinel", async () => {
    const { manifest, load } = await freshManifest();
    const extra = (name: string, keyPath: string | null, nextKey: number, keys: number[]) => ({
      name,
      keyPath,
      autoIncrement: true,
      indexes: [],
      records: keys.map((key) => ({
        key: ["value", key],
        value: keyPath
          ? [
              "object",
              [[keyPath.split(".")[0], keyPath.includes(".") ? ["object", [["b", ["value", key]]]] : ["value", key]]],
            ]
          : ["value", `v${key}`],
      })),
      nextKey,
    });
    manifest.tables.push(
      extra("zNested", "a.b", 10, [1, 2, 3]),
      extra("zOutOfLine", null, 10, [1, 2]),
      extra("zTouching", null, 3, [2]),
      extra("zUnmoved", null, 1, []),
    );
    const target = new IDBFactory();
    await restore(target, new MemoryStorage(), manifest, load, RUN);
    const db = await new Promise<IDBDatabase>((resolve) => {
      const request = target.open("db");
      request.onsuccess = () => resolve(request.result);
    });
    for (const [name, rows, next] of [
      ["zNested", 3, 10],
      ["zOutOfLine", 2, 10],
      ["zTouching", 1, 3],
      ["zUnmoved", 0, 1],
    ] as const) {
      const tx = db.transaction(name, "readwrite");
      expect(await requestResult(tx.objectStore(name).count()), name).toBe(rows);
      const value = name === "zNested" ? {} : "probe";
      expect(await requestResult(tx.objectStore(name).add(value)), name).toBe(next);
      tx.abort();
    }
    db.close();
  });
});

describe("restore refusals", () => {
  type Case = [string, string, (m: Manifest) => void, string?];
  const cases: Case[] = [
    [
      "a number value for a permitted key",
      "MIGRATION_STORAGE_KEY_DENIED",
      (m) => ((m.localStorage as Record<string, unknown>).theme = 1),
    ],
    [
      "a key outside the permitted set",
      "MIGRATION_STORAGE_KEY_DENIED",
      (m) => (m.localStorage["korvane-authenticated"] = "1"),
    ],
    ["an uppercase run id", "MIGRATION_MANIFEST_INVALID", () => undefined, RUN.toUpperCase()],
    ["a run id of 31 digits", "MIGRATION_MANIFEST_INVALID", () => undefined, RUN.slice(1)],
    ["schema version 2", "MIGRATION_MANIFEST_INVALID", (m) => (m.schemaVersion = 2)],
    ["database version 179", "MIGRATION_MANIFEST_INVALID", (m) => (m.databaseVersion = 179)],
    [
      "an owner key of another owner",
      "MIGRATION_MANIFEST_INVALID",
      (m) => (m.localStorage["korvane-local-kvthings:owner"] = "x"),
    ],
    [
      "no sessions table",
      "MIGRATION_MANIFEST_INVALID",
      (m) => (m.tables = m.tables.filter((t) => t.name !== "sessions")),
    ],
    [
      "a table without records",
      "MIGRATION_MANIFEST_INVALID",
      (m) => delete (m.tables[0] as Partial<Manifest["tables"][0]>).records,
    ],
    ["a blob with an empty chunk list", "MIGRATION_BLOB_INVALID", (m) => (m.blobs[0].chunks = [])],
    ["a blob whose id is not its place", "MIGRATION_BLOB_INVALID", (m) => (m.blobs[1].id = 2)],
    ["a chunk after a gap", "MIGRATION_CHUNK_INVALID", (m) => (m.blobs.at(-1)!.chunks[1].offset += 1)],
    [
      "a chunk over 262,144 bytes",
      "MIGRATION_CHUNK_INVALID",
      (m) => (m.blobs.at(-1)!.chunks[0].size = CHUNK_BYTES + 1),
    ],
    [
      "a chunk of another digest",
      "MIGRATION_CHUNK_INVALID",
      (m) => (m.blobs.at(-1)!.chunks[0].sha256 = "0".repeat(64)),
    ],
    ["a blob size beyond its chunks", "MIGRATION_BLOB_SIZE", (m) => (m.blobs.at(-1)!.size += 1)],
    [
      "a blob value of another size",
      "MIGRATION_BLOB_MISMATCH",
      (m) => (records(m, "localThingAttachmentBlobs")[0].value = ["blob", 13, 99, ""]),
    ],
    [
      "a bytes value naming no blob",
      "MIGRATION_BLOB_MISSING",
      (m) => (records(m, "events")[0].value = ["bytes", 99, "Uint8Array"]),
    ],
    [
      "a bytes value of kind Buffer",
      "MIGRATION_BINARY_TYPE_INVALID",
      (m) => (records(m, "events")[0].value = ["bytes", 0, "Buffer"]),
    ],
    ["an unknown tag", "MIGRATION_UNKNOWN_VALUE", (m) => (records(m, "localThings")[0].value = ["regexp", "x"])],
    [
      "a value tag holding an object",
      "MIGRATION_UNKNOWN_VALUE",
      (m) => (records(m, "localThings")[0].value = ["value", { a: 1 }]),
    ],
  ];
  function records(m: Manifest, name: string) {
    return m.tables.find((table) => table.name === name)!.records;
  }

  it.each(cases)("%s: %s, the target unchanged", async (_, code, change, runId) => {
    const { manifest, load } = await freshManifest();
    change(manifest);
    const target = new IDBFactory();
    const storage = new MemoryStorage();
    expect(await rejection(restore(target, storage, manifest, load, runId ?? RUN))).toBe(code);
    expect(storage.length).toBe(0);
    expect(await target.databases()).toEqual([]);
  });

  it("refuses an activated origin, another run's origin and an origin holding data", async () => {
    const { manifest, load } = await freshManifest();
    const storage = new MemoryStorage();
    storage.setItem("korvane-desktop-migration:activated", RUN);
    expect(await rejection(restore(new IDBFactory(), storage, manifest, load, RUN))).toBe(
      "MIGRATION_TARGET_ALREADY_ACTIVE",
    );
    storage.clear();
    storage.setItem("korvane-desktop-migration:run", "f".repeat(32));
    expect(await rejection(restore(new IDBFactory(), storage, manifest, load, RUN))).toBe("MIGRATION_TARGET_OTHER_RUN");

    // "db" with one row and no run marker.
    const holding = new IDBFactory();
    await put(holding, "calendars", { id: "c" });
    expect(await rejection(restore(holding, new MemoryStorage(), manifest, load, RUN))).toBe(
      "MIGRATION_TARGET_NOT_EMPTY",
    );
    // An empty "db" with the owner key set.
    const owned = new IDBFactory();
    (await openLocalDatabase(owned)).close();
    const ownedStorage = new MemoryStorage();
    ownedStorage.setItem("korvane-local-kvthings:owner", OWNER);
    expect(await rejection(restore(owned, ownedStorage, manifest, load, RUN))).toBe("MIGRATION_TARGET_NOT_EMPTY");
    expect(ownedStorage.getItem("korvane-desktop-migration:run")).toBeNull();
    // The same target with the run marker of this run is cleared and refilled.
    const marked = new MemoryStorage();
    marked.setItem("korvane-desktop-migration:run", RUN);
    await restore(holding, marked, manifest, load, RUN);
    expect(await all(holding, "calendars")).toEqual([]);
  });

  it("refuses a target database of another schema", async () => {
    const { manifest, load } = await freshManifest();
    const older = new IDBFactory();
    await new Promise<void>((resolve) => {
      const request = older.open("db", 179);
      request.onupgradeneeded = () => request.result.createObjectStore("events");
      request.onsuccess = () => (request.result.close(), resolve());
    });
    expect(await rejection(restore(older, new MemoryStorage(), manifest, load, RUN))).toBe(
      "MIGRATION_TARGET_SCHEMA_MISMATCH",
    );

    const otherIndex = structuredClone(manifest);
    otherIndex.tables.find((t) => t.name === "localThings")!.indexes[0].unique = true;
    const existing = new IDBFactory();
    (await openLocalDatabase(existing)).close();
    expect(await rejection(restore(existing, new MemoryStorage(), otherIndex, load, RUN))).toBe(
      "MIGRATION_TARGET_SCHEMA_MISMATCH",
    );
  });

  it("fails inside the transaction on unsorted indexes: no record written, the run marker kept", async () => {
    const { manifest, load } = await freshManifest();
    manifest.tables.find((t) => t.name === "localThings")!.indexes.reverse();
    const target = new IDBFactory();
    const storage = new MemoryStorage();
    expect(await rejection(restore(target, storage, manifest, load, RUN))).toBe("MIGRATION_TARGET_SCHEMA_MISMATCH");
    expect(storage.entries()).toEqual([["korvane-desktop-migration:run", RUN]]);
    // The database created by the attempt stays, with empty stores.
    for (const store of ["events", "localThings", "messages"]) expect(await all(target, store)).toEqual([]);
  });

  it("throws the transaction's own error and writes nothing", async () => {
    const { manifest, load } = await freshManifest();
    // Two things with the same id under a unique index.
    const sessions = manifest.tables.find((t) => t.name === "sessions")!;
    sessions.indexes = [{ name: "byUpdatedAt", keyPath: "updatedAt", unique: true, multiEntry: false }];
    const row = (id: string) => ({
      key: ["value", id],
      value: [
        "object",
        [
          ["id", ["value", id]],
          ["updatedAt", ["value", 1]],
        ],
      ],
    });
    sessions.records = [row("a"), row("b")];
    const target = new IDBFactory();
    const storage = new MemoryStorage();
    const error = await restore(target, storage, manifest, load, RUN).catch((e: unknown) => e);
    expect((error as DOMException).name).toBe("ConstraintError");
    expect(await all(target, "localThings")).toEqual([]);
    expect(storage.getItem("korvane-local-kvthings:owner")).toBeNull();
  });

  it("passes a chunk loader's error through and refuses a short chunk", async () => {
    const { manifest, load } = await freshManifest();
    const refusal = new Error("MIGRATION_READ_FAILED");
    await expect(
      restore(new IDBFactory(), new MemoryStorage(), manifest, () => Promise.reject(refusal), RUN),
    ).rejects.toBe(refusal);
    const short = async (fileId: number, offset: number, length: number) =>
      (await load(fileId, offset, length)).slice(1);
    expect(await rejection(restore(new IDBFactory(), new MemoryStorage(), manifest, short, RUN))).toBe(
      "MIGRATION_CHUNK_INVALID",
    );
    // A JSON array of integers is a byte answer as well; one holding 256 is not.
    const numbers = async (fileId: number, offset: number, length: number) =>
      Array.from(await load(fileId, offset, length));
    await expect(restore(new IDBFactory(), new MemoryStorage(), manifest, numbers, RUN)).resolves.toMatchObject({
      blobCount: 18,
    });
    const wide = async (fileId: number, offset: number, length: number) =>
      length ? [256, ...(await numbers(fileId, offset, length)).slice(1)] : [];
    expect(await rejection(restore(new IDBFactory(), new MemoryStorage(), manifest, wide, RUN))).toBe(
      "MIGRATION_CHUNK_INVALID",
    );
  });
});

describe("read-back", () => {
  async function restored() {
    const { manifest, load } = await freshManifest();
    const target = new IDBFactory();
    const storage = new MemoryStorage();
    await restore(target, storage, manifest, load, RUN);
    return { manifest, target, storage };
  }

  it("fails on an extra permitted key, unsorted tables and changed blob bytes", async () => {
    const { manifest, target, storage } = await restored();
    storage.setItem("korvane-nav-user-compact:v1", "1");
    expect(await rejection(verify(target, storage, manifest))).toBe("MIGRATION_READBACK_MISMATCH");
    storage.removeItem("korvane-nav-user-compact:v1");
    expect(await rejection(verify(target, storage, { ...manifest, tables: [...manifest.tables].reverse() }))).toBe(
      "MIGRATION_READBACK_MISMATCH",
    );
    // Local-storage order does not count.
    const reordered = {
      ...manifest,
      localStorage: Object.fromEntries(Object.entries(manifest.localStorage).reverse()),
    };
    await expect(verify(target, storage, reordered)).resolves.toMatchObject({ ownerId: OWNER });

    const rows = (await all(target, "localThingAttachmentBlobs")) as { storageKey: string; data: Blob }[];
    const row = rows.find((r) => r.storageKey === "att-2")!;
    await put(target, "localThingAttachmentBlobs", {
      ...row,
      data: new Blob([new Uint8Array(row.data.size).fill(9)], { type: row.data.type }),
    });
    expect(await rejection(verify(target, storage, manifest))).toBe("MIGRATION_READBACK_BLOB_MISMATCH");
  });

  it("is not failed by a permitted key that the target held before the restore", async () => {
    // The restore removes it; only a key that appears after the restore fails the read-back.
    const { manifest, load } = await freshManifest();
    const target = new IDBFactory();
    const storage = new MemoryStorage();
    storage.setItem("korvane-list-preferences", "stray");
    await expect(restore(target, storage, manifest, load, RUN)).resolves.toMatchObject({ tableCount: 15 });
    expect(storage.getItem("korvane-list-preferences")).toBeNull();
  });
});

describe("reading a source", () => {
  it("refuses another owner, a pending or guarded wipe, a missing or older database", async () => {
    const factory = new IDBFactory();
    const storage = new MemoryStorage();
    expect(await rejection(read(factory, storage, OWNER))).toBe("MIGRATION_OWNER_MISMATCH");
    storage.setItem("korvane-local-kvthings:owner", OWNER);
    expect(await rejection(read(factory, storage, ""))).toBe("MIGRATION_OWNER_MISMATCH");
    expect(await rejection(read(factory, storage, OWNER))).toBe("MIGRATION_SOURCE_MISSING");
    // The refused open did not create the database.
    expect(await factory.databases()).toEqual([]);

    storage.setItem("korvane-local-kvthings:wipe-pending", "1");
    expect(await rejection(read(factory, storage, OWNER))).toBe("MIGRATION_WIPE_PENDING");
    storage.setItem("korvane-local-kvthings:wipe-pending", "");
    storage.setItem("korvane-local-kvthings:wipe-guard-until", String(Date.now() + 60_000));
    // The clock was taken when the library loaded: a replaced Date.now changes nothing.
    vi.spyOn(Date, "now").mockReturnValue(Date.now() + 3_600_000);
    expect(await rejection(read(factory, storage, OWNER))).toBe("MIGRATION_WIPE_PENDING");
    vi.restoreAllMocks();
    storage.setItem("korvane-local-kvthings:wipe-guard-until", String(Date.now() - 1));

    await new Promise<void>((resolve) => {
      const request = factory.open("db", 179);
      request.onupgradeneeded = () => request.result.createObjectStore("events");
      request.onsuccess = () => (request.result.close(), resolve());
    });
    expect(await rejection(read(factory, storage, OWNER))).toBe("MIGRATION_SCHEMA_UNSUPPORTED");
    const missingStore = new IDBFactory();
    await new Promise<void>((resolve) => {
      const request = missingStore.open("db", 180);
      request.onupgradeneeded = () => request.result.createObjectStore("events");
      request.onsuccess = () => (request.result.close(), resolve());
    });
    expect(await rejection(read(missingStore, storage, OWNER))).toBe("MIGRATION_SCHEMA_UNSUPPORTED");
  });

  it("refuses a value that cannot be encoded, and a generator that cannot give a key", async () => {
    const factory = new IDBFactory();
    const storage = new MemoryStorage();
    storage.setItem("korvane-local-kvthings:owner", OWNER);
    await put(factory, "calendars", { id: "c", pattern: /x/ });
    expect(await rejection(read(factory, storage, OWNER))).toBe("MIGRATION_UNSUPPORTED_VALUE");

    const exhausted = new IDBFactory();
    await put(exhausted, "messages", { id: 2 ** 53, sessionId: "s" });
    expect(await rejection(read(exhausted, storage, OWNER))).toBe("MIGRATION_KEY_PROBE_FAILED");
  });

  it("shows an account without a database to be empty", async () => {
    const factory = new IDBFactory();
    const storage = new MemoryStorage();
    storage.setItem("theme", "dark");
    const snapshot = await readSource(factory, storage, OWNER, emptySchema());
    expect(snapshot.blobs).toEqual([]);
    expect(snapshot.manifest.localStorage).toEqual({ theme: "dark", "korvane-local-kvthings:owner": OWNER });
    expect(snapshot.manifest.tables).toEqual(emptySchema().tables);
    expect(storage.getItem("korvane-local-kvthings:owner")).toBeNull();

    expect(await rejection(readSource(factory, storage, "", emptySchema()))).toBe("MIGRATION_OWNER_MISMATCH");
    storage.setItem("korvane-local-kvthings:owner", "other");
    expect(await rejection(readSource(factory, storage, OWNER, emptySchema()))).toBe("MIGRATION_OWNER_MISMATCH");
    storage.setItem("korvane-local-kvthings:owner", OWNER);
    storage.setItem("korvane-local-kvthings:wipe-pending", "yes");
    expect(await rejection(readSource(factory, storage, OWNER, emptySchema()))).toBe("MIGRATION_WIPE_PENDING");
    storage.removeItem("korvane-local-kvthings:wipe-pending");
    const withRows = emptySchema();
    withRows.tables[0].records = [{ key: ["value", 1], value: ["value", 1] }];
    for (const schema of [
      { ...emptySchema(), databaseVersion: 179 },
      { ...emptySchema(), tables: emptySchema().tables.slice(1) },
      withRows,
    ])
      expect(await rejection(readSource(factory, storage, OWNER, schema))).toBe("MIGRATION_SCHEMA_UNSUPPORTED");

    // An empty account restores and reads back.
    const exported = await exportManifest(
      (await readSource(factory, storage, OWNER, emptySchema())).manifest,
      async () => undefined,
    );
    expect(exported.size).toBeGreaterThan(0);
    const manifest = (await readSource(factory, storage, OWNER, emptySchema())).manifest;
    await expect(
      restore(new IDBFactory(), new MemoryStorage(), manifest, async () => new Uint8Array(), RUN),
    ).resolves.toEqual({
      ownerId: OWNER,
      tableCount: 15,
      rowCount: 0,
      blobCount: 0,
    });
  });
});

describe("chunk transport", () => {
  // Two blobs, the first of six chunks; `send` stands in for the native append.
  const snapshot = (): Snapshot => {
    const blobs = [new Blob([bytesOf(5 * CHUNK_BYTES + 7, 1)]), new Blob([bytesOf(3, 2)])];
    const manifest = { ...emptySchema(), schemaVersion: 1, ownerId: OWNER, localStorage: {}, blobs: [] };
    return {
      manifest: { ...manifest, blobs: blobs.map((blob, id) => ({ id, size: blob.size, type: "", chunks: [] })) },
      blobs,
    };
  };

  it("sends a blob's chunks in order with four awaiting answers, and the next blob once they are answered", async () => {
    const sent: { chunk: string; answered: number }[] = [];
    const answers: ReturnType<typeof deferred>[] = [];
    let answered = 0;
    const exporting = exportChunks(snapshot(), async ({ fileId, offset }) => {
      sent.push({ chunk: `${fileId}@${offset}`, answered });
      answers.push(deferred());
      await answers[answers.length - 1].promise;
    });
    await vi.waitFor(() => expect(sent).toHaveLength(4));
    for (let i = 0; i < 7; i++) {
      await vi.waitFor(() => expect(answers.length).toBeGreaterThan(i));
      answered++;
      answers[i].resolve(null);
    }
    const manifest = await exporting;
    expect(sent.map((s) => s.chunk)).toEqual([...[0, 1, 2, 3, 4, 5].map((i) => `0@${i * CHUNK_BYTES}`), "1@0"]);
    // Four went before any answer, every later one of the blob after the answers of all but four
    // before it, and the next blob's after every chunk of the first.
    expect(sent.slice(0, 4).map((s) => s.answered)).toEqual([0, 0, 0, 0]);
    expect(sent[4].answered).toBeGreaterThanOrEqual(1);
    expect(sent[5].answered).toBeGreaterThanOrEqual(2);
    expect(sent[6].answered).toBe(6);
    expect(manifest.blobs[0].chunks.map((chunk) => chunk.size)).toEqual([...Array(5).fill(CHUNK_BYTES), 7]);
  });

  it.each([0, 1, 16 * CHUNK_BYTES - 1, 16 * CHUNK_BYTES, 16 * CHUNK_BYTES + 1, 33 * CHUNK_BYTES + 5])(
    "sends a blob of %i bytes as its consecutive chunks with their digests",
    async (size) => {
      const bytes = bytesOf(size, 3);
      const blob = new Blob([bytes]);
      const manifest = { ...emptySchema(), schemaVersion: 1, ownerId: OWNER, localStorage: {} };
      const received: Uint8Array[] = [];
      const exported = await exportChunks(
        { manifest: { ...manifest, blobs: [{ id: 0, size, type: "", chunks: [] }] }, blobs: [blob] },
        async ({ offset, bytes: piece, sha256 }) => {
          expect(offset).toBe(received.reduce((sum, part) => sum + part.length, 0));
          expect(sha256).toBe(createHash("sha256").update(piece).digest("hex"));
          received.push(piece.slice());
        },
      );
      expect(Buffer.from(concat(received)).equals(Buffer.from(bytes))).toBe(true);
      expect(exported.blobs[0].chunks.map((chunk) => chunk.size)).toEqual(received.map((part) => part.length));
      expect(received.length).toBe(Math.max(1, Math.ceil(size / CHUNK_BYTES)));
    },
  );

  it("ends with a failing chunk's error and sends nothing once it has come, the next blob neither", async () => {
    const sent: string[] = [];
    const failure = await exportChunks(snapshot(), async ({ fileId, offset }) => {
      sent.push(`${fileId}@${offset}`);
      // As the native side answers: the failing chunk is not stored, so those after it leave a gap.
      if (offset === CHUNK_BYTES) throw "MIGRATION_CHUNK_INVALID";
      if (offset > CHUNK_BYTES) throw "MIGRATION_CHUNK_GAP";
    }).catch((error: unknown) => error);
    expect(failure).toBe("MIGRATION_CHUNK_INVALID");
    expect(sent).toEqual(["0@0", `0@${CHUNK_BYTES}`]);
  });
});

describe("manifest transport", () => {
  it("sends compact JSON in chunks and loads it back", async () => {
    const manifest = {
      ...emptySchema(),
      schemaVersion: 1,
      ownerId: OWNER,
      localStorage: {},
      blobs: [],
      filler: "x".repeat(600_000),
    };
    const pieces: { offset: number; bytes: Uint8Array }[] = [];
    const descriptor = await exportManifest(manifest as unknown as Manifest, async ({ offset, bytes }) => {
      pieces.push({ offset, bytes: bytes.slice() });
    });
    expect(pieces.map((piece) => [piece.offset, piece.bytes.length])).toEqual([
      [0, 262_144],
      [262_144, 262_144],
      [524_288, descriptor.size - 524_288],
    ]);
    const whole = concat(pieces.map((piece) => piece.bytes));
    expect(new TextDecoder().decode(whole)).toBe(JSON.stringify(manifest));
    const asked: number[][] = [];
    const loaded = await loadManifest(descriptor, async (offset, length, into) => {
      asked.push([offset, length, into.length]);
      into.set(whole.subarray(offset, offset + length));
      return into;
    });
    expect(loaded).toEqual(manifest);
    expect(asked.map(([offset, length]) => [offset, length])).toEqual(
      pieces.map((piece) => [piece.offset, piece.bytes.length]),
    );
    expect(await rejection(exportManifest(undefined as unknown as Manifest, async () => undefined))).toBe(
      "MIGRATION_MANIFEST_INVALID",
    );
  });

  it.each([
    ["size 0", { size: 0, sha256: EMPTY_SHA }],
    ["an uppercase digest", { size: 1, sha256: EMPTY_SHA.toUpperCase() }],
    ["no descriptor", null],
    ["an unsafe size", { size: 2 ** 53, sha256: EMPTY_SHA }],
  ])("refuses a descriptor with %s before loading anything", async (_, descriptor) => {
    const load = vi.fn();
    expect(await rejection(loadManifest(descriptor, load))).toBe("MIGRATION_MANIFEST_DESCRIPTOR_INVALID");
    expect(load).not.toHaveBeenCalled();
  });

  it("refuses a wrong piece, a wrong digest and text that is not UTF-8", async () => {
    const text = new TextEncoder().encode('{"a":1}');
    const descriptor = { size: text.length, sha256: await sha256(text) };
    expect(await rejection(loadManifest(descriptor, async () => text.slice(1)))).toBe(
      "MIGRATION_MANIFEST_CHUNK_INVALID",
    );
    expect(await rejection(loadManifest(descriptor, async () => [...text.slice(1), 256]))).toBe(
      "MIGRATION_MANIFEST_CHUNK_INVALID",
    );
    expect(await rejection(loadManifest(descriptor, async () => "text"))).toBe("MIGRATION_MANIFEST_CHUNK_INVALID");
    expect(await rejection(loadManifest({ ...descriptor, sha256: EMPTY_SHA }, async () => text))).toBe(
      "MIGRATION_MANIFEST_HASH_MISMATCH",
    );
    const invalid = new Uint8Array([0x7b, 0xff, 0x7d]);
    const error = await loadManifest({ size: 3, sha256: await sha256(invalid) }, async () => invalid).catch(
      (e: unknown) => e,
    );
    expect(error).toBeInstanceOf(TypeError);
  });
});

async function sha256(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

describe("decoding", () => {
  const blob = new Blob([new Uint8Array([1, 2, 3, 4])], { type: "x/y" });
  it.each([
    ["undefined", ["undefined"], undefined],
    ["value", ["value", "text"], "text"],
    ["number", ["number", "-Infinity"], -Infinity],
    ["bigint", ["bigint", "-12345678901234567890"], -12345678901234567890n],
    ["date", ["date", "2026-12-14T09:00:00.000Z"], new Date("2026-12-14T09:00:00.000Z")],
    ["array", ["array", [["value", 1], ["undefined"]]], [1, undefined]],
    [
      "map",
      [
        "map",
        [
          [
            ["value", "k"],
            ["set", [["value", 1]]],
          ],
        ],
      ],
      new Map([["k", new Set([1])]]),
    ],
    ["object", ["object", [["a", ["value", null]]]], { a: null }],
  ])("decodes %s", (_, encoded, value) => {
    expect(decode(encoded, [])).toEqual(value);
  });

  it("checks blobs, refuses bytes synchronously, and decodes them asynchronously", async () => {
    expect(decode(["blob", 0, 4, "x/y"], [blob])).toBe(blob);
    for (const form of [
      ["blob", 0, 5, "x/y"],
      ["blob", 0, 4, ""],
      ["blob", 1, 4, "x/y"],
    ])
      expect(() => decode(form, [blob])).toThrow("MIGRATION_BLOB_MISMATCH");
    expect(() => decode(["bytes", 0, "Uint8Array"], [blob])).toThrow("MIGRATION_BINARY_VALUE_REQUIRES_ASYNC_DECODE");
    expect(() => decode(["date", "not a date"], [])).toThrow("MIGRATION_UNKNOWN_VALUE");
    expect(() => decode(["bigint", "1.5"], [])).toThrow("MIGRATION_UNKNOWN_VALUE");
    expect(() => decode("value", [])).toThrow("MIGRATION_UNKNOWN_VALUE");
    const decoded = (await decodeAsync(
      [
        "map",
        [
          [
            ["bytes", 0, "Uint16Array"],
            ["bytes", 0, "DataView"],
          ],
        ],
      ],
      [blob],
    )) as Map<Uint16Array, DataView>;
    const [[key, value]] = [...decoded];
    expect(key).toBeInstanceOf(Uint16Array);
    expect(value).toBeInstanceOf(DataView);
    expect(key.buffer).not.toBe(value.buffer);
    expect(await rejection(decodeAsync(["bytes", 0, "Buffer"], [blob]))).toBe("MIGRATION_BINARY_TYPE_INVALID");
    expect(await rejection(decodeAsync(["array", [["bytes", 3, "Uint8Array"]]], [blob]))).toBe(
      "MIGRATION_BLOB_MISSING",
    );
  });

  it('rejects an abort without an error as "Transaction aborted"', async () => {
    const db = await openLocalDatabase(new IDBFactory());
    const tx = db.transaction("events", "readwrite");
    const settled = transactionSettled(tx);
    tx.abort();
    expect(await rejection(settled)).toBe("Transaction aborted");
    db.close();
  });

  it("publishes its members in order", () => {
    expect(Object.keys(migrationDatabase)).toEqual([
      "read",
      "readSource",
      "restore",
      "exportChunks",
      "exportManifest",
      "loadManifest",
      "verify",
      "decode",
      "requiredStores",
      "chunkBytes",
    ]);
    expect(migrationDatabase.requiredStores).toEqual(LOCAL_DB_STORES.map((store) => store.name));
    expect(migrationDatabase.chunkBytes).toBe(262_144);
  });
});
