// The attachment download client: the desktop fetch hands it "/api/attachments/view?key=…" and it
// answers a response whose body streams the attachment, read piece by piece through the native
// download commands. A piece is read only when the body's reader pulls, so the page never holds more
// than one piece of an attachment it has not consumed.
//
// The download is bound to the runtime snapshot taken at its start: when the app goes offline, the
// runtime is disposed, the identity changes or the service stops accepting it, the download stops at
// once (even with a read pending, whose late answer is then ignored). A download that got as far as
// its begin command ends with exactly one `desktop_attachment_cancel`, unless it reached `done`.
import type { Invoke } from "../../native/commands";
import {
  createTransferEnd,
  failureText,
  MAX_ATTACHMENT_BYTES,
  newTransferId,
  TRANSFER_PIECE_BYTES,
} from "../transfer/transfer-common";
import { abortError, type DesktopRuntimeState } from "./runtime-state";

const PIECE_AS_BYTES = { bytes: true } as const;

function fail(code: string): never {
  throw new Error(code);
}

// A piece's bytes: a Uint8Array when the page API honours the bytes option, number[] when it does not.
function isByteArray(value: unknown): value is number[] | Uint8Array {
  if (value instanceof Uint8Array) return value.length <= TRANSFER_PIECE_BYTES;
  if (!Array.isArray(value) || value.length > TRANSFER_PIECE_BYTES) return false;
  for (let i = 0; i < value.length; i++) {
    const byte: unknown = value[i];
    if (typeof byte !== "number" || !Number.isInteger(byte) || byte < 0 || byte > 255) return false;
  }
  return true;
}

export async function streamDesktopAttachment(
  storageKey: string,
  invoke: Invoke,
  state: DesktopRuntimeState,
  signal: AbortSignal,
): Promise<Response> {
  const start = state.getSnapshot();
  const check = () => {
    if (signal.aborted) throw abortError();
    const now = state.getSnapshot();
    if (
      now.appOffline ||
      now.disposed ||
      now.generation !== start.generation ||
      now.ownerId !== start.ownerId ||
      now.remoteAuth !== "verified"
    )
      fail("DESKTOP_REMOTE_AUTH_REQUIRED");
  };
  check();

  const generation = start.generation;
  const downloadId = newTransferId();
  const end = createTransferEnd();
  let finished = false;
  let controller: ReadableStreamDefaultController<Uint8Array> | null = null;
  let streamFailure: { reason: unknown } | null = null;

  const detach = () => {
    signal.removeEventListener("abort", onAbort);
    unsubscribe();
  };
  // Once only: the native side hears one cancel, and a reason errors the stream (or, before the
  // stream exists, is kept for it).
  const stop = (reason?: unknown) => {
    if (finished) return;
    finished = true;
    detach();
    invoke("desktop_attachment_cancel", { generation, downloadId }).catch(() => {
      // The page has let go of the download: a refused cancel (another generation, whose downloads
      // the native side swept, or no room for its tombstone) lets it run to an end nobody reads.
    });
    end.end(reason);
    if (reason === undefined) return;
    if (controller) controller.error(reason);
    else streamFailure = { reason };
  };
  const onAbort = () => stop(abortError());
  signal.addEventListener("abort", onAbort);
  const unsubscribe = state.subscribe(() => {
    if (finished) return;
    try {
      check();
    } catch (failure) {
      stop(failure);
    }
  });

  const command = async <T>(run: () => Promise<T>): Promise<T> => {
    try {
      return await end.race(run());
    } catch (failure) {
      if (!end.ended && failureText(failure).includes("DESKTOP_REMOTE_AUTH_REJECTED")) {
        // The stream fails with the native code, not with the check that the state change trips.
        stop(failure);
        state.setRemoteAuth("rejected");
      }
      throw failure;
    }
  };

  let contentType: string;
  let expectedSize: number | null;
  try {
    const info: unknown = await command(() =>
      invoke("desktop_attachment_begin", { generation, downloadId, storageKey }),
    );
    check();
    const { contentType: type, expectedSize: size } = (info ?? {}) as { contentType?: unknown; expectedSize?: unknown };
    if (
      typeof type !== "string" ||
      !(
        size === null ||
        (Number.isSafeInteger(size) && (size as number) >= 0 && (size as number) <= MAX_ATTACHMENT_BYTES)
      )
    )
      fail("DESKTOP_ATTACHMENT_METADATA_INVALID");
    contentType = type;
    expectedSize = size as number | null;
  } catch (failure) {
    stop(failure);
    throw failure;
  }

  let total = 0;
  const body = new ReadableStream<Uint8Array>(
    {
      start(streamController) {
        controller = streamController;
        if (streamFailure) streamController.error(streamFailure.reason);
      },
      async pull(streamController) {
        if (finished) return;
        try {
          check();
          const piece: unknown = await command(() =>
            // The piece's bytes come as a Uint8Array beside the answer's text, not as a number[].
            invoke("desktop_attachment_read", { generation, downloadId }, PIECE_AS_BYTES),
          );
          check();
          const { bytes, done } = (piece ?? {}) as { bytes?: unknown; done?: unknown };
          if (!isByteArray(bytes) || typeof done !== "boolean") fail("DESKTOP_ATTACHMENT_CHUNK_INVALID");
          total += bytes.length;
          if (total > MAX_ATTACHMENT_BYTES || (expectedSize !== null && total > expectedSize))
            fail("DESKTOP_ATTACHMENT_SIZE_MISMATCH");
          // A Uint8Array answer is a fresh array of its own: it is handed on without a copy.
          if (bytes.length > 0) streamController.enqueue(bytes instanceof Uint8Array ? bytes : Uint8Array.from(bytes));
          if (done) {
            if (expectedSize !== null && total !== expectedSize) fail("DESKTOP_ATTACHMENT_SIZE_MISMATCH");
            // The native side has ended the download itself: no cancel.
            finished = true;
            detach();
            streamController.close();
            return;
          }
          if (bytes.length === 0) fail("DESKTOP_ATTACHMENT_EMPTY_CHUNK");
        } catch (failure) {
          // After an end without a reason (the reader cancelled) there is nobody to tell.
          stop(failure);
        }
      },
      cancel() {
        stop();
      },
    },
    // Nothing is read ahead of the reader.
    { highWaterMark: 0 },
  );
  return new Response(body, { status: 200, headers: { "content-type": contentType } });
}
