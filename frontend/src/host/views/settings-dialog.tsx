// The settings dialog: general (language), about (the shell's version), reminders and shortcuts; and
// the request to open it, which the layout's button, the native menu and "?settings=" all make.
import { useEffect, useState, useSyncExternalStore } from "react";
import { GlobalShortcutSections } from "../../app/global-shortcut-row";
import { RemindersTab } from "../../desktop/reminders/reminders-tab";
import { DesktopPreferencesSection } from "../../desktop/update/desktop-preferences-section";
import { UpdateCheckButton } from "../../desktop/update/update-check-button";
import { inDesktopShell } from "../../native/ipc";
import { getLocale, type Locale, setLocale, CALENDAR_SETTINGS_KEY, useMessages } from "../i18n/i18n";
import { readStored, writeStored } from "../store/storage-keys";

export type SettingsTab = "general" | "about" | "reminders" | "shortcuts";

export interface SettingsDialogRequest {
  open: boolean;
  tab: SettingsTab;
  /** Counts the requests, so a request for another tab remounts the dialog on it. */
  serial: number;
}

let request: SettingsDialogRequest = { open: false, tab: "general", serial: 0 };
const requestListeners = new Set<() => void>();

function publishRequest(next: SettingsDialogRequest): void {
  request = next;
  for (const listener of [...requestListeners]) listener();
}

/** Opens the main window's settings dialog on `tab`. */
export function openSettingsDialog(tab: SettingsTab = "general"): void {
  publishRequest({ open: true, tab, serial: request.serial + 1 });
}

export function closeSettingsDialog(): void {
  publishRequest({ ...request, open: false });
}

export function useSettingsDialogRequest(): SettingsDialogRequest {
  return useSyncExternalStore(
    (listener) => {
      requestListeners.add(listener);
      return () => requestListeners.delete(listener);
    },
    () => request,
    () => request,
  );
}

/** The global-shortcut rows show only in the desktop, once the page has hydrated. */
function ShortcutsTab({ description }: { description: string }) {
  const [hydrated, setHydrated] = useState(false);
  useEffect(() => setHydrated(true), []);
  return (
    <>
      <p>{description}</p>
      {hydrated && inDesktopShell() && <GlobalShortcutSections />}
    </>
  );
}

/** The shell's version as the native side writes it on the root element; blank counts as none. */
export function desktopVersion(): string | null {
  const value = document.documentElement.getAttribute("data-desktop-version")?.trim();
  return value ? value : null;
}

function saveLocale(locale: Locale): void {
  let settings: Record<string, unknown> = {};
  try {
    const parsed: unknown = JSON.parse(readStored(CALENDAR_SETTINGS_KEY) ?? "{}");
    if (parsed && typeof parsed === "object") settings = parsed as Record<string, unknown>;
  } catch {
    settings = {};
  }
  writeStored(CALENDAR_SETTINGS_KEY, JSON.stringify({ ...settings, locale }));
  setLocale(locale);
}

export function SettingsDialog({ open, tab, onClose }: { open: boolean; tab?: SettingsTab; onClose: () => void }) {
  const text = useMessages().settings;
  const [current, setCurrent] = useState<SettingsTab>(tab ?? "general");
  if (!open) return null;
  const tabs: SettingsTab[] = ["general", "about", "reminders", "shortcuts"];
  return (
    <div className="dialog-backdrop">
      <div
        className="dialog settings-dialog"
        data-settings-tab={current}
        role="dialog"
        aria-modal="true"
        aria-label={text.title}
      >
        <nav className="settings-tabs" role="tablist">
          {tabs.map((name) => (
            <button
              key={name}
              type="button"
              role="tab"
              aria-selected={current === name}
              className={current === name ? "active" : ""}
              onClick={() => setCurrent(name)}
            >
              {text[name]}
            </button>
          ))}
        </nav>
        <div className="settings-body" role="tabpanel">
          {current === "general" && (
            <label>
              {text.language}{" "}
              <select value={getLocale()} onChange={(event) => saveLocale(event.target.value as Locale)}>
                <option value="zh-CN">中文</option>
                <option value="en">English</option>
              </select>
            </label>
          )}
          {current === "about" && (
            <p>
              Korvane · {text.version} {desktopVersion() ?? "—"}
            </p>
          )}
          {current === "general" && <DesktopPreferencesSection />}
          {current === "about" && <UpdateCheckButton />}
          {current === "reminders" && (
            <>
              <p>{text.remindersDescription}</p>
              <RemindersTab />
            </>
          )}
          {current === "shortcuts" && <ShortcutsTab description={text.shortcutsDescription} />}
        </div>
        <div className="dialog-actions">
          <button type="button" className="button" onClick={onClose}>
            {text.close}
          </button>
        </div>
      </div>
    </div>
  );
}
