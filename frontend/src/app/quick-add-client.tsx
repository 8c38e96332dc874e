// The quick-add window's page: a one-line input over a transparent window (Enter creates a task,
// Shift+Enter opens it in the full editor, Escape closes), reset whenever the window is shown or
// hidden, with the typed draft kept across a hide for the same account.
import {
  type KeyboardEvent as ReactKeyboardEvent,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
} from "react";
import { appendLocalLog } from "../host/local-log";
import { useMessages } from "../host/i18n/i18n";
import { useAppSession } from "../desktop/session/app-session-provider";
import { getLocalThingsStore } from "../host/store/local-things";
import { emitDesktopEvent, getQuickAddSession, hideQuickAdd, listenDesktopEvent } from "../native/ipc";
import { QUICK_ADD_SHOWN_EVENT, QuickAddController } from "./quick-add-controller";
import { useTransparentBackground } from "./transparent-background";

let sharedController: QuickAddController | null = null;
let controllerUser: { current: string | null } = { current: null };

/** The page's one controller (it outlives re-renders; the stash lives with the page). */
function quickAddController(): QuickAddController {
  sharedController ??= new QuickAddController({
    things: () => getLocalThingsStore().things(),
    flush: () => getLocalThingsStore().flush(),
    emit: emitDesktopEvent,
    getSession: getQuickAddSession,
    hide: hideQuickAdd,
    log: (kind, detail) => appendLocalLog(kind, detail, controllerUser.current),
    sessionUserId: () => controllerUser.current,
  });
  return sharedController;
}

/** Tests: a fresh controller for the next mount. */
export function resetQuickAddPageForTesting(): void {
  sharedController = null;
  controllerUser = { current: null };
}

function FullEditor({
  initialTitle,
  onSave,
  onCancel,
}: {
  initialTitle: string;
  onSave: (title: string, note: string) => void;
  onCancel: () => void;
}) {
  const text = useMessages().things;
  const pages = useMessages().windowPages;
  const [title, setTitle] = useState(initialTitle);
  const [note, setNote] = useState("");
  const noteRef = useRef<HTMLTextAreaElement>(null);
  const titleRef = useRef<HTMLInputElement>(null);
  useEffect(() => titleRef.current?.focus(), []);
  // Window-wide keys of the full editor: Enter with Ctrl (or Command) saves; on the title, Enter
  // moves to the note instead of breaking the line; Escape cancels.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        onCancel();
        return;
      }
      if (event.key !== "Enter" || event.isComposing) return;
      if (event.metaKey || event.ctrlKey) {
        event.preventDefault();
        onSave(titleRef.current?.value ?? "", noteRef.current?.value ?? "");
      } else if (event.shiftKey) {
        return;
      } else if (event.target === titleRef.current) {
        event.preventDefault();
        requestAnimationFrame(() => noteRef.current?.focus());
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onSave, onCancel]);
  return (
    <div className="quick-add-popover" role="dialog" aria-modal="true" aria-label={title || text.addPlaceholder}>
      <input
        ref={titleRef}
        className="quick-add-title"
        aria-label={text.addPlaceholder}
        value={title}
        onChange={(e) => setTitle(e.target.value)}
      />
      <textarea
        ref={noteRef}
        aria-label={text.note}
        placeholder={text.notePlaceholder}
        value={note}
        onChange={(e) => setNote(e.target.value)}
      />
      <div className="dialog-actions">
        <button type="button" className="button" onClick={onCancel}>
          {pages.quickAddCancel}
        </button>
        <button type="button" className="button primary" onClick={() => onSave(title, note)}>
          {pages.quickAddSave}
        </button>
      </div>
    </div>
  );
}

export function QuickAddClient() {
  const text = useMessages().windowPages;
  const session = useAppSession();
  const userId = session.data?.user.id ?? null;
  controllerUser.current = userId;
  const controller = useMemo(quickAddController, []);
  const state = useSyncExternalStore(controller.subscribe, controller.getSnapshot, controller.getSnapshot);
  const inputRef = useRef<HTMLInputElement>(null);
  useTransparentBackground();

  // Mount: reset once without the draft; then the window's showing and hiding, and account changes.
  useEffect(() => {
    controller.reset(false);
    let live = true;
    let unlisten: (() => void) | undefined;
    listenDesktopEvent(QUICK_ADD_SHOWN_EVENT, () => controller.onShown()).then(
      (stop) => (live ? (unlisten = stop) : stop()),
      (error) =>
        console.warn("[quick-add] listening for quick-add:shown failed; the draft is kept until hidden", error),
    );
    const onVisibility = () => {
      if (document.visibilityState === "hidden") controller.onHidden();
    };
    const onStorage = (event: StorageEvent) => controller.onStorage(event.key);
    document.addEventListener("visibilitychange", onVisibility);
    window.addEventListener("storage", onStorage);
    return () => {
      live = false;
      unlisten?.();
      document.removeEventListener("visibilitychange", onVisibility);
      window.removeEventListener("storage", onStorage);
    };
  }, [controller]);

  // A change of the session's user once it has loaded is an account change.
  const lastUser = useRef<string | null | undefined>(undefined);
  useEffect(() => {
    if (lastUser.current !== undefined && lastUser.current !== userId) controller.onAccountChange();
    lastUser.current = userId;
  }, [controller, userId]);

  useEffect(() => {
    if (state.mode === "simple") inputRef.current?.focus();
  }, [state.mode, state.resets]);

  const create = (title: string, note: string) => {
    if (!userId || !title.trim()) return false;
    getLocalThingsStore().create(userId, { kind: "task", title: title.trim(), note, doAt: state.defaultDoAt });
    return true;
  };

  const onKeyDown = (event: ReactKeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      void controller.flushAndHide();
      return;
    }
    if (event.key !== "Enter" || event.nativeEvent.isComposing) return;
    event.preventDefault();
    if (event.shiftKey) {
      controller.expand();
      return;
    }
    const token = state.token;
    if (!create(state.draft, "")) return;
    controller.setDraft("");
    controller.commit(token);
    void controller.flushAndHide();
  };

  if (state.mode === "full") {
    return (
      <div className="quick-add-page full" data-page="quick-add">
        <FullEditor
          key={state.token}
          initialTitle={state.draft}
          onSave={(title, note) => {
            if (create(title, note)) controller.setDraft("");
            void controller.collapse();
          }}
          onCancel={() => void controller.collapse()}
        />
      </div>
    );
  }
  return (
    <div className="quick-add-page" data-page="quick-add">
      <div className="quick-add-box" role="dialog" aria-label={text.quickAddPlaceholder}>
        <input
          ref={inputRef}
          autoFocus
          className="quick-add-input"
          aria-label={text.quickAddPlaceholder}
          placeholder={text.quickAddPlaceholder}
          value={state.draft}
          onChange={(event) => controller.setDraft(event.target.value)}
          onKeyDown={onKeyDown}
        />
      </div>
    </div>
  );
}
