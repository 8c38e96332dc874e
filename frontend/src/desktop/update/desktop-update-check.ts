// The manual update check: from the About tab's check button, or the `menu:check-update` event. Any
// update found becomes the pending offer, whatever its urgency; the outcome is told in a notice. While
// the update dialog downloads or restarts there is nothing to check: the dialog is left alone.
import { messages } from "../../host/i18n/i18n";
import { failureReason, toast } from "../../host/ui/toaster";
import { checkForDesktopUpdate } from "./desktop-update";
import { getDesktopUpdatePhase, offerDesktopUpdate, setDesktopUpdateBadge } from "./update-state";

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === "string" ? error : String(error);
}

/** Whether a failed check says this build's updater cannot run (not granted, missing, not writable). */
export function isUpdaterUnavailable(error: unknown): boolean {
  const text = errorText(error).toLowerCase();
  return text.includes("updater") && ["not found", "not allowed", "not exist"].some((part) => text.includes(part));
}

export async function checkDesktopUpdate(): Promise<void> {
  const text = () => messages().desktopUpdate;
  if (getDesktopUpdatePhase() !== "idle") return;
  try {
    const update = await checkForDesktopUpdate();
    setDesktopUpdateBadge(false);
    if (update === null) toast.success(text().upToDate);
    else offerDesktopUpdate(update);
  } catch (error) {
    console.warn("[desktop-update] 检查更新失败", error);
    if (isUpdaterUnavailable(error)) toast.error(text().unsupported);
    else toast.error(text().checkFailed, failureReason(error));
  }
}
