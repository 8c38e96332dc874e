// The attachment download client's entry point, which the desktop fetch calls for
// "/api/attachments/view". A stand-in until the transfer clients land: it refuses every view with the
// code below, so a page shows its attachment as unavailable instead of loading it around the bridge.
import type { Invoke } from "../../native/commands";
import type { DesktopRuntimeState } from "./runtime";

export async function streamDesktopAttachment(
  _storageKey: string,
  _invoke: Invoke,
  _state: DesktopRuntimeState,
  _signal: AbortSignal,
): Promise<Response> {
  throw new Error("DESKTOP_ATTACHMENT_DOWNLOAD_UNAVAILABLE");
}
