// The settings dialog: general (language), about (the shell's version), reminders and shortcuts.
import { useState } from "react";
import { DesktopPreferencesSection } from "../../desktop/update/desktop-preferences-section";
import { UpdateCheckButton } from "../../desktop/update/update-check-button";
import { getLocale, type Locale, setLocale, CALENDAR_SETTINGS_KEY, useMessages } from "../i18n/i18n";
import { readStored, writeStored } from "../store/storage-keys";

export type SettingsTab = "general" | "about" | "reminders" | "shortcuts";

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
      <div className="dialog settings-dialog" role="dialog" aria-modal="true" aria-label={text.title}>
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
          {current === "reminders" && <p>{text.remindersDescription}</p>}
          {current === "shortcuts" && <p>{text.shortcutsDescription}</p>}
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
