// The settings dialog: general (language), about (the shell's version), reminders, shortcuts and the
// AI tools' connection; and the request to open it, which the layout's button, the native menu and
// "?settings=" all make. It is a modal dialog: the selected tab has the focus when it opens, the arrow
// keys move between tabs, Escape closes it, and it keeps one height whatever the tab.
import { type KeyboardEvent, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { GlobalShortcutSections } from "../shortcuts/global-shortcut-row";
import { dynamic } from "../dynamic";
import { RemindersTab } from "../reminders/reminders-tab";
import { DesktopPreferencesSection } from "../update/desktop-preferences-section";
import { UpdateCheckButton } from "../update/update-check-button";
import { inDesktopShell } from "../../native/ipc";
import { getLocale, type Locale, setLocale, CALENDAR_SETTINGS_KEY, useMessages } from "../../host/i18n/i18n";
import { readStored, writeStored } from "../../host/store/storage-keys";

export type SettingsTab = "general" | "about" | "reminders" | "shortcuts" | "aiTools";

const TABS: SettingsTab[] = ["general", "about", "reminders", "shortcuts", "aiTools"];

// The connection of this computer's AI tools loads with its tab.
const AiToolsConnection = dynamic(() =>
  import("../ai-tools/connect-section").then((module) => module.AiToolsConnection),
);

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

/**
 * The global-shortcut rows show only in the desktop, once the page has hydrated; elsewhere the tab
 * says where they are set.
 */
function ShortcutsTab({ description }: { description: string }) {
  const [hydrated, setHydrated] = useState(false);
  useEffect(() => setHydrated(true), []);
  if (!hydrated) return null;
  return inDesktopShell() ? <GlobalShortcutSections /> : <p>{description}</p>;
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

/** The tab that `key` moves to from `current` in the tab list, or null for another key. */
export function tabForKey(current: SettingsTab, key: string): SettingsTab | null {
  const at = TABS.indexOf(current);
  switch (key) {
    case "ArrowRight":
      return TABS[(at + 1) % TABS.length];
    case "ArrowLeft":
      return TABS[(at + TABS.length - 1) % TABS.length];
    case "Home":
      return TABS[0];
    case "End":
      return TABS[TABS.length - 1];
    default:
      return null;
  }
}

export function SettingsDialog({ open, tab, onClose }: { open: boolean; tab?: SettingsTab; onClose: () => void }) {
  const text = useMessages().settings;
  const [current, setCurrent] = useState<SettingsTab>(tab ?? "general");
  const tabList = useRef<HTMLElement>(null);
  // Escape closes the dialog, unless something in it took the key first (a shortcut being recorded).
  useEffect(() => {
    if (!open) return;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented) onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [open, onClose]);
  // The selected tab has the focus when the dialog opens and after the arrow keys moved it.
  useEffect(() => {
    if (open) tabList.current?.querySelector<HTMLElement>('[aria-selected="true"]')?.focus();
  }, [open, current]);
  if (!open) return null;
  const onTabKey = (event: KeyboardEvent) => {
    const next = tabForKey(current, event.key);
    if (next === null) return;
    event.preventDefault();
    setCurrent(next);
  };
  return (
    <div className="dialog-backdrop">
      <div
        className="dialog settings-dialog"
        data-settings-tab={current}
        role="dialog"
        aria-modal="true"
        aria-label={text.title}
      >
        <nav className="settings-tabs" role="tablist" ref={tabList} onKeyDown={onTabKey}>
          {TABS.map((name) => (
            <button
              key={name}
              type="button"
              role="tab"
              aria-selected={current === name}
              tabIndex={current === name ? 0 : -1}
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
          {current === "aiTools" && <AiToolsConnection />}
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
