// The start of every desktop window of the local entry: ask the native side for the bootstrap record,
// check it strictly, check that the page's stored data belongs to the same account, install the
// desktop runtime, and only then mount the window's page (chosen by its path). Any failure shows the
// sign-in landing page instead, and no request reaches the service.
import { createRoot, type Root } from "react-dom/client";
import { commandInvocation, invokeDesktop } from "../native/ipc";
import { AppRuntimeShell, SettingsDialogHost } from "./app-runtime-shell";
import { DesktopDataProviders } from "./desktop-data-providers";
import { QuickAddClient } from "./quick-add-client";
import { TrayClient } from "./tray-client";
import { CALENDAR_SETTINGS_KEY, entryLocaleFromSettings, messages, setLocale } from "../host/i18n/i18n";
import { AppClientLayout } from "../desktop/layout/app-client-layout";
import { OWNER_KEY, readStored } from "../host/store/storage-keys";
import { type DesktopBootstrap, validateDesktopBootstrap, windowPageForPath } from "../desktop/bootstrap";
import { DesktopIdentityBoundary } from "../desktop/identity-boundary";
import { DesktopLoginRecovery } from "../desktop/login-recovery";
import { DesktopRouterProvider } from "../desktop/navigation";
import { DesktopOfflineLanding } from "../desktop/offline-landing";
import { RecoveryBoundary } from "../desktop/recovery-boundary";
import { DesktopRoutes } from "../desktop/routes";
import { installDesktopRuntime } from "../desktop/runtime/runtime";

export type EntryOutcome = "running" | "blocked";

function windowTree(record: DesktopBootstrap, page: ReturnType<typeof windowPageForPath>) {
  if (page === "main") {
    return (
      <>
        <DesktopLoginRecovery />
        <DesktopRouterProvider>
          <DesktopIdentityBoundary>
            <AppRuntimeShell>
              <SettingsDialogHost />
              <AppClientLayout localSession={record.localSession} initialSession={null}>
                <DesktopRoutes />
              </AppClientLayout>
            </AppRuntimeShell>
          </DesktopIdentityBoundary>
        </DesktopRouterProvider>
      </>
    );
  }
  return (
    <DesktopRouterProvider>
      <DesktopIdentityBoundary>
        <AppRuntimeShell>
          <DesktopDataProviders localSession={record.localSession}>
            {page === "quick-add" ? <QuickAddClient /> : <TrayClient />}
          </DesktopDataProviders>
        </AppRuntimeShell>
      </DesktopIdentityBoundary>
    </DesktopRouterProvider>
  );
}

/** Runs the entry in this document; answers how it ended (the page stays as rendered). */
export async function runDesktopEntry(): Promise<{ outcome: EntryOutcome; root: Root }> {
  setLocale(entryLocaleFromSettings(readStored(CALENDAR_SETTINGS_KEY)), false);
  const element = document.getElementById("root");
  if (!element) throw new Error("Missing desktop application root");
  const root = createRoot(element);
  root.render(<p role="status">{messages().desktopOffline.checkingLocal}</p>);
  const page = windowPageForPath(window.location.pathname);
  try {
    const record = validateDesktopBootstrap(await invokeDesktop("desktop_offline_bootstrap_v1", {}));
    if (readStored(OWNER_KEY) !== record.ownerId) throw new Error("DESKTOP_LOCAL_OWNER_MISMATCH");
    const invoke = commandInvocation();
    if (!invoke) throw new Error("DESKTOP_RUNTIME_NOT_AVAILABLE");
    installDesktopRuntime(record, invoke);
    root.render(<RecoveryBoundary scope="window">{windowTree(record, page)}</RecoveryBoundary>);
    return { outcome: "running", root };
  } catch (error) {
    console.error("[desktop-offline] bootstrap blocked", error);
    // The recovery watcher runs where a recovery can happen: the main window (see login-recovery.tsx).
    root.render(
      <>
        {page === "main" && <DesktopLoginRecovery />}
        <DesktopOfflineLanding />
      </>,
    );
    return { outcome: "blocked", root };
  }
}
