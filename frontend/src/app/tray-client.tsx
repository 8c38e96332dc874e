// The tray panel's page: a card holding today's things of the selected list (or all tasks), whose
// title opens the list switcher. The selection persists in localStorage.
import { useCallback, useEffect, useMemo, useState } from "react";
import { useMessages } from "../host/i18n/i18n";
import { INBOX_LIST_ID, useLists } from "../host/store/lists";
import type { LocalThing } from "../host/store/local-things";
import { dueByIndex, ThingList, todayDate } from "../desktop/views/things";
import { readTraySelection, selectionIsStale, selectionListIds, writeTraySelection } from "./tray-selection";
import { useTransparentBackground } from "./transparent-background";

function ListSwitcher({ selected, onPick }: { selected: string | null; onPick: (id: string | null) => void }) {
  const text = useMessages();
  const lists = useLists();
  const folders = lists.filter((list) => list.kind === "folder");
  const row = (id: string | null, label: string, className = "") => (
    <li key={id ?? "all"}>
      <button
        type="button"
        role="menuitemradio"
        aria-checked={selected === id}
        className={`tray-switcher-row ${className}`.trim()}
        onClick={() => onPick(id)}
      >
        <span className="tick">{selected === id ? "✓" : ""}</span>
        {label}
      </button>
    </li>
  );
  return (
    <ul className="tray-switcher" role="menu" aria-label={text.windowPages.trayPickList}>
      {row(null, text.windowPages.trayAllTasks)}
      <li role="separator" className="separator" />
      {row(INBOX_LIST_ID, text.nav.inbox)}
      {folders.map((folder) => [
        row(folder.id, folder.name, "folder-root"),
        ...lists
          .filter((list) => list.kind === "list" && list.parentId === folder.id)
          .map((list) => row(list.id, list.name, "nested")),
      ])}
      {lists.filter((list) => list.kind === "list" && list.parentId === null).map((list) => row(list.id, list.name))}
    </ul>
  );
}

export function TrayClient() {
  const text = useMessages();
  const lists = useLists();
  const [selected, setSelected] = useState<string | null>(readTraySelection);
  const [switcherOpen, setSwitcherOpen] = useState(false);
  useTransparentBackground();

  const choose = useCallback((id: string | null) => {
    setSelected(id);
    writeTraySelection(id);
    setSwitcherOpen(false);
  }, []);

  useEffect(() => {
    if (selectionIsStale(selected, lists)) choose(null);
  }, [selected, lists, choose]);

  const today = todayDate();
  const ids = useMemo(() => (selected === null ? null : selectionListIds(selected, lists)), [selected, lists]);
  const filter = useCallback(
    (thing: LocalThing) =>
      thing.doAt !== null &&
      thing.doAt.slice(0, 10) <= today &&
      (ids === null ? thing.kind === "task" : ids.has(thing.listId)),
    [today, ids],
  );
  const trayIndex = useMemo(() => dueByIndex(today), [today]);
  const title =
    selected === null
      ? text.windowPages.trayAllTasks
      : selected === INBOX_LIST_ID
        ? text.nav.inbox
        : (lists.find((list) => list.id === selected)?.name ?? text.windowPages.trayAllTasks);
  return (
    <div className="tray-frame" data-page="tray" data-selected-list={selected ?? ""}>
      <div className="tray-panel">
        <button
          type="button"
          className="tray-title"
          aria-haspopup="menu"
          aria-expanded={switcherOpen}
          onClick={() => setSwitcherOpen((open) => !open)}
        >
          {title} ▾
        </button>
        {switcherOpen && <ListSwitcher selected={selected} onPick={choose} />}
        <ThingList
          key={selected ?? "all"}
          title={title}
          queryKey={`tray:${today}:${JSON.stringify(ids === null ? null : [...ids])}`}
          filter={filter}
          index={trayIndex}
          defaults={{ doAt: today, listId: selected === null || selected === INBOX_LIST_ID ? null : selected }}
          dense
        />
      </div>
    </div>
  );
}
