// The tray panel's selected list or folder, kept in localStorage across hides and restarts; absent
// means "all tasks". Storage errors are ignored: the panel then simply forgets the choice.
import { INBOX_LIST_ID, type PlannerList } from "../host/store/lists";
import { readStored, writeStored } from "../host/store/storage-keys";

export const TRAY_SELECTED_LIST_KEY = "korvane-tray:selected-list:v1";

export function readTraySelection(): string | null {
  const value = readStored(TRAY_SELECTED_LIST_KEY);
  return value ? value : null;
}

/** Stores a choice; null ("all tasks") removes the key. */
export function writeTraySelection(id: string | null): void {
  writeStored(TRAY_SELECTED_LIST_KEY, id);
}

/**
 * Whether a stored selection must be cleared: a list other than the inbox that the loaded lists (at
 * least one) no longer hold. Before the lists load nothing is cleared.
 */
export function selectionIsStale(selected: string | null, lists: readonly PlannerList[]): boolean {
  if (selected === null || selected === INBOX_LIST_ID || lists.length === 0) return false;
  return !lists.some((list) => list.id === selected);
}

/** The list ids a selection shows: a folder shows itself and its lists; the inbox also things with no list. */
export function selectionListIds(selected: string, lists: readonly PlannerList[]): Set<string | null> {
  const ids = new Set<string | null>([selected]);
  if (selected === INBOX_LIST_ID) ids.add(null);
  for (const list of lists) if (list.parentId === selected) ids.add(list.id);
  return ids;
}
