// The main window's app-intents bridge: declares the page's identity to the native queue, runs the
// requests it hands out against the local things, and resolves each result once. Restarts with a
// new session id whenever the signed-in owner or session changes.
import { useEffect } from "react";
import { messages } from "../../host/i18n/i18n";
import { appendLocalLog } from "../../host/local-log";
import { useAppSession } from "../session/app-session-provider";
import { currentLists } from "../../host/store/lists";
import { getLocalThingsStore, type LocalThing, type LocalThingsStore } from "../../host/store/local-things";
import { transactionDone } from "../../host/store/schema";
import { OWNER_KEY, readStored } from "../../host/store/storage-keys";
import { inDesktopShell, invokeDesktop } from "../../native/ipc";
import { getRouter } from "../navigation";
import { holdKeptFileOfNewThing, kickBackgroundUploads } from "../transfer/background-upload";
import { openThingInView } from "../reminders/open-thing";
import { isThingId } from "./app-intent-ids";
import { AppIntentsBridgeSession } from "./intents-bridge-core";
import { desktopIntentsIpc } from "./intents-ipc";
import { preparePhoto } from "./prepare-photo";
import type { AppIntentContext, AppIntentRequest, AttachmentEntry, IntentList, IntentThingRow } from "./run-app-intent";
import { runAppIntent } from "./run-app-intent";

const NAVIGATION_POLL_MS = 30;
const NAVIGATION_WAIT_MS = 5_000;

function thingRow(thing: LocalThing): IntentThingRow {
  // The host's plain things (no role, from the planner itself) are the native tasks and notes.
  return {
    id: thing.id,
    title: thing.title,
    kind: thing.kind,
    role: thing.role ?? "task",
    deletedAt: null,
    trashPurgedAt: null,
    sourceOrigin: thing.source === null ? "native" : thing.source,
    attachmentIds: thing.attachments.map((block) => block.attachmentId),
  };
}

/** The inbox first, then the plain lists whose ids are thing ids. */
export function eligibleLists(): IntentList[] {
  const lists: IntentList[] = [{ id: "inbox", title: messages().nav.inbox }];
  for (const list of currentLists())
    if (list.kind === "list" && isThingId(list.id)) lists.push({ id: list.id, title: list.name });
  return lists;
}

/**
 * The local data is ready for `ownerId`: the page's stored owner is that account and the local store
 * has finished loading its rows (before that a query would answer nothing and a create could take an
 * id the database already holds).
 */
export function isIntentDataReady(ownerId: string | null, store: LocalThingsStore): boolean {
  return ownerId !== null && ownerId !== "" && readStored(OWNER_KEY) === ownerId && store.isLoaded();
}

const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));
const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The runner of `ownerId`'s requests against the page's local things while `live` holds. */
export function createAppIntentRunner(ownerId: string, sessionId: string, live: () => boolean) {
  const store = getLocalThingsStore();
  return async (request: AppIntentRequest) => {
    const savedKeys: string[] = [];
    // The photos are kept before their thing is stored: the background upload leaves them meanwhile.
    const holds: (() => void)[] = [];
    let created = false;
    const context: AppIntentContext = {
      isCurrent: () => live() && isIntentDataReady(ownerId, store),
      // Memory holds only what the views read: the rows are read from the local database.
      rows: () => store.readAll(thingRow),
      row: async (id) => {
        const thing = await store.readThing(id);
        return thing && thingRow(thing);
      },
      lists: eligibleLists,
      preparePhoto: (photo) => preparePhoto(photo),
      async savePhoto(photo, thingId, attachmentId) {
        if (!context.isCurrent()) throw new Error("SESSION_CHANGED");
        const storageKey = `thing-attachment://${thingId}/${attachmentId}`;
        holds.push(holdKeptFileOfNewThing(storageKey));
        const now = Date.now();
        const db = await store.database();
        const transaction = db.transaction("localThingAttachmentBlobs", "readwrite");
        transaction.objectStore("localThingAttachmentBlobs").put({
          id: attachmentId,
          thingId,
          storageKey,
          mimeType: photo.file.type,
          size: photo.file.size,
          blob: photo.file,
          createdAtUnix: now,
          updatedAtUnix: now,
        });
        await transactionDone(transaction);
        savedKeys.push(storageKey);
        const entry: AttachmentEntry = {
          id: attachmentId,
          name: photo.file.name,
          type: photo.file.type,
          size: photo.file.size,
          url: storageKey,
          storageKey,
          source: "local-upload",
        };
        return entry;
      },
      async create(input) {
        if (!context.isCurrent()) throw new Error("SESSION_CHANGED");
        if (await store.readThing(input.externalId)) throw new Error("THING_EXISTS");
        if (!context.isCurrent()) throw new Error("SESSION_CHANGED");
        const at = new Date().toISOString();
        const body = input.noteDoc.content
          .map((node) => node as { type: string; content?: { text: string }[] })
          .filter((node) => node.type === "paragraph")
          .map((node) => node.content?.map((text) => text.text).join("") ?? "")
          .join("\n");
        store.mergePeerRecord({
          id: input.externalId,
          ownerId,
          kind: input.kind,
          role: null,
          source: null,
          title: input.title.trim(),
          note: body,
          attachments: input.attachments.map((entry) => ({
            attachmentId: entry.id,
            storageKey: entry.storageKey,
            fileName: entry.name,
            contentType: entry.type,
            size: entry.size,
          })),
          listId: input.listId === "inbox" ? null : input.listId,
          tags: [],
          doAt: null,
          reminderRules: [],
          completedAt: null,
          position: store.nextPosition(),
          createdAt: at,
          updatedAt: at,
          revision: 0,
        });
        // The store queues a write on change; this one makes the new row its first revision.
        store.update(input.externalId, {});
        // The creation has settled once its row is stored, even when a later transaction of the
        // write queue failed (the next flush tries those writes again). Only a row whose write could
        // not be stored at all reverts: it is taken back (out of memory and the write queue), and its
        // photos go with the request; a stored row keeps them.
        if (!(await store.flushThing(input.externalId))) {
          store.takeBack(input.externalId);
          throw new Error("CREATE_REVERTED");
        }
        created = true;
        // Its photos are kept on this computer: the background upload sends them.
        if (input.attachments.length > 0) kickBackgroundUploads();
      },
      authorizeExecution: async () => {
        await invokeDesktop("desktop_intents_validate", { requestId: request.requestId, ownerId, sessionId });
      },
      flush: () => store.flushPendingWrites(),
      async openToday() {
        getRouter().push("/today");
        for (let waited = 0; context.isCurrent() && waited <= NAVIGATION_WAIT_MS; waited += NAVIGATION_POLL_MS) {
          if (window.location.pathname === "/today") return true;
          await wait(NAVIGATION_POLL_MS);
        }
        return false;
      },
      async openThing(thingId) {
        // The thing view shows a row in memory.
        await store.readThing(thingId);
        if (!openThingInView(thingId)) return false;
        await frame();
        return new URL(window.location.href).searchParams.get("thing") === thingId;
      },
    };
    try {
      return await runAppIntent(request, context);
    } finally {
      if (!created && savedKeys.length > 0) {
        try {
          const db = await store.database();
          const transaction = db.transaction("localThingAttachmentBlobs", "readwrite");
          for (const key of savedKeys) transaction.objectStore("localThingAttachmentBlobs").delete(key);
          await transactionDone(transaction);
        } catch {
          appendLocalLog("desktop-app-intent.photo-cleanup-failed", { photos: savedKeys.length }, ownerId);
        }
      }
      for (const release of holds) release();
    }
  };
}

export function DesktopAppIntentsBridge() {
  const session = useAppSession();
  const ownerId = session.data?.user.id ?? null;
  const sessionKey = (session.data?.session as { id?: unknown } | undefined)?.id ?? null;
  useEffect(() => {
    if (!inDesktopShell()) return;
    const sessionId = crypto.randomUUID();
    let bridge: AppIntentsBridgeSession | null = null;
    const run = createAppIntentRunner(ownerId ?? "", sessionId, () => bridge?.live === true);
    bridge = new AppIntentsBridgeSession({
      ipc: desktopIntentsIpc,
      ownerId,
      sessionId,
      isCurrent: () => isIntentDataReady(ownerId, getLocalThingsStore()),
      run,
    });
    void bridge.start();
    return () => bridge?.stop();
  }, [ownerId, sessionKey]);
  return null;
}
