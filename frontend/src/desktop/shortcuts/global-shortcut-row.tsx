// A global-shortcut row of the settings dialog: shows the stored accelerator as key caps, records a
// new one from the next key press with a modifier, and saves it (or clears it) through the native
// shortcut commands, which register it in place of the old one.
import { useCallback, useEffect, useRef, useState } from "react";
import { useMessages } from "../../host/i18n/i18n";
import { invokeDesktop } from "../../native/ipc";
import { acceleratorKeyCaps, recordShortcutKey } from "./shortcut-accelerator";

export type ShortcutCommands =
  | { get: "get_quick_add_shortcut"; set: "set_quick_add_shortcut" }
  | { get: "get_tray_shortcut"; set: "set_tray_shortcut" };

// The last value of each get command in this page, so a row mounted again shows it at once.
const cache = new Map<string, string | null>();

/** Tests: forget the cached values. */
export function clearShortcutCacheForTesting(): void {
  cache.clear();
}

export function GlobalShortcutRow({
  title,
  description,
  commands,
}: {
  title: string;
  description: string;
  commands: ShortcutCommands;
}) {
  const text = useMessages().globalShortcuts;
  const [value, setValue] = useState<string | null | undefined>(() =>
    cache.has(commands.get) ? cache.get(commands.get) : undefined,
  );
  const [loading, setLoading] = useState(true);
  const [recording, setRecording] = useState(false);
  const [alert, setAlert] = useState<string | null>(null);
  const saving = useRef(false);
  const rowRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    invokeDesktop(commands.get, {})
      .then(
        (answer) => {
          const stored = typeof answer === "string" ? answer : null;
          cache.set(commands.get, stored);
          if (live) setValue(stored);
        },
        (error) => {
          console.warn(`[shortcuts] ${commands.get} failed`, error);
          if (live) setAlert(text.loadFailed);
        },
      )
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  }, [commands.get, text.loadFailed]);

  const save = useCallback(
    async (shortcut: string | null) => {
      if (saving.current) return;
      saving.current = true;
      setAlert(null);
      try {
        await invokeDesktop(commands.set, { shortcut });
        cache.set(commands.get, shortcut);
        setValue(shortcut);
      } catch (error) {
        console.warn(`[shortcuts] ${commands.set} failed`, error);
        setAlert(text.saveFailed);
      } finally {
        saving.current = false;
      }
    },
    [commands, text.saveFailed],
  );

  // While recording, the row takes every key press before any other handler.
  useEffect(() => {
    if (!recording) return;
    const onKey = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopImmediatePropagation();
      const recorded = recordShortcutKey(event);
      if (recorded.kind === "ignore") return;
      setRecording(false);
      if (recorded.kind === "save") void save(recorded.accelerator);
    };
    const onPointer = (event: PointerEvent) => {
      if (!rowRef.current?.contains(event.target as Node)) setRecording(false);
    };
    window.addEventListener("keydown", onKey, { capture: true });
    window.addEventListener("pointerdown", onPointer, { capture: true });
    return () => {
      window.removeEventListener("keydown", onKey, { capture: true });
      window.removeEventListener("pointerdown", onPointer, { capture: true });
    };
  }, [recording, save]);

  const caps = value ? acceleratorKeyCaps(value) : [];
  return (
    <div className="shortcut-row" ref={rowRef} data-shortcut={commands.get} aria-busy={loading}>
      <div className="shortcut-text">
        <div>
          {title}
          <span className="shortcut-tag">{text.tag}</span>
        </div>
        <div className="shortcut-description">{description}</div>
        {alert && (
          <div role="alert" className="alert">
            {alert}
          </div>
        )}
      </div>
      <button
        type="button"
        className={`shortcut-keys${recording ? " recording" : ""}`}
        aria-pressed={recording}
        disabled={loading}
        onClick={() => setRecording((on) => !on)}
      >
        {recording
          ? text.recording
          : caps.length > 0
            ? caps.map((cap, i) => <kbd key={i}>{cap}</kbd>)
            : value === undefined
              ? text.notLoaded
              : text.unset}
      </button>
      <button
        type="button"
        className="button small"
        disabled={!value || recording || loading}
        onClick={() => void save(null)}
      >
        {text.clear}
      </button>
    </div>
  );
}

/** The shortcuts tab's global rows: quick add in the items group, the tray panel last in the general group. */
export function GlobalShortcutSections() {
  const text = useMessages().globalShortcuts;
  return (
    <>
      <section className="shortcut-group">
        <h3>{text.itemsGroup}</h3>
        <GlobalShortcutRow
          title={text.quickAddTitle}
          description={text.quickAddDescription}
          commands={{ get: "get_quick_add_shortcut", set: "set_quick_add_shortcut" }}
        />
      </section>
      <section className="shortcut-group">
        <h3>{text.generalGroup}</h3>
        <GlobalShortcutRow
          title={text.trayTitle}
          description={text.trayDescription}
          commands={{ get: "get_tray_shortcut", set: "set_tray_shortcut" }}
        />
      </section>
    </>
  );
}
