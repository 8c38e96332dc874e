// The local export client: hands a file the page already holds to the native side in 256 KiB pieces,
// sent in order with a few awaiting their answers at once (native/pieces-in-flight.ts), which saves it
// into the Downloads folder and shows it there (`download` true) or opens it. It needs no network, so
// it runs while the app is offline; it stops when the runtime it started with is disposed, signed
// out, replaced or bound to another identity.
import { piecesInFlight } from "../../native/pieces-in-flight";
import { getDesktopRuntimeTransport } from "../runtime/runtime-state";
import { commandBytes, TRANSFER_PIECE_BYTES } from "./transfer-common";

/** The attachment error: its `reason`, and "ATTACHMENT_" with the reason in capitals as message. */
export class AttachmentError extends Error {
  readonly reason: string;
  constructor(reason: string) {
    super(`ATTACHMENT_${reason.toUpperCase()}`);
    this.name = "AttachmentError";
    this.reason = reason;
  }
}

/** The part of a Blob the export reads. */
export interface ExportFile {
  size: number;
  slice(start: number, end: number): Blob;
}

/**
 * Exports `file` as `name`. Answers false without a desktop runtime (the caller then uses the
 * browser's own download or opening), true once the native side has taken the file; fails otherwise.
 * `assertCurrent` throws when the caller no longer wants the export.
 */
export async function exportDesktopLocalAttachment(
  file: ExportFile,
  name: string,
  download: boolean,
  assertCurrent: () => void = () => {},
): Promise<boolean> {
  const transport = getDesktopRuntimeTransport();
  if (!transport) return false;
  const { state, invoke } = transport;
  const start = state.getSnapshot();
  const generation = start.generation;
  const check = () => {
    const now = state.getSnapshot();
    if (
      now.disposed ||
      now.remoteAuth === "signed-out" ||
      now.ownerId !== start.ownerId ||
      now.generation !== start.generation ||
      getDesktopRuntimeTransport() !== transport
    )
      throw new AttachmentError("changed");
    assertCurrent();
  };

  check();
  const begun: unknown = await invoke("desktop_local_attachment_begin", {
    generation,
    name,
    size: file.size,
    download,
  });
  const id = (begun as { id?: unknown } | null)?.id as string;
  // From here on a failure cancels the begun export before it is raised.
  try {
    check();
    // The pieces go in order without waiting for each answer; every answer is followed by the check.
    const pieces = piecesInFlight(check);
    for (let offset = 0; offset < file.size; offset += TRANSFER_PIECE_BYTES) {
      const bytes = new Uint8Array(
        await file.slice(offset, Math.min(file.size, offset + TRANSFER_PIECE_BYTES)).arrayBuffer(),
      );
      check();
      await pieces.send(() =>
        invoke("desktop_local_attachment_write", { generation, id, offset, bytes: commandBytes(bytes) }),
      );
    }
    await pieces.drain();
    check();
    await invoke("desktop_local_attachment_finish", { generation, id });
    return true;
  } catch (failure) {
    try {
      await invoke("desktop_local_attachment_cancel", { generation, id });
    } catch (error) {
      console.warn("[desktop-local-file] cleanup deferred to native revocation", error);
    }
    throw failure;
  }
}
