// The planner's lists and folders: the service's ("lists.list", "lists.create"), with the last answer
// kept as the sidebar's snapshot so the sidebar shows at once on the next start.
import { useSyncExternalStore } from "react";
import { callProcedure } from "../api/procedures";
import { LISTS_SNAPSHOT_KEY, readStored, writeStored } from "./storage-keys";

export interface PlannerList {
  id: string;
  name: string;
  kind: "list" | "folder";
  parentId: string | null;
}

export const INBOX_LIST_ID = "inbox";

function readSnapshot(): PlannerList[] {
  try {
    const parsed: unknown = JSON.parse(readStored(LISTS_SNAPSHOT_KEY) ?? "[]");
    return Array.isArray(parsed) ? (parsed as PlannerList[]) : [];
  } catch {
    return [];
  }
}

let lists: PlannerList[] | null = null;
const listeners = new Set<() => void>();

function publish(next: PlannerList[]): void {
  lists = next;
  writeStored(LISTS_SNAPSHOT_KEY, JSON.stringify(next));
  for (const listener of [...listeners]) listener();
}

export function currentLists(): PlannerList[] {
  lists ??= readSnapshot();
  return lists;
}

/** Takes the service's lists (the sync runner's answer). */
export function setLists(next: PlannerList[]): void {
  publish(next);
}

export async function createList(
  name: string,
  kind: PlannerList["kind"],
  parentId: string | null,
): Promise<PlannerList> {
  const created = await callProcedure<PlannerList>("lists.create", { name, kind, parentId });
  publish([...currentLists().filter((list) => list.id !== created.id), created]);
  return created;
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useLists(): PlannerList[] {
  return useSyncExternalStore(subscribe, currentLists, currentLists);
}
