// The things views: a list of local things with a quick input, and a thing view with its note and
// attachment blocks. Every change goes to the local store; the sync runner takes it to the service.
// A list reads its rows through the store's query (an index where one holds them) and renders only
// the rows on screen and a margin, so its cost does not grow with the account.
import {
  type FormEvent,
  type ReactNode,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
} from "react";
import { readDesktopClipboardSnapshot } from "../clipboard";
import { AddAttachmentButton, AttachmentBlockView } from "../transfer/attachment-view";
import { kickBackgroundUploads } from "../transfer/background-upload";
import { attachFileLocally } from "../transfer/local-attachments";
import { useSearchParams, getRouter, usePathname } from "../navigation";
import {
  createDesktopClipboardPaste,
  filterAcceptedImages,
  notePasteAction,
  type PasteEditor,
} from "../editor/desktop-clipboard-paste";
import { useMessages } from "../../host/i18n/i18n";
import { useAppSession } from "../session/app-session-provider";
import { failureReason, toast } from "../../host/ui/toaster";
import { appendLocalLog } from "../../host/local-log";
import { getLocalThingsStore, type LocalThing, type NewThing, type ThingQuery } from "../../host/store/local-things";
import { useLists } from "../../host/store/lists";
import { type HeldOrder, useHeldOrder } from "./list-order";

export function useLocalThings(): LocalThing[] {
  const store = getLocalThingsStore();
  return useSyncExternalStore(
    (listener) => store.subscribe(listener),
    () => store.things(),
    () => store.things(),
  );
}

/** The do-time index's rows of `today` and earlier (a date or a date-time of that day sorts below). */
export function dueByIndex(today: string): ThingQuery["index"] {
  return { name: "byDoAt", ranges: () => [IDBKeyRange.upperBound(`${today}\uffff`)] };
}

/** Today's date in the user's time zone, as the all-day do time is written ("2026-05-01"). */
export function todayDate(now: Date = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

/**
 * Reads the query's rows into the store while the view shows (again after the store forgot them);
 * true once they are all there.
 */
export function useThingQuery(query: ThingQuery): boolean {
  const store = getLocalThingsStore();
  useEffect(() => {
    const load = () => {
      if (!store.isQueryLoaded(query.key))
        store
          .loadQuery(query)
          .catch((error: unknown) => appendLocalLog("things.query-failed", { message: String(error) }));
    };
    load();
    return store.subscribe(load);
  }, [store, query]);
  const key = query.key;
  return useSyncExternalStore(
    (listener) => store.subscribe(listener),
    () => store.isQueryLoaded(key),
    () => store.isQueryLoaded(key),
  );
}

export interface ThingListProps {
  title: string;
  /** Names the rows `filter` accepts (a list whose filter reads differently has another key). */
  queryKey: string;
  filter: (thing: LocalThing) => boolean;
  /** Where the rows are stored; without it every row is read once and filtered. */
  index?: ThingQuery["index"];
  /** Fields a thing made in this list's input starts with. */
  defaults?: Partial<NewThing>;
  dense?: boolean;
  /** The quick input takes the focus when the list shows (typing starts a thing at once). */
  autoFocus?: boolean;
}

function openThingHref(pathname: string, id: string | null): string {
  return id === null ? pathname : `${pathname}?thing=${encodeURIComponent(id)}`;
}

export function ThingList({ title, queryKey, filter, index, defaults, dense, autoFocus }: ThingListProps) {
  const text = useMessages().things;
  const query = useMemo(() => ({ key: queryKey, match: filter, index }), [queryKey, filter, index]);
  const loaded = useThingQuery(query);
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

  // A thing opened by its address may be one that no loaded view reads: it is read into memory.
  useEffect(() => {
    if (selected)
      getLocalThingsStore()
        .readThing(selected)
        .catch((error: unknown) => appendLocalLog("things.read-failed", { message: String(error) }));
  }, [selected]);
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
      {shown.length === 0 && loaded ? (
        <p className="empty">{text.empty}</p>
      ) : (
        <WindowedRows
          label={title}
          things={rows.items}
          busy={!loaded}
          listProps={rows.listProps}
          row={(thing) => <ThingRow key={thing.id} thing={thing} pathname={pathname} />}
        />
      )}
      {selectedThing && (
        <ThingView thing={selectedThing} onClose={() => getRouter().push(openThingHref(pathname, null))} />
      )}
    </section>
  );
}

/** Rows rendered beyond each edge of the visible part, and before the list knows its size. */
const ROW_MARGIN = 10;
const FIRST_ROWS = 40;

function scrollParent(element: HTMLElement): HTMLElement | null {
  for (let at = element.parentElement; at; at = at.parentElement) {
    const overflow = getComputedStyle(at).overflowY;
    if (overflow === "auto" || overflow === "scroll") return at;
  }
  return null;
}

interface RowRange {
  first: number;
  last: number;
}

/**
 * A list of rows of one height that renders those on screen and `ROW_MARGIN` on either side; space
 * above and below stands for the others, so the list scrolls as if all were there. `data-count` is
 * the number of rows it holds. `listProps` go onto the list's element (the held order's pointer
 * handlers).
 */
export function WindowedRows({
  label,
  things,
  busy,
  listProps,
  row,
}: {
  label: string;
  things: LocalThing[];
  busy: boolean;
  listProps?: HeldOrder<LocalThing>["listProps"];
  row: (thing: LocalThing) => ReactNode;
}) {
  const list = useRef<HTMLUListElement>(null);
  const rowHeight = useRef(0);
  const [range, setRange] = useState<RowRange>({ first: 0, last: FIRST_ROWS });
  const count = things.length;
  const place = useRef<() => void>(() => {});
  place.current = () => {
    const element = list.current;
    if (!element || rowHeight.current === 0) return;
    const container = scrollParent(element);
    const viewTop = container ? container.getBoundingClientRect().top : 0;
    const viewHeight = container ? container.clientHeight : window.innerHeight;
    const above = viewTop - element.getBoundingClientRect().top;
    const first = Math.max(0, Math.floor(above / rowHeight.current) - ROW_MARGIN);
    const last = Math.max(0, Math.ceil((above + viewHeight) / rowHeight.current) + ROW_MARGIN);
    setRange((held) => (held.first === first && held.last === last ? held : { first, last }));
  };
  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return;
    const container = scrollParent(element);
    const onChange = () => place.current();
    (container ?? window).addEventListener("scroll", onChange, { passive: true });
    window.addEventListener("resize", onChange);
    return () => {
      (container ?? window).removeEventListener("scroll", onChange);
      window.removeEventListener("resize", onChange);
    };
  }, []);
  // The rows' height is read from a rendered row; the range follows it and the number of rows.
  useLayoutEffect(() => {
    const shown = list.current?.firstElementChild;
    const height = shown instanceof HTMLElement ? shown.offsetHeight : 0;
    if (height > 0 && height !== rowHeight.current) rowHeight.current = height;
    place.current();
  }, [count, range]);
  const first = Math.min(range.first, count);
  const last = Math.min(Math.max(range.last, first), count);
  const height = rowHeight.current;
  return (
    <ul
      ref={list}
      className="thing-rows"
      aria-label={label}
      aria-busy={busy}
      data-count={count}
      {...listProps}
      style={height > 0 ? { paddingTop: first * height, paddingBottom: (count - last) * height } : undefined}
    >
      {things.slice(first, height > 0 ? last : Math.min(count, FIRST_ROWS)).map(row)}
    </ul>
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
  const attach = useCallback(
    (file: File) => {
      attachFileLocally(store, thing.id, file).then(
        (block) => {
          if (block) kickBackgroundUploads();
        },
        (error: unknown) => {
          console.warn("[attachments] the file could not be kept", error);
          toast.error(blockText.uploadFailed, failureReason(error));
        },
      );
    },
    [store, thing.id, blockText],
  );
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
  }, [store, thing.id, attach]);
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
