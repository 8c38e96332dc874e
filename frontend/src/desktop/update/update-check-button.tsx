// The About tab's check button: a manual update check in the desktop shell; outside it there is
// nothing to update, so it clears the badge and says the version is current without checking. While
// the update dialog downloads or restarts it says so and does not check.
import { useState } from "react";
import { useMessages } from "../../host/i18n/i18n";
import { toast } from "../../host/ui/toaster";
import { inDesktopShell } from "../../native/ipc";
import { checkDesktopUpdate } from "./desktop-update-check";
import { UpdateBadge } from "./update-badge";
import { setDesktopUpdateBadge, useDesktopUpdatePhase } from "./update-state";

export function UpdateCheckButton() {
  const text = useMessages().desktopUpdate;
  const [checking, setChecking] = useState(false);
  const desktop = inDesktopShell();
  const installing = useDesktopUpdatePhase() !== "idle";
  const check = async () => {
    if (!desktop) {
      setDesktopUpdateBadge(false);
      toast.success(text.upToDate);
      return;
    }
    setChecking(true);
    try {
      await checkDesktopUpdate();
    } finally {
      setChecking(false);
    }
  };
  return (
    <div className="update-check">
      <button type="button" className="button small" disabled={checking || installing} onClick={() => void check()}>
        {installing
          ? text.downloadUnderWay
          : checking
            ? text.checking
            : desktop
              ? text.checkForClientUpdates
              : text.checkForUpdates}
      </button>
      <UpdateBadge />
    </div>
  );
}
