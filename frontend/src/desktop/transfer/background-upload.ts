// The background upload of attachments kept on this computer (local-attachments.ts): while the app is
// online and the service has verified the session, each kept file whose note block still holds its
// local key is uploaded through the chunked upload client, one at a time; the block then records the
// service's key and, once that change is stored, the kept file goes. A kept file whose thing is gone
// (left by an earlier build, or whose removal failed) is removed when a pass finds it.
//
// Failures: "DESKTOP_NETWORK_FAILED", "DESKTOP_HTTP_UNAVAILABLE" and "DESKTOP_UPLOAD_BUSY" are retried
// (after a growing pause); "DESKTOP_UPLOAD_AUTHORIZATION_FAILED" and "DESKTOP_UPLOAD_FAILED" at most
// three times per attachment; a runtime that stops being online and verified ends the pass until it
// is again; any other failure gives the attachment up for this page (a reload tries it afresh).
import { useSyncExternalStore } from "react";
import { appendLocalLog } from "../../host/local-log";
import type { AttachmentBlock, LocalThingsStore } from "../../host/store/local-things";
import type { DesktopRuntimeState } from "../runtime/runtime-state";
import type { DesktopUploadRequest } from "./attachment-upload";
import {
  deleteLocalAttachment,
  isLocalAttachmentKey,
  listLocalAttachments,
  type LocalAttachmentRow,
} from "./local-attachments";
import { failureText } from "./transfer-common";

export const RETRIED_UPLOAD_CODES: ReadonlySet<string> = new Set([
  "DESKTOP_NETWORK_FAILED",
  "DESKTOP_HTTP_UNAVAILABLE",
  "DESKTOP_UPLOAD_BUSY",
]);
export const LIMITED_UPLOAD_CODES: ReadonlySet<string> = new Set([
  "DESKTOP_UPLOAD_AUTHORIZATION_FAILED",
  "DESKTOP_UPLOAD_FAILED",
]);
/** Retries after a limited code, per attachment. */
export const LIMITED_UPLOAD_RETRIES = 3;
/** The pauses before retrying, growing with each retry in a row (the last one repeats). */
export const UPLOAD_RETRY_DELAYS_MS = [2_000, 10_000, 30_000, 60_000, 300_000] as const;
// The runtime's own waits: it is no longer online and verified, and the next change that makes it so
// starts a pass again.
const WAIT_FOR_STATE_CODES = new Set(["DESKTOP_REMOTE_AUTH_REQUIRED", "DESKTOP_REMOTE_AUTH_REJECTED"]);
const STOPPED = "DESKTOP_BACKGROUND_UPLOAD_STOPPED";

/** What a note block shows of its background upload: the share sent, or "failed" once given up. */
export type BackgroundUploadState = number | "failed";

const states = new Map<string, BackgroundUploadState>();
const stateListeners = new Set<() => void>();

function setUploadState(storageKey: string, value: BackgroundUploadState | null): void {
  if (value === null ? !states.delete(storageKey) : states.get(storageKey) === value) return;
  if (value !== null) states.set(storageKey, value);
  for (const listener of [...stateListeners]) listener();
}

function subscribeUploadStates(listener: () => void): () => void {
  stateListeners.add(listener);
  return () => stateListeners.delete(listener);
}

/** The background upload's state of the block with `storageKey` (undefined while none is shown). */
export function backgroundUploadState(storageKey: string | null): BackgroundUploadState | undefined {
  return storageKey === null ? undefined : states.get(storageKey);
}

export function useBackgroundUploadState(storageKey: string | null): BackgroundUploadState | undefined {
  const read = () => backgroundUploadState(storageKey);
  return useSyncExternalStore(subscribeUploadStates, read, read);
}

export interface BackgroundUploadOptions {
  store: LocalThingsStore;
  state: DesktopRuntimeState;
  /** The chunked upload, reporting the share of bytes sent; answers the service's storage key. */
  upload(request: DesktopUploadRequest, onPercent: (percent: number) => void): Promise<string>;
  setTimer?: (run: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

export interface BackgroundUploads {
  /** Asks for a pass (one more when one is running). */
  kick(): void;
  stop(): void;
  /** Resolves when no pass is running or asked for (tests). */
  idle(): Promise<void>;
}

const running = new Set<BackgroundUploads>();

// Kept files of things being made (an app intent's photos are kept before their thing is stored):
// their thing is not there yet, and a pass leaves them while they are held.
const beingMade = new Set<string>();

/**
 * Holds the kept file `storageKey`, about to be kept for a thing not stored yet, until the answered
 * release runs (once the creation has settled, and a kept file it did not use is removed).
 */
export function holdKeptFileOfNewThing(storageKey: string): () => void {
  beingMade.add(storageKey);
  return () => beingMade.delete(storageKey);
}

/** Asks every running background upload of this page for a pass (a file was just kept). */
export function kickBackgroundUploads(): void {
  for (const uploads of running) uploads.kick();
}

type Outcome = "next" | "wait";

export function startBackgroundUploads(options: BackgroundUploadOptions): BackgroundUploads {
  const { store, state } = options;
  const setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
  const clearTimer = options.clearTimer ?? ((handle) => clearTimeout(handle as ReturnType<typeof setTimeout>));
  const ownerId = state.getSnapshot().ownerId;
  const failures = new Map<string, number>();
  const givenUp = new Set<string>();
  const mine = new Set<string>();
  let stopped = false;
  let pass: Promise<void> | null = null;
  let again = false;
  let retryTimer: unknown;
  let retriesInARow = 0;

  const uploadable = () => {
    const snapshot = state.getSnapshot();
    return !snapshot.disposed && !snapshot.appOffline && snapshot.remoteAuth === "verified";
  };
  const show = (storageKey: string, value: BackgroundUploadState | null) => {
    if (value === null) mine.delete(storageKey);
    else mine.add(storageKey);
    setUploadState(storageKey, value);
  };

  const retryLater = () => {
    if (stopped || retryTimer !== undefined) return;
    const delay = UPLOAD_RETRY_DELAYS_MS[Math.min(retriesInARow, UPLOAD_RETRY_DELAYS_MS.length - 1)];
    retriesInARow++;
    retryTimer = setTimer(() => {
      retryTimer = undefined;
      kick();
    }, delay);
  };

  const giveUp = (row: LocalAttachmentRow, code: string) => {
    givenUp.add(row.storageKey);
    show(row.storageKey, "failed");
    appendLocalLog("attachments.upload-given-up", { code }, ownerId);
  };

  // The block now names the service's key: the kept file goes once the thing's change is stored.
  const forgetUploaded = async (row: LocalAttachmentRow) => {
    if (await store.flushPendingWrites())
      await deleteLocalAttachment(store, row.storageKey).catch(() => {
        // The next pass finds the kept file beside a block with the service's key and removes it again.
      });
  };

  const uploadOne = async (row: LocalAttachmentRow, block: AttachmentBlock): Promise<Outcome> => {
    show(row.storageKey, 0);
    let key: string;
    try {
      key = await options.upload(
        {
          thingId: row.thingId,
          attachmentId: row.id,
          file: {
            name: row.fileName || block.fileName,
            type: row.mimeType || block.contentType,
            size: row.blob.size,
            slice: (start, end) => row.blob.slice(start, end),
          },
          assertCanContinue: () => {
            if (stopped) throw new Error(STOPPED);
          },
        },
        (percent) => show(row.storageKey, percent),
      );
    } catch (error) {
      const code = failureText(error);
      show(row.storageKey, null);
      if (stopped) return "wait";
      if (RETRIED_UPLOAD_CODES.has(code)) {
        retryLater();
        return "wait";
      }
      if (WAIT_FOR_STATE_CODES.has(code)) return "wait";
      if (LIMITED_UPLOAD_CODES.has(code)) {
        const failed = (failures.get(row.storageKey) ?? 0) + 1;
        failures.set(row.storageKey, failed);
        if (failed > LIMITED_UPLOAD_RETRIES) giveUp(row, code);
        else retryLater();
        return "next";
      }
      giveUp(row, code);
      return "next";
    }
    retriesInARow = 0;
    failures.delete(row.storageKey);
    show(row.storageKey, null);
    const latest = await store.readThing(row.thingId);
    // Deleted meanwhile: its delete takes the kept file with it (local-things.ts). The object just
    // uploaded stays in the service's storage, where nothing refers to it.
    if (!latest) return "next";
    store.update(row.thingId, {
      attachments: latest.attachments.map((held) =>
        held.attachmentId === row.id && held.storageKey === row.storageKey ? { ...held, storageKey: key } : held,
      ),
    });
    await forgetUploaded(row);
    return "next";
  };

  const runPass = async () => {
    if (stopped || !uploadable() || !store.isLoaded()) return;
    let rows: LocalAttachmentRow[];
    try {
      rows = await listLocalAttachments(store);
    } catch (error) {
      appendLocalLog("attachments.upload-list-failed", { message: failureText(error) }, ownerId);
      return;
    }
    for (const row of rows) {
      if (stopped || !uploadable()) return;
      if (givenUp.has(row.storageKey)) continue;
      // The thing may be only in the database (memory holds what the views read and the unsent rows).
      const thing = await store.readThing(row.thingId);
      const block = thing?.attachments.find((held) => held.attachmentId === row.id);
      if (!block) {
        // A thing's delete takes its kept files with it; one whose thing is gone all the same was
        // left by an earlier build (or a removal that failed), and nothing would ever upload or
        // remove it. A kept file whose block the thing does not hold (yet) waits for it, and so does
        // one whose thing is being made.
        if (!thing && !beingMade.has(row.storageKey) && (await store.isThingGone(row.thingId)))
          await deleteLocalAttachment(store, row.storageKey).catch((error: unknown) =>
            appendLocalLog("attachments.orphan-removal-failed", { message: failureText(error) }, ownerId),
          );
        continue;
      }
      if (block.storageKey !== row.storageKey) {
        if (!isLocalAttachmentKey(block.storageKey)) await forgetUploaded(row);
        continue;
      }
      if ((await uploadOne(row, block)) === "wait") return;
    }
  };

  const loop = async () => {
    do {
      again = false;
      await runPass().catch((error: unknown) =>
        appendLocalLog("attachments.upload-pass-failed", { message: failureText(error) }, ownerId),
      );
    } while (again && !stopped);
    pass = null;
  };

  function kick(): void {
    if (stopped) return;
    if (pass) {
      again = true;
      return;
    }
    pass = loop();
  }

  // A runtime that becomes online and verified again, and a store that has loaded, start a pass.
  let wasUploadable = uploadable();
  const unwatchState = state.subscribe(() => {
    const now = uploadable();
    const turned = now && !wasUploadable;
    wasUploadable = now;
    if (!turned) return;
    retriesInARow = 0;
    if (retryTimer !== undefined) clearTimer(retryTimer);
    retryTimer = undefined;
    kick();
  });
  let wasLoaded = store.isLoaded();
  const unwatchStore = store.subscribe(() => {
    const loaded = store.isLoaded();
    const turned = loaded && !wasLoaded;
    wasLoaded = loaded;
    if (turned) kick();
  });

  const uploads: BackgroundUploads = {
    kick,
    stop() {
      if (stopped) return;
      stopped = true;
      running.delete(uploads);
      unwatchState();
      unwatchStore();
      if (retryTimer !== undefined) clearTimer(retryTimer);
      retryTimer = undefined;
      for (const key of [...mine]) show(key, null);
    },
    async idle() {
      while (pass) await pass;
    },
  };
  running.add(uploads);
  kick();
  return uploads;
}
