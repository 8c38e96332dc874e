// The migration's database library: it reads a web origin's offline data (the IndexedDB database "db"
// and the permitted local-storage keys) into a migration manifest, sends the manifest and its blobs in
// checksummed chunks, loads a staged manifest back, restores it into another origin and reads the
// restored data back to prove it equal. The service's source page exports with it, the target page of
// the app's own origin restores with it; both load the same file, "/migration-database.js", as a classic
// script that publishes the global `KorvaneMigrationDatabase` (database-global.ts).
//
// Every failure is an Error whose message is an upper-case code; errors of IndexedDB and of the
// caller's functions pass through unchanged.
import { LOCAL_DB_NAME, LOCAL_DB_VERSION, REQUIRED_STORE_NAMES } from "../host/store/schema";
import {
  ACTIVE_LIST_ID_KEY,
  ACTIVE_LIST_SECTION_KEY,
  INTEGRITY_PROBE_KEY,
  LAST_FULL_RECONCILE_KEY,
  LISTS_SNAPSHOT_KEY,
  LIST_PREFERENCES_KEY,
  NAV_USER_COMPACT_KEY,
  OWNER_KEY,
  PENDING_DELETES_KEY,
  PENDING_POSITIONS_KEY,
  PENDING_PURGE_PREFIX,
  SYNC_CURSOR_KEY,
  TASK_CREATION_PREFERENCES_KEY,
  THINGS_CACHE_KEY,
  WIPE_GUARD_UNTIL_KEY,
  WIPE_PENDING_KEY,
} from "../host/store/storage-keys";
import { piecesInFlight } from "../native/pieces-in-flight";
import { ACTIVATION_MARKER_KEY, CHUNK_BYTES, RUN_MARKER_KEY } from "./markers";

// The page's own wall clock, taken when this script runs: it is the first script of its pages, so no
// other script can have replaced `Date.now` to make a guarded wipe look expired.
const wallClockNow: () => number = Date.now.bind(Date);

export { ACTIVATION_MARKER_KEY, CHUNK_BYTES, RUN_MARKER_KEY };
const PENDING_DELETE_PREFIX = "korvane-local-kvthings:pending-delete:";

const PERMITTED_KEYS: ReadonlySet<string> = new Set([
  OWNER_KEY,
  THINGS_CACHE_KEY,
  PENDING_DELETES_KEY,
  PENDING_POSITIONS_KEY,
  SYNC_CURSOR_KEY,
  LAST_FULL_RECONCILE_KEY,
  INTEGRITY_PROBE_KEY,
  LIST_PREFERENCES_KEY,
  TASK_CREATION_PREFERENCES_KEY,
  ACTIVE_LIST_SECTION_KEY,
  ACTIVE_LIST_ID_KEY,
  LISTS_SNAPSHOT_KEY,
  NAV_USER_COMPACT_KEY,
  "theme",
  "korvane-ui-settings",
  "korvane-ui-preferences",
]);

/** True for the local-storage keys a migration carries. */
export function permittedKey(key: string): boolean {
  return PERMITTED_KEYS.has(key) || key.startsWith(PENDING_DELETE_PREFIX) || key.startsWith(PENDING_PURGE_PREFIX);
}

/** The part of the Web Storage interface the library uses. */
export interface StorageLike {
  readonly length: number;
  key(index: number): string | null;
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export type KeyPath = string | string[] | null;
/** An encoded value: a JSON array whose first element is its tag. */
export type Encoded = unknown[];

export interface IndexEntry {
  name: string;
  keyPath: string | string[];
  unique: boolean;
  multiEntry: boolean;
}

export interface TableEntry {
  name: string;
  keyPath: KeyPath;
  autoIncrement: boolean;
  indexes: IndexEntry[];
  records: { key: Encoded; value: Encoded }[];
  nextKey?: number;
}

export interface ChunkEntry {
  offset: number;
  size: number;
  sha256: string;
}

export interface BlobEntry {
  id: number;
  size: number;
  type: string;
  chunks: ChunkEntry[];
}

export interface Manifest {
  schemaVersion: number;
  databaseVersion: number;
  ownerId: string;
  tables: TableEntry[];
  localStorage: Record<string, string>;
  blobs: BlobEntry[];
  migrationLocale?: string;
}

export interface Snapshot {
  manifest: Manifest;
  blobs: Blob[];
}

export interface Descriptor {
  size: number;
  sha256: string;
}

export interface Summary {
  ownerId: string;
  tableCount: number;
  rowCount: number;
  blobCount: number;
}

/** The schema of an empty account: the caller's tables, none with records. */
export interface EmptySchema {
  databaseVersion: number;
  tables: TableEntry[];
}

export type LoadChunk = (fileId: number, offset: number, length: number) => Promise<unknown>;

const fail = (code: string): Error => new Error(code);

// ---- digests and bytes ----

function hex(buffer: ArrayBuffer): string {
  const bytes = new Uint8Array(buffer);
  let out = "";
  for (let i = 0; i < bytes.length; i++) out += bytes[i].toString(16).padStart(2, "0");
  return out;
}

/** The SHA-256 of `bytes` in lowercase hexadecimal, from the platform's digest. */
export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  return hex(await crypto.subtle.digest("SHA-256", bytes as BufferSource));
}

async function sliceBytes(blob: Blob, offset: number, length: number): Promise<Uint8Array> {
  return new Uint8Array(await blob.slice(offset, offset + length).arrayBuffer());
}

// A blob is read in windows of 16 chunks: the engine reads a Blob through its network process, and a
// read costs about a millisecond besides its bytes (256 KiB took 1.5 ms, 4 MiB 9 ms), so reading chunk
// by chunk spent more time on the reads than on the bytes.
const READ_WINDOW_BYTES = 16 * CHUNK_BYTES;

/**
 * The chunks of `blob` in order, at least one (an empty blob has one empty chunk), each with its
 * SHA-256. The next window is read while the chunks of one are used, and the digests of a window's
 * chunks are all asked for at once; a failing read or digest is raised when its chunk is reached.
 */
async function* chunksOf(blob: Blob): AsyncGenerator<{ offset: number; bytes: Uint8Array; sha256: string }> {
  let reading: Promise<Uint8Array> | null = sliceBytes(blob, 0, READ_WINDOW_BYTES);
  for (let start = 0; reading; start += READ_WINDOW_BYTES) {
    const window: Uint8Array = await reading;
    const next = start + READ_WINDOW_BYTES;
    reading = next < blob.size ? sliceBytes(blob, next, READ_WINDOW_BYTES) : null;
    reading?.catch(() => {
      // Raised by the await at the top of the next turn, not before.
    });
    const pieces: Uint8Array[] = [];
    for (let at = 0; at < Math.max(1, window.length); at += CHUNK_BYTES)
      pieces.push(window.subarray(at, at + CHUNK_BYTES));
    const digests = pieces.map((piece) => sha256Hex(piece));
    for (const digest of digests)
      digest.catch(() => {
        // Raised by the await when its chunk is reached, not before.
      });
    for (const [i, bytes] of pieces.entries())
      yield { offset: start + i * CHUNK_BYTES, bytes, sha256: await digests[i] };
  }
}

/** A byte answer of exactly `length` bytes (a byte array, or an array of integers 0..255), else null. */
function exactBytes(answer: unknown, length: number): Uint8Array | null {
  if (answer instanceof Uint8Array) return answer.length === length ? answer : null;
  if (!Array.isArray(answer) || answer.length !== length) return null;
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) {
    const value: unknown = answer[i];
    if (typeof value !== "number" || !Number.isInteger(value) || value < 0 || value > 255) return null;
    bytes[i] = value;
  }
  return bytes;
}

// ---- IndexedDB ----

// Settles when the transaction has completed. A failed request rejects with its own error (the
// transaction's error is only set once the abort that follows has begun); an abort rejects with the
// transaction's error, or "Transaction aborted" when it has none.
export function transactionSettled(transaction: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve();
    transaction.onerror = (event) =>
      reject((event.target as IDBRequest | null)?.error ?? transaction.error ?? new Error("Transaction aborted"));
    transaction.onabort = () => reject(transaction.error ?? new Error("Transaction aborted"));
  });
}

/** Opens "db" as it is; a database that would have to be created is refused and not created. */
function openExisting(factory: IDBFactory): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    let upgrading = false;
    const request = factory.open(LOCAL_DB_NAME);
    request.onupgradeneeded = () => {
      upgrading = true;
      request.transaction?.abort();
    };
    request.onsuccess = () => {
      if (upgrading) {
        request.result.close();
        reject(fail("MIGRATION_SOURCE_MISSING"));
      } else resolve(request.result);
    };
    request.onerror = (event) => {
      event.preventDefault();
      reject(
        upgrading ? fail("MIGRATION_SOURCE_MISSING") : (request.error ?? new Error("Opening the database failed")),
      );
    };
  });
}

async function databaseExists(factory: IDBFactory): Promise<boolean> {
  const listed = await factory.databases();
  return listed.some((info) => info.name === LOCAL_DB_NAME);
}

function plainKeyPath(keyPath: string | string[] | null): KeyPath {
  return Array.isArray(keyPath) ? [...keyPath] : keyPath;
}

/** The key the store's generator would give next; the probe's add is aborted, so nothing moves. */
function nextGeneratedKey(db: IDBDatabase, name: string): Promise<number> {
  return new Promise((resolve, reject) => {
    let noted: IDBValidKey | undefined;
    const transaction = db.transaction(name, "readwrite");
    const request = transaction.objectStore(name).add({});
    request.onsuccess = () => {
      noted = request.result;
      transaction.abort();
    };
    request.onerror = (event) => event.preventDefault();
    transaction.oncomplete = () => reject(fail("MIGRATION_KEY_PROBE_FAILED"));
    transaction.onabort = () => {
      if (typeof noted === "number") resolve(noted);
      else reject(transaction.error ?? fail("MIGRATION_KEY_PROBE_FAILED"));
    };
  });
}

// ---- the value encoding ----

function isPlainObject(value: unknown): value is Record<string, unknown> {
  if (value === null || typeof value !== "object") return false;
  const prototype: unknown = Object.getPrototypeOf(value);
  return prototype === null || prototype === Object.prototype;
}

function encode(value: unknown, blobs: Blob[]): Encoded {
  switch (typeof value) {
    case "undefined":
      return ["undefined"];
    case "string":
    case "boolean":
      return ["value", value];
    case "number":
      return Number.isFinite(value) ? ["value", value] : ["number", String(value)];
    case "bigint":
      return ["bigint", value.toString()];
    default:
      break;
  }
  if (value === null) return ["value", null];
  if (value instanceof Date) {
    if (Number.isNaN(value.getTime())) throw fail("MIGRATION_UNSUPPORTED_VALUE");
    return ["date", value.toISOString()];
  }
  if (typeof Blob !== "undefined" && value instanceof Blob) {
    blobs.push(value);
    return ["blob", blobs.length - 1, value.size, value.type];
  }
  if (value instanceof ArrayBuffer) {
    blobs.push(new Blob([value]));
    return ["bytes", blobs.length - 1, "ArrayBuffer"];
  }
  if (ArrayBuffer.isView(value)) {
    // Only the viewed bytes travel.
    const bytes = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
    blobs.push(new Blob([bytes.slice()]));
    return ["bytes", blobs.length - 1, Object.prototype.toString.call(value).slice(8, -1)];
  }
  if (Array.isArray(value)) {
    const items: Encoded[] = [];
    for (let i = 0; i < value.length; i++) items.push(encode(value[i], blobs));
    return ["array", items];
  }
  if (value instanceof Map) {
    const pairs: Encoded[][] = [];
    for (const [key, item] of value) pairs.push([encode(key, blobs), encode(item, blobs)]);
    return ["map", pairs];
  }
  if (value instanceof Set) {
    const items: Encoded[] = [];
    for (const item of value) items.push(encode(item, blobs));
    return ["set", items];
  }
  if (isPlainObject(value)) {
    const entries: unknown[][] = [];
    for (const key of Object.keys(value)) entries.push([key, encode(value[key], blobs)]);
    return ["object", entries];
  }
  throw fail("MIGRATION_UNSUPPORTED_VALUE");
}

const VIEW_KINDS: Record<string, (buffer: ArrayBuffer) => unknown> = {
  ArrayBuffer: (buffer) => buffer,
  Uint8Array: (buffer) => new Uint8Array(buffer),
  Uint8ClampedArray: (buffer) => new Uint8ClampedArray(buffer),
  Int8Array: (buffer) => new Int8Array(buffer),
  Uint16Array: (buffer) => new Uint16Array(buffer),
  Int16Array: (buffer) => new Int16Array(buffer),
  Uint32Array: (buffer) => new Uint32Array(buffer),
  Int32Array: (buffer) => new Int32Array(buffer),
  Float32Array: (buffer) => new Float32Array(buffer),
  Float64Array: (buffer) => new Float64Array(buffer),
  DataView: (buffer) => new DataView(buffer),
  BigInt64Array: (buffer) => new BigInt64Array(buffer),
  BigUint64Array: (buffer) => new BigUint64Array(buffer),
};

type BytesOf = (form: unknown[]) => unknown;

function decodeWith(encoded: unknown, blobs: readonly Blob[], bytesOf: BytesOf): unknown {
  if (!Array.isArray(encoded)) throw fail("MIGRATION_UNKNOWN_VALUE");
  const [tag, a, b, c] = encoded as unknown[];
  const items = (list: unknown): unknown[] => {
    if (!Array.isArray(list)) throw fail("MIGRATION_UNKNOWN_VALUE");
    return list.map((item) => decodeWith(item, blobs, bytesOf));
  };
  switch (tag) {
    case "undefined":
      return undefined;
    case "value":
      if (
        a === null ||
        typeof a === "string" ||
        typeof a === "boolean" ||
        (typeof a === "number" && Number.isFinite(a))
      )
        return a;
      break;
    case "number":
      if (typeof a === "string") return Number(a);
      break;
    case "bigint":
      if (typeof a === "string" && /^-?\d+$/.test(a)) return BigInt(a);
      break;
    case "date": {
      const date = typeof a === "string" ? new Date(a) : null;
      if (date && !Number.isNaN(date.getTime())) return date;
      break;
    }
    case "blob": {
      const blob = typeof a === "number" ? blobs[a] : undefined;
      if (!blob || blob.size !== b || blob.type !== c) throw fail("MIGRATION_BLOB_MISMATCH");
      return blob;
    }
    case "bytes":
      return bytesOf(encoded);
    case "array":
      return items(a);
    case "map": {
      if (!Array.isArray(a)) break;
      const map = new Map<unknown, unknown>();
      for (const pair of a) {
        if (!Array.isArray(pair) || pair.length !== 2) throw fail("MIGRATION_UNKNOWN_VALUE");
        map.set(decodeWith(pair[0], blobs, bytesOf), decodeWith(pair[1], blobs, bytesOf));
      }
      return map;
    }
    case "set":
      return new Set(items(a));
    case "object": {
      if (!Array.isArray(a)) break;
      const object: Record<string, unknown> = {};
      for (const entry of a) {
        if (!Array.isArray(entry) || entry.length !== 2 || typeof entry[0] !== "string")
          throw fail("MIGRATION_UNKNOWN_VALUE");
        // A defined property, not an assignment: an entry named "__proto__" stays an own property
        // instead of replacing the object's prototype.
        Object.defineProperty(object, entry[0], {
          value: decodeWith(entry[1], blobs, bytesOf),
          enumerable: true,
          writable: true,
          configurable: true,
        });
      }
      return object;
    }
    default:
      break;
  }
  throw fail("MIGRATION_UNKNOWN_VALUE");
}

/** Decodes an encoded value; the bytes form needs `decodeAsync`. */
export function decode(encoded: unknown, blobs: readonly Blob[]): unknown {
  return decodeWith(encoded, blobs, () => {
    throw fail("MIGRATION_BINARY_VALUE_REQUIRES_ASYNC_DECODE");
  });
}

function collectBytes(encoded: unknown, found: unknown[][]): void {
  if (!Array.isArray(encoded) || !Array.isArray(encoded[1])) {
    if (Array.isArray(encoded) && encoded[0] === "bytes") found.push(encoded);
    return;
  }
  const [tag, list] = encoded as [unknown, unknown[]];
  for (const item of list) {
    if (tag === "array" || tag === "set") collectBytes(item, found);
    else if ((tag === "map" || tag === "object") && Array.isArray(item)) {
      if (tag === "map") collectBytes(item[0], found);
      collectBytes(item[1], found);
    }
  }
}

/** Decodes an encoded value, the bytes form included (each occurrence gets a buffer of its own). */
export async function decodeAsync(encoded: unknown, blobs: readonly Blob[]): Promise<unknown> {
  const forms: unknown[][] = [];
  collectBytes(encoded, forms);
  const buffers = new Map<unknown[], ArrayBuffer>();
  for (const form of forms) {
    const blob = typeof form[1] === "number" ? blobs[form[1]] : undefined;
    if (!blob) throw fail("MIGRATION_BLOB_MISSING");
    if (typeof form[2] !== "string" || !Object.hasOwn(VIEW_KINDS, form[2])) throw fail("MIGRATION_BINARY_TYPE_INVALID");
    buffers.set(form, await blob.arrayBuffer());
  }
  return decodeWith(encoded, blobs, (form) => {
    const buffer = buffers.get(form);
    if (!buffer) throw fail("MIGRATION_BLOB_MISSING");
    return VIEW_KINDS[form[2] as string](buffer);
  });
}

// ---- reading an origin ----

function assertSource(ownerId: string, storage: StorageLike): void {
  if (!ownerId || storage.getItem(OWNER_KEY) !== ownerId) throw fail("MIGRATION_OWNER_MISMATCH");
  assertNoWipe(storage);
}

function assertNoWipe(storage: StorageLike): void {
  if (storage.getItem(WIPE_PENDING_KEY)) throw fail("MIGRATION_WIPE_PENDING");
  if (Number(storage.getItem(WIPE_GUARD_UNTIL_KEY)) > wallClockNow()) throw fail("MIGRATION_WIPE_PENDING");
}

function permittedEntries(storage: StorageLike): Record<string, string> {
  const keys: string[] = [];
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i);
    if (key !== null && permittedKey(key)) keys.push(key);
  }
  const entries: Record<string, string> = {};
  for (const key of keys) {
    const value = storage.getItem(key);
    if (value !== null) entries[key] = value;
  }
  return entries;
}

interface RawTable {
  name: string;
  keyPath: KeyPath;
  autoIncrement: boolean;
  indexes: IndexEntry[];
  keys: IDBValidKey[];
  values: unknown[];
}

async function readTables(db: IDBDatabase): Promise<RawTable[]> {
  const names = [...db.objectStoreNames];
  const transaction = db.transaction(names, "readonly");
  const settled = transactionSettled(transaction);
  const tables: RawTable[] = names.map((name) => {
    const store = transaction.objectStore(name);
    const table: RawTable = {
      name,
      keyPath: plainKeyPath(store.keyPath),
      autoIncrement: store.autoIncrement,
      indexes: [...store.indexNames].map((indexName) => {
        const index = store.index(indexName);
        return {
          name: indexName,
          keyPath: plainKeyPath(index.keyPath) as string | string[],
          unique: index.unique,
          multiEntry: index.multiEntry,
        };
      }),
      keys: [],
      values: [],
    };
    store.getAll().onsuccess = (event) => (table.values = (event.target as IDBRequest<unknown[]>).result);
    store.getAllKeys().onsuccess = (event) => (table.keys = (event.target as IDBRequest<IDBValidKey[]>).result);
    return table;
  });
  await settled;
  return tables;
}

/** The snapshot of an origin's offline data: its manifest (blob chunks still empty) and its blobs. */
export async function read(factory: IDBFactory, storage: StorageLike, ownerId: string): Promise<Snapshot> {
  assertSource(ownerId, storage);
  const db = await openExisting(factory);
  let raw: RawTable[];
  const nextKeys = new Map<string, number>();
  try {
    const names = [...db.objectStoreNames];
    if (db.version !== LOCAL_DB_VERSION || REQUIRED_STORE_NAMES.some((name) => !names.includes(name)))
      throw fail("MIGRATION_SCHEMA_UNSUPPORTED");
    raw = await readTables(db);
    for (const table of raw) {
      if (table.autoIncrement) nextKeys.set(table.name, await nextGeneratedKey(db, table.name));
    }
  } finally {
    db.close();
  }
  assertSource(ownerId, storage);

  const blobs: Blob[] = [];
  const tables: TableEntry[] = raw.map((table) => {
    const records = table.keys.map((key, i) => ({ key: encode(key, blobs), value: encode(table.values[i], blobs) }));
    const entry: TableEntry = {
      name: table.name,
      keyPath: table.keyPath,
      autoIncrement: table.autoIncrement,
      indexes: table.indexes,
      records,
    };
    if (table.autoIncrement) entry.nextKey = nextKeys.get(table.name)!;
    return entry;
  });
  const manifest: Manifest = {
    schemaVersion: 1,
    databaseVersion: LOCAL_DB_VERSION,
    ownerId,
    tables,
    localStorage: permittedEntries(storage),
    blobs: blobs.map((blob, id) => ({ id, size: blob.size, type: blob.type, chunks: [] })),
  };
  return { manifest, blobs };
}

/** The source's snapshot: its database's, or, where it has none, the caller's empty schema's. */
export async function readSource(
  factory: IDBFactory,
  storage: StorageLike,
  ownerId: string,
  emptySchema: EmptySchema,
): Promise<Snapshot> {
  if (await databaseExists(factory)) return read(factory, storage, ownerId);
  const owner = storage.getItem(OWNER_KEY);
  if (!ownerId || (owner !== null && owner !== ownerId)) throw fail("MIGRATION_OWNER_MISMATCH");
  assertNoWipe(storage);
  const tables = emptySchema?.tables;
  if (
    emptySchema?.databaseVersion !== LOCAL_DB_VERSION ||
    !Array.isArray(tables) ||
    REQUIRED_STORE_NAMES.some((name) => !tables.some((table) => table?.name === name)) ||
    tables.some((table) => Array.isArray(table?.records) && table.records.length > 0)
  )
    throw fail("MIGRATION_SCHEMA_UNSUPPORTED");
  const localStorage = permittedEntries(storage);
  localStorage[OWNER_KEY] = ownerId;
  return {
    manifest: { schemaVersion: 1, databaseVersion: LOCAL_DB_VERSION, ownerId, tables, localStorage, blobs: [] },
    blobs: [],
  };
}

// ---- sending and loading ----

export interface BlobChunk {
  fileId: number;
  offset: number;
  bytes: Uint8Array;
  sha256: string;
}

/**
 * Sends every blob in chunks and answers the manifest with the chunk lists filled. A blob's chunks go
 * in order, up to PIECES_IN_FLIGHT of them awaiting their answers at once; the next blob's first chunk
 * goes once every chunk of the one before is answered, so that no chunk can be stored after one that
 * failed. The first failing `send` ends the export with its error; nothing is sent once a failure has
 * come.
 */
export async function exportChunks(
  snapshot: Snapshot,
  send: (chunk: BlobChunk) => Promise<unknown>,
): Promise<Manifest> {
  const { manifest, blobs } = snapshot;
  for (const entry of manifest.blobs) {
    const blob = blobs[entry.id];
    entry.chunks = [];
    const chunks = piecesInFlight();
    for await (const { offset, bytes, sha256 } of chunksOf(blob)) {
      await chunks.send(() => send({ fileId: entry.id, offset, bytes, sha256 }));
      entry.chunks.push({ offset, size: bytes.length, sha256 });
    }
    await chunks.drain();
  }
  return manifest;
}

export interface ManifestChunk {
  offset: number;
  bytes: Uint8Array;
  sha256: string;
}

/**
 * Sends the manifest's compact JSON in chunks, in order with up to PIECES_IN_FLIGHT awaiting their
 * answers, and answers its descriptor once every chunk is answered.
 */
export async function exportManifest(
  manifest: Manifest,
  send: (chunk: ManifestChunk) => Promise<unknown>,
): Promise<Descriptor> {
  const text = JSON.stringify(manifest) as string | undefined;
  if (typeof text !== "string") throw fail("MIGRATION_MANIFEST_INVALID");
  const bytes = new TextEncoder().encode(text);
  const chunks = piecesInFlight();
  for (let offset = 0; offset < bytes.length; offset += CHUNK_BYTES) {
    const piece = bytes.subarray(offset, offset + CHUNK_BYTES);
    const sha256 = await sha256Hex(piece);
    await chunks.send(() => send({ offset, bytes: piece, sha256 }));
  }
  await chunks.drain();
  return { size: bytes.length, sha256: await sha256Hex(bytes) };
}

/** Loads a staged manifest in chunks through `load`, checks its digest and parses it. */
export async function loadManifest(
  descriptor: unknown,
  load: (offset: number, length: number, into: Uint8Array) => Promise<unknown>,
): Promise<Manifest> {
  const d = descriptor as Partial<Descriptor> | null | undefined;
  if (
    !d ||
    typeof d !== "object" ||
    !Number.isSafeInteger(d.size) ||
    (d.size as number) <= 0 ||
    typeof d.sha256 !== "string" ||
    !/^[a-f0-9]{64}$/.test(d.sha256)
  )
    throw fail("MIGRATION_MANIFEST_DESCRIPTOR_INVALID");
  const size = d.size as number;
  const bytes = new Uint8Array(size);
  for (let offset = 0; offset < size; offset += CHUNK_BYTES) {
    const length = Math.min(CHUNK_BYTES, size - offset);
    const piece = exactBytes(await load(offset, length, bytes.subarray(offset, offset + length)), length);
    if (!piece) throw fail("MIGRATION_MANIFEST_CHUNK_INVALID");
    bytes.set(piece, offset);
  }
  if ((await sha256Hex(bytes)) !== d.sha256) throw fail("MIGRATION_MANIFEST_HASH_MISMATCH");
  return JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes)) as Manifest;
}

// ---- restoring ----

const isKeyPath = (value: unknown, allowNull: boolean): boolean =>
  (allowNull && value === null) ||
  typeof value === "string" ||
  (Array.isArray(value) && value.length > 0 && value.every((part) => typeof part === "string"));

// The shapes the restore relies on, so that a malformed manifest is refused before the target changes
// instead of failing half-way in IndexedDB.
function wellFormedTables(tables: unknown): tables is TableEntry[] {
  return (
    Array.isArray(tables) &&
    tables.every(
      (table) =>
        isPlainObject(table) &&
        typeof table.name === "string" &&
        isKeyPath(table.keyPath, true) &&
        typeof table.autoIncrement === "boolean" &&
        Array.isArray(table.indexes) &&
        table.indexes.every(
          (index: unknown) =>
            isPlainObject(index) &&
            typeof index.name === "string" &&
            isKeyPath(index.keyPath, false) &&
            typeof index.unique === "boolean" &&
            typeof index.multiEntry === "boolean",
        ) &&
        Array.isArray(table.records) &&
        table.records.every((record: unknown) => isPlainObject(record) && "key" in record && "value" in record) &&
        (!table.autoIncrement || table.nextKey === undefined || Number.isSafeInteger(table.nextKey)),
    )
  );
}

const sameKeyPath = (a: unknown, b: unknown): boolean => JSON.stringify(a) === JSON.stringify(b);

function sameSchema(store: IDBObjectStore, table: TableEntry): boolean {
  if (!sameKeyPath(plainKeyPath(store.keyPath), table.keyPath) || store.autoIncrement !== table.autoIncrement)
    return false;
  const names = [...store.indexNames];
  if (names.length !== table.indexes.length) return false;
  return table.indexes.every((entry, i) => {
    if (names[i] !== entry.name) return false;
    const index = store.index(entry.name);
    return (
      sameKeyPath(plainKeyPath(index.keyPath), entry.keyPath) &&
      index.unique === entry.unique &&
      index.multiEntry === entry.multiEntry
    );
  });
}

async function checkExistingTarget(factory: IDBFactory, storage: StorageLike, manifest: Manifest, sameRun: boolean) {
  const db = await openExisting(factory);
  try {
    const names = [...db.objectStoreNames];
    if (
      db.version !== LOCAL_DB_VERSION ||
      !sameKeyPath(
        names,
        manifest.tables.map((table) => table.name),
      )
    )
      throw fail("MIGRATION_TARGET_SCHEMA_MISMATCH");
    let matches = true;
    const schema = db.transaction(names, "readonly");
    const schemaRead = transactionSettled(schema);
    for (const table of manifest.tables) matches &&= sameSchema(schema.objectStore(table.name), table);
    await schemaRead;
    if (!matches) throw fail("MIGRATION_TARGET_SCHEMA_MISMATCH");
    if (sameRun) return;
    let rows = 0;
    const counting = db.transaction(names, "readonly");
    const counted = transactionSettled(counting);
    for (const name of names)
      counting.objectStore(name).count().onsuccess = (event) => (rows += (event.target as IDBRequest<number>).result);
    await counted;
    if (rows > 0 || storage.getItem(OWNER_KEY) !== null) throw fail("MIGRATION_TARGET_NOT_EMPTY");
  } finally {
    db.close();
  }
}

async function fetchBlobs(manifest: Manifest, loadChunk: LoadChunk): Promise<Blob[]> {
  const blobs: Blob[] = [];
  const entries: unknown[] = Array.isArray(manifest.blobs) ? manifest.blobs : [];
  for (let id = 0; id < entries.length; id++) {
    const entry = entries[id] as Partial<BlobEntry>;
    if (
      !isPlainObject(entry) ||
      entry.id !== id ||
      !Array.isArray(entry.chunks) ||
      entry.chunks.length === 0 ||
      !Number.isSafeInteger(entry.size) ||
      typeof entry.type !== "string"
    )
      throw fail("MIGRATION_BLOB_INVALID");
    let parts: BlobPart[] = [];
    let collected = 0;
    for (const chunk of entry.chunks as Partial<ChunkEntry>[]) {
      if (
        !isPlainObject(chunk) ||
        chunk.offset !== collected ||
        !Number.isSafeInteger(chunk.size) ||
        (chunk.size as number) < 0 ||
        (chunk.size as number) > CHUNK_BYTES
      )
        throw fail("MIGRATION_CHUNK_INVALID");
      const size = chunk.size as number;
      const bytes = exactBytes(await loadChunk(id, collected, size), size);
      if (!bytes || (await sha256Hex(bytes)) !== chunk.sha256) throw fail("MIGRATION_CHUNK_INVALID");
      parts.push(bytes as Uint8Array<ArrayBuffer>);
      collected += size;
      // Folded into a blob every 64 chunks, so a large blob is not held as its pieces and as itself.
      if (parts.length >= 64) parts = [new Blob(parts)];
    }
    if (collected !== entry.size) throw fail("MIGRATION_BLOB_SIZE");
    blobs.push(new Blob(parts, { type: entry.type }));
  }
  return blobs;
}

function openForRestore(factory: IDBFactory, manifest: Manifest): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = factory.open(LOCAL_DB_NAME, LOCAL_DB_VERSION);
    request.onupgradeneeded = (event) => {
      if (event.oldVersion !== 0) return;
      for (const table of manifest.tables) {
        const store = request.result.createObjectStore(table.name, {
          keyPath: table.keyPath,
          autoIncrement: table.autoIncrement,
        });
        for (const index of table.indexes)
          store.createIndex(index.name, index.keyPath, { unique: index.unique, multiEntry: index.multiEntry });
      }
    };
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error("Opening the database failed"));
  });
}

// An object holding `key` at `keyPath`, one nested object per segment.
function sentinelAt(keyPath: string, key: number): Record<string, unknown> {
  const root: Record<string, unknown> = {};
  const segments = keyPath.split(".");
  let at = root;
  segments.forEach((segment, i) => {
    if (i === segments.length - 1) at[segment] = key;
    else at = at[segment] = {} as Record<string, unknown>;
  });
  return root;
}

/**
 * Restores `manifest` (already loaded) into this origin for run `runId`, chunk by chunk through
 * `loadChunk`, and answers the read-back's summary.
 */
export async function restore(
  factory: IDBFactory,
  storage: StorageLike,
  manifest: Manifest,
  loadChunk: LoadChunk,
  runId: string,
): Promise<Summary> {
  if (!isPlainObject(manifest)) throw fail("MIGRATION_MANIFEST_INVALID");
  const local: unknown = manifest.localStorage;
  const localEntries = isPlainObject(local) ? Object.entries(local) : [];
  for (const [key, value] of localEntries)
    if (!permittedKey(key) || typeof value !== "string") throw fail("MIGRATION_STORAGE_KEY_DENIED");
  if (
    typeof runId !== "string" ||
    !/^[0-9a-f]{32}$/.test(runId) ||
    manifest.schemaVersion !== 1 ||
    manifest.databaseVersion !== LOCAL_DB_VERSION ||
    typeof manifest.ownerId !== "string" ||
    !isPlainObject(local) ||
    local[OWNER_KEY] !== manifest.ownerId ||
    !wellFormedTables(manifest.tables) ||
    REQUIRED_STORE_NAMES.some((name) => !manifest.tables.some((table) => table.name === name))
  )
    throw fail("MIGRATION_MANIFEST_INVALID");
  if (storage.getItem(ACTIVATION_MARKER_KEY)) throw fail("MIGRATION_TARGET_ALREADY_ACTIVE");
  const marker = storage.getItem(RUN_MARKER_KEY);
  if (marker && marker !== runId) throw fail("MIGRATION_TARGET_OTHER_RUN");
  if (await databaseExists(factory)) await checkExistingTarget(factory, storage, manifest, marker === runId);

  const blobs = await fetchBlobs(manifest, loadChunk);
  const decoded: { key: unknown; value: unknown }[][] = [];
  for (const table of manifest.tables) {
    const records: { key: unknown; value: unknown }[] = [];
    for (const record of table.records)
      records.push({ key: await decodeAsync(record.key, blobs), value: await decodeAsync(record.value, blobs) });
    decoded.push(records);
  }

  // The first change to the target: from here on only a retry of this same run may touch it.
  storage.setItem(RUN_MARKER_KEY, runId);
  const db = await openForRestore(factory, manifest);
  try {
    const transaction = db.transaction(
      manifest.tables.map((table) => table.name),
      "readwrite",
    );
    const settled = transactionSettled(transaction);
    try {
      manifest.tables.forEach((table, t) => {
        const store = transaction.objectStore(table.name);
        const sameNames = sameKeyPath(
          [...store.indexNames],
          table.indexes.map((index) => index.name),
        );
        if (
          !sameKeyPath(plainKeyPath(store.keyPath), table.keyPath) ||
          store.autoIncrement !== table.autoIncrement ||
          !sameNames
        )
          throw fail("MIGRATION_TARGET_SCHEMA_MISMATCH");
        store.clear();
        for (const record of decoded[t]) {
          if (table.keyPath === null) store.put(record.value, record.key as IDBValidKey);
          else store.put(record.value);
        }
        const nextKey = table.nextKey;
        if (table.autoIncrement && typeof nextKey === "number" && nextKey > 1) {
          const last = nextKey - 1;
          if (!decoded[t].some((record) => record.key === last)) {
            if (table.keyPath === null) store.put({}, last);
            else store.put(sentinelAt(table.keyPath as string, last));
            store.delete(last);
          }
        }
      });
    } catch (error) {
      try {
        transaction.abort();
      } catch {
        // Already finished: the wait below reports how.
      }
      await settled.catch(() => {
        // The abort rejects it: the error thrown below is what went wrong.
      });
      throw error;
    }
    await settled;
  } finally {
    db.close();
  }

  // Permitted keys that the manifest does not hold are removed: the read-back compares every
  // permitted key, so a stray one would fail this restore and every retry of the run.
  const keep = new Set(localEntries.map(([key]) => key));
  for (const key of Object.keys(permittedEntries(storage))) if (!keep.has(key)) storage.removeItem(key);
  for (const [key, value] of localEntries) if (key !== OWNER_KEY) storage.setItem(key, value as string);
  storage.setItem(OWNER_KEY, manifest.ownerId);
  return verify(factory, storage, manifest);
}

// ---- reading back ----

function normalised(manifest: Manifest): string {
  const local = isPlainObject(manifest.localStorage) ? manifest.localStorage : {};
  const sorted: Record<string, unknown> = {};
  for (const key of Object.keys(local).sort((a, b) => a.localeCompare(b))) sorted[key] = local[key];
  return JSON.stringify({
    ...manifest,
    localStorage: sorted,
    blobs: Array.isArray(manifest.blobs)
      ? manifest.blobs.map((blob) => ({ id: blob?.id, size: blob?.size, type: blob?.type }))
      : manifest.blobs,
  });
}

/** Reads this origin back and proves it equal to `expected`; answers the expected manifest's summary. */
export async function verify(factory: IDBFactory, storage: StorageLike, expected: Manifest): Promise<Summary> {
  const snapshot = await read(factory, storage, expected.ownerId);
  if (normalised(snapshot.manifest) !== normalised(expected)) throw fail("MIGRATION_READBACK_MISMATCH");
  for (const entry of expected.blobs) {
    const blob = snapshot.blobs[entry.id];
    if (!Array.isArray(entry.chunks)) throw fail("MIGRATION_READBACK_BLOB_MISMATCH");
    for (const chunk of entry.chunks) {
      if (!blob || (await sha256Hex(await sliceBytes(blob, chunk.offset, chunk.size))) !== chunk.sha256)
        throw fail("MIGRATION_READBACK_BLOB_MISMATCH");
    }
  }
  return {
    ownerId: expected.ownerId,
    tableCount: expected.tables.length,
    rowCount: expected.tables.reduce((sum, table) => sum + table.records.length, 0),
    blobCount: expected.blobs.length,
  };
}

/** The library as its pages see it, members in their published order. */
export const migrationDatabase = Object.freeze({
  read,
  readSource,
  restore,
  exportChunks,
  exportManifest,
  loadManifest,
  verify,
  decode,
  requiredStores: Object.freeze([...REQUIRED_STORE_NAMES]),
  chunkBytes: CHUNK_BYTES,
});

export type MigrationDatabase = typeof migrationDatabase;
