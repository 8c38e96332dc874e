// The executor of app intents: runs one request from the native queue against the planner data the
// page holds and answers its result. It never throws for the outcomes it knows; the bridge turns any
// other throw into a failure result.
import { isThingId, photoAttachmentId, thingIdForRequest } from "./app-intent-ids";

export interface AppIntentRequest {
  requestId: string;
  action: string;
  payload: unknown;
  ownerId: string;
  sessionId: string;
}

export interface AppIntentResult {
  status: "success" | "partial" | "error";
  data?: unknown;
  error?: { code: string; message: string };
}

/** The page's own failure: `message` is the code. */
export function appIntentError(code: string, data?: unknown): AppIntentResult {
  return data === undefined
    ? { status: "error", error: { code, message: code } }
    : { status: "error", data, error: { code, message: code } };
}

/** A local thing row as the executor reads it. */
export interface IntentThingRow {
  id: string;
  title: string;
  kind: string;
  role: string | null;
  deletedAt: string | null;
  trashPurgedAt: string | null;
  sourceOrigin: string | null;
  attachmentIds: readonly string[];
}

export interface IntentList {
  id: string;
  title: string;
}

export interface IntentPhoto {
  mimeType?: unknown;
  dataBase64?: unknown;
  name?: unknown;
}

export interface AttachmentEntry {
  id: string;
  name: string;
  type: string;
  size: number;
  url: string;
  storageKey: string;
  source: "local-upload";
}

export interface PreparedPhoto {
  file: File;
}

export interface NoteDoc {
  type: "doc";
  version: 1;
  content: unknown[];
}

export interface CreateInput {
  externalId: string;
  kind: "task" | "note";
  title: string;
  listId: string;
  noteDoc: NoteDoc;
  attachments: AttachmentEntry[];
}

export interface AppIntentContext {
  isCurrent(): boolean;
  /** Every row of the owner (the query's rare full read). */
  rows(): Promise<readonly IntentThingRow[]>;
  /** The row `id`, undefined when the owner has none. */
  row(id: string): Promise<IntentThingRow | undefined>;
  lists(): readonly IntentList[];
  preparePhoto(photo: IntentPhoto): Promise<PreparedPhoto>;
  savePhoto(photo: PreparedPhoto, thingId: string, attachmentId: string): Promise<AttachmentEntry>;
  create(input: CreateInput): Promise<void>;
  authorizeExecution(): Promise<void>;
  flush(): Promise<boolean>;
  openToday(): Promise<boolean>;
  openThing(thingId: string): Promise<boolean>;
  /** Lower-casing for the interface language. */
  lowerCase?: (text: string) => string;
}

export const MAX_PHOTOS = 5;

export function isEligibleThing(row: IntentThingRow): boolean {
  return (
    !row.deletedAt &&
    !row.trashPurgedAt &&
    row.role === "task" &&
    (row.kind === "task" || row.kind === "note") &&
    row.sourceOrigin === "native"
  );
}

function field(payload: unknown, name: string): unknown {
  return payload && typeof payload === "object" ? (payload as Record<string, unknown>)[name] : undefined;
}

/** The currency test: the context is current and the payload's expected owner and session agree. */
function current(request: AppIntentRequest, context: AppIntentContext): boolean {
  if (!context.isCurrent()) return false;
  const owner = field(request.payload, "expectedOwnerId");
  const session = field(request.payload, "expectedSessionId");
  if (typeof owner === "string" && owner !== "" && owner !== request.ownerId) return false;
  if (typeof session === "string" && session !== "" && session !== request.sessionId) return false;
  return true;
}

const SESSION_CHANGED = () => appIntentError("SESSION_CHANGED");

function thingEntity(row: IntentThingRow, ownerId: string) {
  return { id: row.id, title: row.title, kind: row.kind, ownerId };
}

function query(
  request: AppIntentRequest,
  context: AppIntentContext,
  entities: { id: string; title: string }[],
): AppIntentResult {
  const ids = field(request.payload, "ids");
  const text = field(request.payload, "query");
  const lower = context.lowerCase ?? ((value: string) => value.toLocaleLowerCase());
  let kept: { id: string; title: string }[];
  if (Array.isArray(ids)) {
    kept = entities.filter((entity) => ids.includes(entity.id)).slice(0, 100);
  } else if (typeof text === "string" && text !== "") {
    const needle = lower(text);
    kept = entities.filter((entity) => lower(entity.title).includes(needle)).slice(0, 50);
  } else {
    kept = entities.slice(0, 50);
  }
  return { status: "success", data: { ownerId: request.ownerId, entities: kept } };
}

/** The note body: one paragraph per line of `body`, then one attachment block per saved photo. */
export function buildNoteDoc(body: string, photos: readonly AttachmentEntry[]): NoteDoc {
  const content: unknown[] =
    body === ""
      ? []
      : body
          .split(/\r?\n/)
          .map((line) =>
            line === "" ? { type: "paragraph" } : { type: "paragraph", content: [{ type: "text", text: line }] },
          );
  for (const photo of photos) {
    content.push({
      type: "attachment",
      attrs: {
        kind: photo.type.startsWith("image/") ? "image" : "file",
        attachmentId: photo.id,
        state: "ready",
        display: "block",
        fileName: photo.name,
        width: null,
      },
    });
  }
  return { type: "doc", version: 1, content };
}

async function createThing(request: AppIntentRequest, context: AppIntentContext): Promise<AppIntentResult> {
  const { payload, ownerId } = request;
  const thingId = thingIdForRequest(request.requestId);
  const title = field(payload, "title");
  const kind = field(payload, "kind");
  const body = field(payload, "body");
  const photosValue = field(payload, "photos");
  const photos: IntentPhoto[] = Array.isArray(photosValue) ? (photosValue as IntentPhoto[]) : [];
  if (
    thingId === null ||
    typeof title !== "string" ||
    title.trim() === "" ||
    (kind !== "task" && kind !== "note") ||
    photos.length > MAX_PHOTOS
  )
    return appIntentError("INVALID_INPUT");
  const attachmentIds: string[] = [];
  for (let i = 0; i < photos.length; i++) attachmentIds.push(await photoAttachmentId(request.requestId, i));

  // A request run again answers from the thing it made the first time; nothing is made twice.
  const existing = await context.row(thingId);
  if (existing) {
    if (!isEligibleThing(existing)) return appIntentError("ITEM_UNAVAILABLE");
    const flushed = await context.flush();
    if (!current(request, context)) return SESSION_CHANGED();
    const saved = attachmentIds.filter((id) => existing.attachmentIds.includes(id)).length;
    const failed = photos.length - saved;
    const base = { ...thingEntity(existing, ownerId), photosSaved: saved, photosFailed: failed };
    if (!flushed) return appIntentError("PERSISTENCE_UNKNOWN", { ...base, persistence: "unknown" });
    return { status: failed > 0 ? "partial" : "success", data: { ...base, persistence: "persisted" } };
  }

  const listValue = field(payload, "listId");
  const listId = typeof listValue === "string" && listValue !== "" ? listValue : "inbox";
  const listAvailable = () => context.lists().some((list) => list.id === listId);
  if (!listAvailable()) return appIntentError("LIST_UNAVAILABLE");

  const prepared: PreparedPhoto[] = [];
  for (const photo of photos) {
    try {
      prepared.push(await context.preparePhoto(photo));
    } catch {
      return appIntentError("INVALID_PHOTO");
    }
    if (!current(request, context)) return SESSION_CHANGED();
  }

  const saved: AttachmentEntry[] = [];
  let failed = 0;
  for (let i = 0; i < prepared.length; i++) {
    if (!current(request, context)) return SESSION_CHANGED();
    await context.authorizeExecution();
    if (!current(request, context)) return SESSION_CHANGED();
    try {
      saved.push(await context.savePhoto(prepared[i], thingId, attachmentIds[i]));
    } catch {
      failed += 1;
    }
    if (!current(request, context)) return SESSION_CHANGED();
  }

  if (!listAvailable()) return appIntentError("LIST_UNAVAILABLE");
  const noteDoc = buildNoteDoc(typeof body === "string" ? body : "", saved);
  await context.authorizeExecution();
  if (!current(request, context)) return SESSION_CHANGED();
  if (!listAvailable()) return appIntentError("LIST_UNAVAILABLE");
  await context.create({ externalId: thingId, kind, title, listId, noteDoc, attachments: saved });
  if (!current(request, context)) return SESSION_CHANGED();
  const flushed = await context.flush();
  if (!current(request, context)) return SESSION_CHANGED();
  const row = flushed ? await context.row(thingId) : undefined;
  const persisted = row !== undefined && isEligibleThing(row);
  const data = {
    id: thingId,
    title: title.trim(),
    kind,
    ownerId,
    photosSaved: saved.length,
    photosFailed: failed,
    persistence: persisted ? "persisted" : "unknown",
  };
  if (!persisted) return appIntentError("PERSISTENCE_UNKNOWN", data);
  return { status: failed > 0 ? "partial" : "success", data };
}

export async function runAppIntent(request: AppIntentRequest, context: AppIntentContext): Promise<AppIntentResult> {
  if (!current(request, context)) return SESSION_CHANGED();
  const { action, ownerId } = request;
  if (action === "query_lists") {
    return query(
      request,
      context,
      context.lists().map((list) => ({ id: list.id, title: list.title, ownerId })),
    );
  }
  if (action === "query_things") {
    return query(
      request,
      context,
      (await context.rows()).filter(isEligibleThing).map((row) => thingEntity(row, ownerId)),
    );
  }
  if (action === "open_today") {
    await context.authorizeExecution();
    if (!current(request, context)) return SESSION_CHANGED();
    const reached = await context.openToday();
    return reached && current(request, context)
      ? { status: "success", data: { ownerId } }
      : appIntentError("NAVIGATION_FAILED");
  }
  if (action === "open_thing") {
    const thingId = field(request.payload, "thingId");
    if (!isThingId(thingId)) return appIntentError("INVALID_ITEM");
    const find = async () => {
      const row = await context.row(thingId);
      return row && isEligibleThing(row) ? row : undefined;
    };
    if (!(await find())) return appIntentError("ITEM_UNAVAILABLE");
    await context.authorizeExecution();
    if (!current(request, context)) return SESSION_CHANGED();
    const row = await find();
    if (!row) return appIntentError("ITEM_UNAVAILABLE");
    const opened = await context.openThing(thingId);
    return opened && current(request, context)
      ? { status: "success", data: thingEntity(row, ownerId) }
      : appIntentError("NAVIGATION_FAILED");
  }
  if (action !== "create_thing") return appIntentError("UNSUPPORTED_ACTION");
  return createThing(request, context);
}
