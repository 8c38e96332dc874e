// The desktop-preferences section of the settings page's general tab. Its two settings (start at
// login, the menu-bar icon) exist only where the shell says its platform is "macos"; elsewhere the
// section shows nothing unless the preferences cannot be read at all.
import { useCallback, useEffect, useState } from "react";
import { useMessages } from "../../host/i18n/i18n";
import { toast } from "../../host/ui/toaster";
import { inDesktopShell } from "../../native/ipc";
import {
  type DesktopPreferences,
  getCachedDesktopPreferences,
  isUnsupportedDesktopCommand,
  loadDesktopPreferences,
  setDesktopAutostart,
  setDesktopTrayVisible,
} from "./desktop-settings";

type Trouble = { kind: "unavailable" | "failed"; on: "load" | "save" } | null;

function troubleOf(error: unknown, on: "load" | "save"): Trouble {
  return { kind: isUnsupportedDesktopCommand(error) ? "unavailable" : "failed", on };
}

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function Switch({
  label,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  checked: boolean;
  disabled: boolean;
  onChange: (value: boolean) => void;
}) {
  return (
    <label className="preference-row">
      <span>{label}</span>
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange(event.target.checked)}
      />
    </label>
  );
}

function Section() {
  const text = useMessages().desktopPreferences;
  const [preferences, setPreferences] = useState<DesktopPreferences | null>(getCachedDesktopPreferences);
  const [trouble, setTrouble] = useState<Trouble>(null);
  const [saving, setSaving] = useState(false);
  const [retrying, setRetrying] = useState(false);

  const load = useCallback(async (on: "load" | "save" = "load"): Promise<DesktopPreferences | null> => {
    try {
      const loaded = await loadDesktopPreferences();
      setPreferences(loaded);
      if (on === "load") setTrouble(null);
      return loaded;
    } catch (error) {
      if (on === "load") setTrouble(troubleOf(error, "load"));
      throw error;
    }
  }, []);
  useEffect(() => {
    load().catch(() => {
      // Shown: load() sets the section's notice.
    });
  }, [load]);

  const save = async (write: () => Promise<DesktopPreferences>) => {
    setSaving(true);
    try {
      setPreferences(await write());
      setTrouble(null);
    } catch (error) {
      setTrouble(troubleOf(error, "save"));
      // Show the setting actually in force.
      await load("save").catch(() => {
        // The save's failure is shown; the switches keep the values last read.
      });
    } finally {
      setSaving(false);
    }
  };

  const retryStartup = async () => {
    setRetrying(true);
    try {
      const loaded = await load();
      if (typeof loaded?.autostartEnabled === "boolean") toast.success(text.startupUpdated);
      else
        toast.error(
          loaded?.autostartError ? `${text.startupStillFailed} ${loaded.autostartError}` : text.startupStillFailed,
        );
    } catch (error) {
      toast.error(`${text.startupStillFailed} ${errorText(error)}`);
    } finally {
      setRetrying(false);
    }
  };

  if (!preferences) {
    if (trouble?.kind === "unavailable")
      return (
        <p className="desktop-preferences alert" role="alert">
          {text.updateClient}
        </p>
      );
    if (trouble?.kind === "failed")
      return (
        <div className="desktop-preferences">
          <p className="alert" role="alert">
            {text.readFailed}
          </p>
          <button
            type="button"
            className="button small"
            onClick={() =>
              void load().catch(() => {
                // Shown: load() sets the section's notice.
              })
            }
          >
            {text.retry}
          </button>
        </div>
      );
    return null;
  }
  if (preferences.platform !== "macos") return null;

  const disabled = saving || trouble?.kind === "unavailable";
  return (
    <div className="desktop-preferences">
      {typeof preferences.autostartEnabled === "boolean" ? (
        <Switch
          label={text.startAtLogin}
          checked={preferences.autostartEnabled}
          disabled={disabled}
          onChange={(enabled) => void save(() => setDesktopAutostart(enabled))}
        />
      ) : (
        <div className="preference-row">
          <span>{text.startAtLogin}</span>
          <span className="alert" role="alert">
            {text.startupReadFailed}
          </span>
          <button type="button" className="button small" disabled={retrying} onClick={() => void retryStartup()}>
            {retrying ? text.checking : text.retry}
          </button>
        </div>
      )}
      <Switch
        label={text.showInMenuBar}
        checked={preferences.trayVisible}
        disabled={disabled}
        onChange={(visible) => void save(() => setDesktopTrayVisible(visible))}
      />
      {trouble?.on === "save" && (
        <p className="alert" role="alert">
          {trouble.kind === "unavailable" ? text.updateClient : text.saveFailed}
        </p>
      )}
    </div>
  );
}

/** The section, in the desktop shell only. */
export function DesktopPreferencesSection() {
  return inDesktopShell() ? <Section /> : null;
}
