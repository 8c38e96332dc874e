// The query-state adapter: the URL query-state hooks work on the history directly (the generic
// history adapter), reading the location and writing with replaceState.
import { useCallback, useSyncExternalStore } from "react";
import { subscribeLocation } from "./navigation";

const search = () => window.location.search;

export function useQueryState(name: string): [string | null, (value: string | null) => void] {
  const current = useSyncExternalStore(subscribeLocation, search, search);
  const value = new URLSearchParams(current).get(name);
  const set = useCallback(
    (next: string | null) => {
      const url = new URL(window.location.href);
      if (next === null) url.searchParams.delete(name);
      else url.searchParams.set(name, next);
      window.history.replaceState(window.history.state, "", url.href);
    },
    [name],
  );
  return [value, set];
}
