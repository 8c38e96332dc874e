// The update badge: a small dot where a hinted update waits for the user's next look (beside
// "Settings" in the account menu and beside the About tab's check button).
import { useMessages } from "../../host/i18n/i18n";
import { useDesktopUpdateBadge } from "./update-state";

export function UpdateBadge() {
  const text = useMessages().nav;
  const shown = useDesktopUpdateBadge();
  return shown ? (
    <span className="update-badge" role="status" aria-label={text.updateAvailable} title={text.updateAvailable} />
  ) : null;
}
