// The attachment upload client: sends a file to the service's object storage through the native
// upload commands, one 256 KiB slice at a time, and answers the storage key the thing then records.
//
// The upload is bound to the runtime snapshot taken at its start (owner, generation, API origin): a
// change of the runtime state that fails the check cancels it at once, even with a command pending,
// whose late answer is then ignored. An upload that got as far as its begin command ends with exactly
// one `desktop_attachment_upload_cancel`, unless its finish answered.
import type { Invoke } from "../../native/commands";
import type { DesktopRuntimeState } from "../runtime/runtime-state";
import {
  commandBytes,
  createTransferEnd,
  MAX_ATTACHMENT_BYTES,
  newTransferId,
  TRANSFER_PIECE_BYTES,
} from "./transfer-common";

/** The part of a File the upload reads: its name, type, size and slices of its bytes. */
export interface UploadFile {
  name: string;
  type: string;
  size: number;
  slice(start: number, end: number): Blob;
}

export interface DesktopUploadRequest {
  thingId: string;
  attachmentId: string;
  file: UploadFile;
  /** Throws when the caller no longer wants the upload; run at every check. */
  assertCanContinue?: () => void;
}

function fail(code: string): never {
  throw new Error(code);
}

/** A failure as an exception: native failures come as texts, sometimes a JSON object's text. */
function asException(failure: unknown): Error {
  if (failure instanceof Error) return failure;
  if (failure !== null && typeof failure === "object") return failure as Error;
  if (typeof failure === "string") {
    try {
      const parsed: unknown = JSON.parse(failure);
      if (parsed && typeof parsed === "object" && typeof (parsed as { message?: unknown }).message === "string") {
        const { message, data } = parsed as { message: string; data?: unknown };
        const error = new Error(message) as Error & { data?: unknown };
        if ("data" in parsed) error.data = data;
        return error;
      }
    } catch {
      // Not JSON: the text is the message.
    }
    return new Error(failure);
  }
  return new Error("DESKTOP_UPLOAD_FAILED");
}

async function readSlice(file: UploadFile, start: number, end: number): Promise<Uint8Array> {
  return new Uint8Array(await file.slice(start, end).arrayBuffer());
}

export async function uploadDesktopAttachment(
  request: DesktopUploadRequest,
  invoke: Invoke,
  state: DesktopRuntimeState,
): Promise<string> {
  const start = state.getSnapshot();
  const uploadId = newTransferId();
  const { generation, ownerId } = start;
  const check = () => {
    request.assertCanContinue?.();
    const now = state.getSnapshot();
    if (
      now.appOffline ||
      now.disposed ||
      now.ownerId !== start.ownerId ||
      now.generation !== start.generation ||
      now.apiOrigin !== start.apiOrigin ||
      now.remoteAuth !== "verified"
    )
      fail("DESKTOP_REMOTE_AUTH_REQUIRED");
  };
  check();
  const { file } = request;
  const size = file.size;
  if (!Number.isSafeInteger(size) || size < 0 || size > MAX_ATTACHMENT_BYTES) fail("DESKTOP_UPLOAD_METADATA_INVALID");

  const end = createTransferEnd();
  const cancel = (reason: unknown) => {
    if (end.ended) return;
    end.end(reason);
    invoke("desktop_attachment_upload_cancel", { generation, uploadId }).catch(() => {
      // The upload has already ended here with its reason: a refused cancel (another generation,
      // swept there, or no room for its tombstone) leaves a native upload whose key nobody records.
    });
  };
  const unsubscribe = state.subscribe(() => {
    try {
      check();
    } catch (failure) {
      cancel(failure);
    }
  });
  const command = async <T>(run: () => Promise<T>): Promise<T> => {
    check();
    const answer = await end.race(run());
    check();
    return answer;
  };

  try {
    await command(() =>
      invoke("desktop_attachment_upload_begin", {
        generation,
        uploadId,
        metadata: {
          thingId: request.thingId,
          attachmentId: request.attachmentId,
          fileName: file.name || request.attachmentId,
          contentType: file.type || "application/octet-stream",
          size,
        },
      }),
    );
    for (let offset = 0; offset < size; offset += TRANSFER_PIECE_BYTES) {
      check();
      const bytes = await readSlice(file, offset, Math.min(size, offset + TRANSFER_PIECE_BYTES));
      check();
      await command(() =>
        invoke("desktop_attachment_upload_write", { generation, uploadId, offset, bytes: commandBytes(bytes) }),
      );
    }
    const key: unknown = await command(() => invoke("desktop_attachment_upload_finish", { generation, uploadId }));
    if (typeof key !== "string" || !key.startsWith(`things/${ownerId}/`)) fail("DESKTOP_UPLOAD_RESPONSE_INVALID");
    return key;
  } catch (failure) {
    const error = asException(failure);
    cancel(error);
    if (error.message === "DESKTOP_REMOTE_AUTH_REJECTED") state.setRemoteAuth("rejected");
    throw error;
  } finally {
    unsubscribe();
  }
}
