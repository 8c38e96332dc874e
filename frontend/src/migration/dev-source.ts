// The dev service's migration source page ("/desktop-migration", built into the dev folder beside the
// bundle, never embedded): in the window "offline-migration-source" of a cold start it seeds a fixture
// account into the service origin's browser storage through the planner's own store definition, then
// exports it with the migration library the target restores with ("/migration-database.js", the same
// file), as the service's page does: begin, readSource, exportChunks, exportManifest, stage, and the
// restart into the target side. It reports to the dev service ("/report", page "migration-source")
// what it sent, so a test can compare it with what arrives; a failure is reported with the step. A
// report the service refused (a 400 for a body it gave up waiting for on a crowded machine) or that
// got no answer is sent again, a few times, further apart each time; one that never arrives is said
// on the page and in the console, so a test's wait for it is not left without a trace.
import { LOCAL_DB_NAME, LOCAL_DB_STORES, openLocalDatabase, transactionDone } from "../host/store/schema";
import type { EmptySchema, MigrationDatabase } from "./database";

type Invoke = (command: string, args?: unknown) => Promise<unknown>;

const page = window as unknown as {
  __KORVANE__?: { invoke: Invoke };
  KorvaneMigrationDatabase?: MigrationDatabase;
};

interface Fixture {
  owner: string;
  /** Attachment blobs of these sizes instead of the chunk limit's edges. */
  bulk?: { count: number; size: number };
  /** The benchmark's yardstick: the same reads, writes and digests in this page, no native call. */
  bare?: boolean;
}

// The page's fixture, a JSON script element: the library stays the page's first script.
function fixtureOf(): Fixture {
  const text = document.getElementById("fixture")?.textContent;
  return text ? (JSON.parse(text) as Fixture) : { owner: "dev-owner-1" };
}

/** Deterministic bytes of blob `seed`, so the far side can check them without being sent them. */
export function fixtureBytes(size: number, seed: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = (i * 131 + seed * 17 + (i >>> 9)) & 255;
  return bytes;
}

const DEFAULT_BLOB_SIZES = [0, 1, 262_144, 262_145, 3 * 1024 * 1024];

function typedArrays() {
  const buffer = fixtureBytes(64, 99).buffer;
  return {
    arrayBuffer: fixtureBytes(8, 1).buffer,
    uint8: new Uint8Array(buffer, 0, 8),
    uint8Clamped: new Uint8ClampedArray(buffer, 8, 8),
    int8: new Int8Array(buffer, 16, 8),
    uint16: new Uint16Array(buffer, 24, 4),
    int16: new Int16Array(buffer, 32, 4),
    uint32: new Uint32Array(buffer, 40, 2),
    int32: new Int32Array(buffer, 48, 2),
    float32: new Float32Array([1.5, -2.25]),
    float64: new Float64Array([Math.PI]),
    dataView: new DataView(buffer, 3, 5),
    bigInt64: new BigInt64Array([-5n]),
    bigUint64: new BigUint64Array([7n]),
  };
}

function thing(owner: string, id: string, title: string, attachments: unknown[] = []) {
  const at = "2026-12-01T08:00:00.000Z";
  return {
    id,
    ownerId: owner,
    kind: "task",
    role: null,
    source: null,
    title,
    note: "",
    attachments,
    listId: null,
    tags: ["migrated"],
    doAt: "2026-12-01",
    reminderRules: [],
    completedAt: null,
    position: 1,
    createdAt: at,
    updatedAt: at,
    revision: 1,
  };
}

/** Seeds the fixture account: the database anew through the store definition, and local storage. */
async function seed(owner: string, blobSizes: number[]): Promise<void> {
  await new Promise<void>((resolve, reject) => {
    const request = indexedDB.deleteDatabase(LOCAL_DB_NAME);
    request.onsuccess = () => resolve();
    request.onerror = () => reject(request.error ?? new Error("Deleting the database failed"));
  });
  const db = await openLocalDatabase(indexedDB);
  const names = LOCAL_DB_STORES.map((store) => store.name);
  const tx = db.transaction(names, "readwrite");
  const done = transactionDone(tx);
  const blobs = blobSizes.map((size, i) => ({
    attachmentId: `att-${i}`,
    storageKey: `blob-${i}`,
    fileName: `file-${i}.bin`,
    contentType: i === 1 ? "" : "application/octet-stream",
    size,
  }));
  tx.objectStore("localThings").put(thing(owner, "thing-1", "迁移的任务 · Migrated task", blobs));
  tx.objectStore("localThings").put(thing(owner, "thing-2", "Second migrated thing"));
  blobSizes.forEach((size, i) => {
    const bytes = fixtureBytes(size, i);
    // One attachment as a byte buffer: it travels as the bytes form.
    const data = i === 1 ? bytes : new Blob([bytes], { type: "application/octet-stream" });
    tx.objectStore("localThingAttachmentBlobs").put({ storageKey: `blob-${i}`, thingId: "thing-1", data });
  });
  tx.objectStore("calendars").put({ id: "cal-1", name: "Personal", color: "#3366ff" });
  tx.objectStore("events").put({
    id: "ev-1",
    calendarId: "cal-1",
    start: new Date("2026-12-14T09:00:00.000Z"),
    attendees: new Map([["a@example.test", { accepted: true }]]),
    tags: new Set(["standup", "daily"]),
    sequence: 12345678901234567890n,
    notANumber: NaN,
    unset: undefined,
  });
  tx.objectStore("localThingsSyncMeta").put({ id: "typed", ...typedArrays() });
  tx.objectStore("localThingsSyncBase").put({ id: "thing-1", confirmedRevision: 1 });
  tx.objectStore("sessions").put({ id: "session-1", updatedAt: new Date("2026-12-10T10:00:00.000Z") });
  // Auto-increment stores: rows 1 to 3, the generator moved on to 10 by a row since deleted.
  const messages = tx.objectStore("messages");
  for (let i = 1; i <= 3; i++) messages.put({ sessionId: "session-1", text: `message ${i}` });
  messages.put({ id: 9, sessionId: "session-1", text: "deleted" });
  messages.delete(9);
  tx.objectStore("localThingLifecycleOps").put({ thingId: "thing-1", op: "create" });
  await done;
  db.close();

  localStorage.clear();
  localStorage.setItem("korvane-local-kvthings:owner", owner);
  localStorage.setItem("theme", "dark");
  localStorage.setItem("korvane-local-kvthings:pending-delete:thing-9", "1");
  localStorage.setItem("korvane-list-preferences", JSON.stringify({ sort: "manual" }));
  localStorage.setItem("korvane-authenticated", "1");
}

function emptySchema(): EmptySchema {
  return {
    databaseVersion: 180,
    tables: [...LOCAL_DB_STORES]
      .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0))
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

async function sha256(bytes: Uint8Array<ArrayBuffer>): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

class StepError extends Error {
  constructor(
    readonly step: string,
    readonly error: unknown,
  ) {
    super(`${step}: ${String(error)}`);
  }
}

/** How often a report is sent at most, and the pause before the second try (doubled after each). */
const REPORT_TRIES = 5;
const REPORT_FIRST_PAUSE_MS = 1_000;

/** Posts the report until the service takes it: the last failure, or null once it was taken. */
async function report(body: Record<string, unknown>): Promise<string | null> {
  const text = JSON.stringify({ page: "migration-source", ...body });
  let failure = "";
  for (let attempt = 1; attempt <= REPORT_TRIES; attempt++) {
    if (attempt > 1) await new Promise((resolve) => setTimeout(resolve, REPORT_FIRST_PAUSE_MS * 2 ** (attempt - 2)));
    try {
      const answer = await fetch("/report", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: text,
      });
      if (answer.ok) return null;
      failure = `HTTP ${answer.status}`;
    } catch (error) {
      failure = String(error);
    }
    console.warn(`[migration-source] report try ${attempt} of ${REPORT_TRIES} failed: ${failure}`);
  }
  return failure;
}

type Timed = <T>(name: string, body: () => Promise<T>) => Promise<T>;

// The migration's IndexedDB reads and writes and its digests without the native side: the chunks
// stay in this page, the origin's database is read, removed and restored from them, then verified.
async function bare(library: MigrationDatabase, ownerId: string, timed: Timed): Promise<void> {
  const files = new Map<number, Uint8Array[]>();
  const pieces: Uint8Array[] = [];
  const snapshot = await timed("read", () => library.readSource(indexedDB, localStorage, ownerId, emptySchema()));
  const exported = await timed("blobs", () =>
    library.exportChunks(snapshot, async ({ fileId, bytes }) => {
      const list = files.get(fileId) ?? [];
      list.push(bytes);
      files.set(fileId, list);
    }),
  );
  const descriptor = await timed("manifest", () =>
    library.exportManifest(exported, async ({ bytes }) => void pieces.push(bytes.slice())),
  );
  snapshot.blobs.length = 0;
  const whole = new Uint8Array(descriptor.size);
  let at = 0;
  for (const piece of pieces) whole.set(piece, (at += piece.length) - piece.length);
  const manifest = await timed("loadManifest", () =>
    library.loadManifest(descriptor, async (offset, length) => whole.subarray(offset, offset + length)),
  );
  await new Promise<void>((resolve, reject) => {
    const request = indexedDB.deleteDatabase(LOCAL_DB_NAME);
    request.onsuccess = () => resolve();
    request.onerror = () => reject(request.error ?? new Error("Deleting the database failed"));
  });
  localStorage.clear();
  const runId = "0123456789abcdef0123456789abcdef";
  await timed("restore", () =>
    library.restore(
      indexedDB,
      localStorage,
      manifest,
      async (fileId, offset) => files.get(fileId)![offset / library.chunkBytes],
      runId,
    ),
  );
  files.clear();
  await timed("verify", () => library.verify(indexedDB, localStorage, manifest));
}

async function run(): Promise<void> {
  const status = document.getElementById("status")!;
  // A report that never arrived stays on the page; the run goes on without it.
  const reported = (failure: string | null) => {
    if (failure === null) return;
    status.textContent += ` (the report did not arrive: ${failure})`;
    console.error(`[migration-source] the report did not arrive: ${failure}`);
  };
  const api = page.__KORVANE__;
  const library = page.KorvaneMigrationDatabase;
  const fixture = fixtureOf();
  const call = async (command: string, args?: unknown) => {
    try {
      return await api!.invoke(command, args);
    } catch (error) {
      throw new StepError(command, error);
    }
  };
  const step = async <T>(name: string, body: () => Promise<T>): Promise<T> => {
    try {
      return await body();
    } catch (error) {
      throw error instanceof StepError ? error : new StepError(name, error instanceof Error ? error.message : error);
    }
  };
  const ownerId = fixture.owner;
  const localSession = { user: { id: ownerId, name: "Dev Owner" }, session: { id: "dev-session-1", userId: ownerId } };
  const timings: Record<string, number> = {};
  const timed: Timed = async <T>(name: string, body: () => Promise<T>): Promise<T> => {
    const start = performance.now();
    try {
      return await step(name, body);
    } finally {
      timings[name] = Math.round(performance.now() - start);
    }
  };
  let runId: unknown = null;
  try {
    if (!api) throw new StepError("page", "window.__KORVANE__ is missing");
    if (!library) throw new StepError("page", "KorvaneMigrationDatabase is missing");
    const blobSizes = fixture.bulk ? new Array<number>(fixture.bulk.count).fill(fixture.bulk.size) : DEFAULT_BLOB_SIZES;
    await timed("seed", () => seed(ownerId, blobSizes));
    if (fixture.bare) {
      await bare(library, ownerId, timed);
      status.textContent = "bare run done";
      reported(await report({ ok: true, bare: true, timings }));
      return;
    }
    await call("desktop_migration_source_progress", { failed: false });
    runId = await call("desktop_migration_begin", { ownerId, localSession });
    status.textContent = `run ${String(runId)}`;
    const snapshot = await timed("read", () => library.readSource(indexedDB, localStorage, ownerId, emptySchema()));
    const manifest = await timed("blobs", () =>
      library.exportChunks(snapshot, ({ fileId, offset, bytes, sha256: digest }) =>
        call("desktop_migration_append", { runId, fileId, offset, bytes, sha256: digest }),
      ),
    );
    const descriptor = await timed("manifest", () =>
      library.exportManifest(manifest, ({ offset, bytes, sha256: digest }) =>
        call("desktop_migration_append_manifest", { runId, offset, bytes, sha256: digest }),
      ),
    );
    await timed("stage", () => call("desktop_migration_stage", { runId, descriptor }));
    const blobs = [];
    for (const [i, size] of blobSizes.entries())
      blobs.push({ storageKey: `blob-${i}`, size, sha256: await sha256(fixtureBytes(size, i)) });
    status.textContent = "staged; restarting";
    const failed = await report({
      ok: true,
      runId,
      ownerId,
      localSession,
      descriptor,
      blobs,
      tables: manifest.tables.map((table) => [table.name, table.records.length]),
      blobCount: manifest.blobs.length,
      timings,
    });
    reported(failed);
    // Never answers: the program starts again, on the target side.
    await call("desktop_migration_source_restart", { runId });
  } catch (error) {
    const failure =
      error instanceof StepError
        ? { step: error.step, error: String(error.error) }
        : { step: "page", error: String(error) };
    status.textContent = `failed: ${JSON.stringify(failure)}`;
    if (api)
      await api.invoke("desktop_migration_source_progress", { failed: true }).catch((error: unknown) => {
        console.warn("[migration-source] reporting the failure's progress failed", error);
      });
    reported(await report({ ok: false, runId, failure }));
  }
}

void run();
