// The application runtime shell every window renders inside the identity boundary: the providers, the
// toaster, and (except on "/desktop-login") the session-rejected dialog, the desktop bridge and the
// update manager, then the window's content.
//
// The desktop bridge and the settings dialog host are stand-ins until the window pages land; they keep
// their names and places here.
import { type ReactNode, useEffect } from "react";
import { inDesktopShell } from "../native/ipc";
import { SessionRevokedDialog } from "../desktop/session-revoked-dialog";
import { usePathname } from "../desktop/navigation";
import { DesktopUpdateManager } from "../desktop/update/desktop-update-manager";
import { Toaster } from "../host/ui/toaster";

/** Stand-in: marks desktop mode on the root element. */
export function DesktopBridge() {
  useEffect(() => {
    if (inDesktopShell()) document.documentElement.setAttribute("data-desktop", "");
  }, []);
  return null;
}

/** Stand-in: opens the settings dialog from the native settings menu and "?settings=". */
export function SettingsDialogHost() {
  return null;
}

export function AppRuntimeShell({ children }: { children: ReactNode }) {
  const path = usePathname();
  const loginPage = path === "/desktop-login";
  return (
    <>
      {!loginPage && (
        <>
          <SessionRevokedDialog />
          <DesktopBridge />
          <DesktopUpdateManager />
        </>
      )}
      {children}
      <Toaster />
    </>
  );
}
