// Attachments kept on this computer until the service has them: a file added to a note (chosen or
// pasted, online or not) is first written to the local attachment blob store under a local storage
// key, "thing-attachment://<thing id>/<attachment id>", which the note's block records; the
// background upload (background-upload.ts) later sends it and replaces the block's key with the
// service's. App intents keep their photos the same way.
import type { AttachmentBlock, LocalThingsStore } from "../../host/store/local-things";
import { requestResult, transactionDone } from "../../host/store/schema";

export const LOCAL_ATTACHMENT_SCHEME = "thing-attachment://";
const BLOB_STORE = "localThingAttachmentBlobs";

/** A row of the local attachment blob store. */
export interface LocalAttachmentRow {
  id: string;
  thingId: string;
  storageKey: string;
  mimeType: string;
  size: number;
  blob: Blob;
  fileName?: string;
  createdAtUnix: number;
  updatedAtUnix: number;
}

export function localAttachmentKey(thingId: string, attachmentId: string): string {
  return `${LOCAL_ATTACHMENT_SCHEME}${thingId}/${attachmentId}`;
}

export function isLocalAttachmentKey(key: string | null | undefined): key is string {
  return typeof key === "string" && key.startsWith(LOCAL_ATTACHMENT_SCHEME);
}

// Read back from the database, a Blob is the engine's own; judged by what the upload uses of it.
function isBlob(value: unknown): value is Blob {
  return !!value && typeof (value as Blob).slice === "function" && typeof (value as Blob).size === "number";
}

function newAttachmentId(): string {
  return globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(36).slice(2)}`;
}

async function write(store: LocalThingsStore, change: (blobs: IDBObjectStore) => void): Promise<void> {
  const db = await store.database();
  const transaction = db.transaction(BLOB_STORE, "readwrite");
  change(transaction.objectStore(BLOB_STORE));
  await transactionDone(transaction);
}

/** Writes `file` to the local blob store for the thing; answers its row. */
export async function keepAttachmentLocally(
  store: LocalThingsStore,
  thingId: string,
  file: File,
  attachmentId: string = newAttachmentId(),
  now: number = Date.now(),
): Promise<LocalAttachmentRow> {
  const row: LocalAttachmentRow = {
    id: attachmentId,
    thingId,
    storageKey: localAttachmentKey(thingId, attachmentId),
    mimeType: file.type,
    size: file.size,
    blob: file,
    fileName: file.name,
    createdAtUnix: now,
    updatedAtUnix: now,
  };
  await write(store, (blobs) => blobs.put(row));
  return row;
}

/** The kept file of a local storage key, or null when this computer does not hold it. */
export async function readLocalAttachment(store: LocalThingsStore, storageKey: string): Promise<Blob | null> {
  const db = await store.database();
  const row = (await requestResult(db.transaction(BLOB_STORE).objectStore(BLOB_STORE).get(storageKey))) as
    LocalAttachmentRow | undefined;
  return isBlob(row?.blob) ? row.blob : null;
}

/** Every kept attachment (the blobs are read only when sliced). */
export async function listLocalAttachments(store: LocalThingsStore): Promise<LocalAttachmentRow[]> {
  const db = await store.database();
  const rows = (await requestResult(db.transaction(BLOB_STORE).objectStore(BLOB_STORE).getAll())) as unknown[];
  return rows.filter(
    (row): row is LocalAttachmentRow =>
      !!row &&
      typeof row === "object" &&
      isLocalAttachmentKey((row as LocalAttachmentRow).storageKey) &&
      typeof (row as LocalAttachmentRow).thingId === "string" &&
      isBlob((row as LocalAttachmentRow).blob),
  );
}

export async function deleteLocalAttachment(store: LocalThingsStore, storageKey: string): Promise<void> {
  await write(store, (blobs) => blobs.delete(storageKey));
}

/**
 * Keeps `file` locally and adds its block to the thing's note; answers the block, or null when the
 * thing is gone by the time the file is kept (the kept file is then removed again).
 */
export async function attachFileLocally(
  store: LocalThingsStore,
  thingId: string,
  file: File,
): Promise<AttachmentBlock | null> {
  const row = await keepAttachmentLocally(store, thingId, file);
  const current = await store.readThing(thingId);
  if (!current) {
    await deleteLocalAttachment(store, row.storageKey).catch((error: unknown) =>
      console.warn("[attachments] the kept file of a removed thing could not be removed", error),
    );
    return null;
  }
  const block: AttachmentBlock = {
    attachmentId: row.id,
    storageKey: row.storageKey,
    fileName: file.name || row.id,
    contentType: file.type,
    size: file.size,
  };
  store.update(thingId, { attachments: [...current.attachments, block] });
  return block;
}
