// The manual update check: from the About tab's check button, or the `menu:check-update` event. Any
// update found becomes the pending offer, whatever its urgency; the outcome is told in a notice.
import { messages } from "../../host/i18n/i18n";
import { toast } from "../../host/ui/toaster";
import { checkForDesktopUpdate } from "./desktop-update";
import { offerDesktopUpdate, setDesktopUpdateBadge } from "./update-state";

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
  try {
    const update = await checkForDesktopUpdate();
    setDesktopUpdateBadge(false);
    if (update === null) toast.success(text().upToDate);
    else offerDesktopUpdate(update);
  } catch (error) {
    console.warn("[desktop-update] 检查更新失败", error);
    toast.error(isUpdaterUnavailable(error) ? text().unsupported : text().checkFailed);
  }
}
