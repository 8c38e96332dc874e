// The session-rejected dialog's desktop branch: open exactly while the runtime's remote-authentication
// state is "rejected"; the user may go on offline (closing it) or open the login window.
import { useEffect, useState } from "react";
import { useMessages } from "../host/i18n/i18n";
import { failureReason, toast } from "../host/ui/toaster";
import { openDesktopLogin } from "./runtime/login";
import { useDesktopRuntimeSnapshot } from "./runtime/use-runtime";

export function SessionRevokedDialog() {
  const text = useMessages().auth.desktopOffline;
  const snapshot = useDesktopRuntimeSnapshot();
  const rejected = snapshot?.remoteAuth === "rejected";
  const [dismissed, setDismissed] = useState(false);
  useEffect(() => {
    if (!rejected) setDismissed(false);
  }, [rejected]);
  if (!rejected || dismissed) return null;
  const signIn = () => {
    openDesktopLogin().catch((error: unknown) => toast.error(text.desktopLoginOpenFailed, failureReason(error)));
  };
  return (
    <div className="dialog-backdrop">
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="session-revoked-title">
        <h2 id="session-revoked-title">{text.sessionRevokedTitle}</h2>
        <p>{text.desktopSessionExpiredDescription}</p>
        <div className="dialog-actions">
          <button type="button" className="button" onClick={() => setDismissed(true)}>
            {text.continueOffline}
          </button>
          <button type="button" className="button primary" onClick={signIn} autoFocus>
            {text.sessionRevokedAction}
          </button>
        </div>
      </div>
    </div>
  );
}
