// The application runtime shell every window renders inside the identity boundary: the providers, the
// toaster, and (except on "/desktop-login") the session-rejected dialog, the desktop bridge and the
// update manager, then the window's content.
import type { ReactNode } from "react";
import { SessionRevokedDialog } from "../desktop/session-revoked-dialog";
import { usePathname } from "../desktop/navigation";
import { DesktopUpdateManager } from "../desktop/update/desktop-update-manager";
import { Toaster } from "../host/ui/toaster";
import { DesktopBridge } from "./desktop-bridge";
import "./window-pages.css";

export { DesktopBridge } from "./desktop-bridge";
export { SettingsDialogHost } from "./settings-dialog-host";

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
