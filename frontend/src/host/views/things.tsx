// The things views: a list of local things with a quick input, and a thing view with its note and
// attachment blocks. Every change goes to the local store; the sync runner takes it to the service.
import { type FormEvent, useMemo, useState, useSyncExternalStore } from "react";
import { readDesktopClipboardSnapshot } from "../../desktop/clipboard";
import { AddAttachmentButton, AttachmentBlockView } from "../../desktop/transfer/attachment-view";
import { kickBackgroundUploads } from "../../desktop/transfer/background-upload";
import { attachFileLocally } from "../../desktop/transfer/local-attachments";
import { useSearchParams, getRouter, usePathname } from "../../desktop/navigation";
import {
  createDesktopClipboardPaste,
  filterAcceptedImages,
  notePasteAction,
  type PasteEditor,
} from "../editor/desktop-clipboard-paste";
import { useMessages } from "../i18n/i18n";
import { useAppSession } from "../session/app-session-provider";
import { failureReason, toast } from "../ui/toaster";
import { getLocalThingsStore, type LocalThing, type NewThing } from "../store/local-things";
import { useLists } from "../store/lists";
import { useHeldOrder } from "./list-order";

export function useLocalThings(): LocalThing[] {
  const store = getLocalThingsStore();
  return useSyncExternalStore(
    (listener) => store.subscribe(listener),
    () => store.things(),
    () => store.things(),
  );
}

/** Today's date in the user's time zone, as the all-day do time is written ("2026-05-01"). */
export function todayDate(now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

export interface ThingListProps {
  title: string;
  filter: (thing: LocalThing) => boolean;
  /** Fields a thing made in this list's input starts with. */
  defaults?: Partial<NewThing>;
  dense?: boolean;
  /** The quick input takes the focus when the list shows (typing starts a thing at once). */
  autoFocus?: boolean;
}

function openThingHref(pathname: string, id: string | null): string {
  return id === null ? pathname : `${pathname}?thing=${encodeURIComponent(id)}`;
}

export function ThingList({ title, filter, defaults, dense, autoFocus }: ThingListProps) {
  const text = useMessages().things;
  const things = useLocalThings();
  const session = useAppSession();
  const pathname = usePathname();
  const selected = useSearchParams().get("thing");
  const [draft, setDraft] = useState("");
  const shown = useMemo(() => {
    const matching = things.filter(filter);
    return [...matching.filter((t) => !t.completedAt), ...matching.filter((t) => t.completedAt)];
  }, [things, filter]);
  const rows = useHeldOrder(shown);
  const owner = session.data?.user.id ?? null;

  const add = (event: FormEvent) => {
    event.preventDefault();
    const title = draft.trim();
    if (!title || !owner) return;
    getLocalThingsStore().create(owner, { ...defaults, title });
    setDraft("");
  };

  const selectedThing = selected ? things.find((thing) => thing.id === selected) : undefined;
  return (
    <section className={`things${dense ? " dense" : ""}`}>
      <header className="things-header">
        <h1>{title}</h1>
      </header>
      <form className="quick-input" onSubmit={add}>
        <input
          autoFocus={autoFocus}
          aria-label={text.addPlaceholder}
          placeholder={text.addPlaceholder}
          value={draft}
          onChange={(event) => setDraft(event.target.value)}
        />
      </form>
      {shown.length === 0 ? (
        <p className="empty">{text.empty}</p>
      ) : (
        <ul className="thing-rows" aria-label={title} {...rows.listProps}>
          {rows.items.map((thing) => (
            <ThingRow key={thing.id} thing={thing} pathname={pathname} />
          ))}
        </ul>
      )}
      {selectedThing && (
        <ThingView thing={selectedThing} onClose={() => getRouter().push(openThingHref(pathname, null))} />
      )}
    </section>
  );
}

function ThingRow({ thing, pathname }: { thing: LocalThing; pathname: string }) {
  const text = useMessages().things;
  const store = getLocalThingsStore();
  const done = thing.completedAt !== null;
  return (
    <li className={`thing-row${done ? " done" : ""}`} data-thing-id={thing.id}>
      <input
        type="checkbox"
        aria-label={done ? text.reopen : text.complete}
        checked={done}
        onChange={() => store.complete(thing.id, !done)}
      />
      <button type="button" className="thing-title" onClick={() => getRouter().push(openThingHref(pathname, thing.id))}>
        {thing.title}
      </button>
      {thing.doAt && <span className="thing-date">{thing.doAt.slice(0, 10)}</span>}
      <button type="button" className="icon-button" aria-label={text.delete} onClick={() => store.remove(thing.id)}>
        ×
      </button>
    </li>
  );
}

/**
 * The note editor: a plain text field with the attachment blocks of the note below it. A chosen or
 * pasted file is kept on this computer and becomes a block at once; the background upload sends it
 * when the app is online and the block then records the service's storage key.
 */
function NoteEditor({ thing }: { thing: LocalThing }) {
  const text = useMessages().things;
  const blockText = useMessages().attachmentBlock;
  const store = getLocalThingsStore();
  const [note, setNote] = useState(thing.note);
  const attach = (file: File) => {
    attachFileLocally(store, thing.id, file).then(
      (block) => {
        if (block) kickBackgroundUploads();
      },
      (error: unknown) => {
        console.warn("[attachments] the file could not be kept", error);
        toast.error(blockText.uploadFailed, failureReason(error));
      },
    );
  };
  const extension = useMemo(() => {
    let destroyed = false;
    const editor: PasteEditor = { isDestroyed: () => destroyed };
    const paste = createDesktopClipboardPaste<PasteEditor>({
      readClipboardSnapshot: () => readDesktopClipboardSnapshot(),
      filterFiles: filterAcceptedImages,
      onPaste: (_editor, pasted) => {
        const action = notePasteAction(pasted);
        const current = store.get(thing.id);
        if (!current) return;
        if (action.kind === "mixed") store.update(thing.id, { note: `${current.note}${action.text}` });
        for (const file of action.files) attach(file);
      },
    });
    return { editor, paste, destroy: () => (destroyed = true) };
  }, [store, thing.id]);
  return (
    <div className="note-editor">
      <textarea
        aria-label={text.note}
        placeholder={text.notePlaceholder}
        value={note}
        onChange={(event) => setNote(event.target.value)}
        onBlur={() => {
          if (note !== thing.note) store.update(thing.id, { note });
        }}
        onPaste={(event) => extension.paste.handlePaste(extension.editor, event.nativeEvent)}
      />
      <div className="note-actions">
        <AddAttachmentButton onChosen={attach} />
      </div>
      {thing.attachments.length > 0 && (
        <ul className="attachment-blocks" aria-label={text.attachments}>
          {thing.attachments.map((block) => (
            <AttachmentBlockView key={block.attachmentId} block={block} />
          ))}
        </ul>
      )}
    </div>
  );
}

function ListPicker({ value, onChange }: { value: string | null; onChange: (id: string | null) => void }) {
  const text = useMessages().things;
  const lists = useLists();
  return (
    <label className="list-picker">
      <span>{text.list}</span>
      <select value={value ?? ""} onChange={(event) => onChange(event.target.value || null)}>
        <option value="">{text.noList}</option>
        {lists
          .filter((list) => list.kind === "folder")
          .map((folder) => (
            <optgroup key={folder.id} label={folder.name}>
              {lists
                .filter((list) => list.kind === "list" && list.parentId === folder.id)
                .map((list) => (
                  <option key={list.id} value={list.id}>
                    {list.name}
                  </option>
                ))}
            </optgroup>
          ))}
        {lists
          .filter((list) => list.kind === "list" && list.parentId === null)
          .map((list) => (
            <option key={list.id} value={list.id}>
              {list.name}
            </option>
          ))}
      </select>
    </label>
  );
}

export function ThingView({ thing, onClose }: { thing: LocalThing; onClose: () => void }) {
  const text = useMessages().things;
  const store = getLocalThingsStore();
  return (
    <aside className="thing-view" aria-label={thing.title}>
      <header>
        <button type="button" className="button" onClick={onClose}>
          {text.back}
        </button>
        <span className="sync-state">{store.isSynced(thing.id) ? text.synced : text.pending}</span>
      </header>
      <h2>{thing.title}</h2>
      <ListPicker value={thing.listId} onChange={(listId) => store.update(thing.id, { listId })} />
      <NoteEditor key={thing.id} thing={thing} />
    </aside>
  );
}
