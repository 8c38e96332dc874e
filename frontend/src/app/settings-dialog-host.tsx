// Opens the main window's settings dialog from the native settings menu ("menu:open-settings", and
// the tab the menu asked for before the page was ready) and from the "?settings=" query parameter.
import { useEffect } from "react";
import { openSettingsDialog, type SettingsTab } from "../desktop/views/settings-dialog";
import { invokeDesktop, listenDesktopEvent } from "../native/ipc";

export const OPEN_SETTINGS_EVENT = "menu:open-settings";

/** The tabs the menu and the query may open. */
export function acceptedSettingsTab(value: unknown): SettingsTab | null {
  return value === "general" || value === "about" || value === "reminders" ? value : null;
}

function tabOf(payload: unknown): SettingsTab | null {
  return payload && typeof payload === "object" ? acceptedSettingsTab((payload as { tab?: unknown }).tab) : null;
}

/** Reads "settings" of the location; an accepted tab is answered and the parameter removed. */
export function takeSettingsQuery(): SettingsTab | null {
  const url = new URL(window.location.href);
  const tab = acceptedSettingsTab(url.searchParams.get("settings"));
  if (tab === null) return null;
  url.searchParams.delete("settings");
  window.history.replaceState(window.history.state, "", url.href);
  return tab;
}

export function SettingsDialogHost() {
  useEffect(() => {
    let live = true;
    let unlisten: (() => void) | undefined;
    const fromQuery = takeSettingsQuery();
    if (fromQuery) openSettingsDialog(fromQuery);
    void (async () => {
      try {
        const stop = await listenDesktopEvent(OPEN_SETTINGS_EVENT, (payload) => {
          const tab = tabOf(payload);
          if (tab) openSettingsDialog(tab);
        });
        if (live) unlisten = stop;
        else stop();
      } catch {
        // Without the event the menu cannot open settings; the page works on.
      }
      if (!live) return;
      try {
        const pending = tabOf(await invokeDesktop("desktop_settings_ready", {}));
        if (live && pending && !fromQuery) openSettingsDialog(pending);
      } catch {
        // A refused ready call leaves the menu's pending tab for a later page.
      }
    })();
    return () => {
      live = false;
      unlisten?.();
    };
  }, []);
  return null;
}
