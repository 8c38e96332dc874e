// The order a list keeps while the pointer is over it: ticking a thing moves it (done things go last),
// and the row under the pointer would then be another thing when the next click lands. While the
// pointer is over the list the order it showed stays, changed things in their old places, until the
// pointer leaves or a short while has passed since the last change; things that are new go last and
// things that are gone drop out at once.
import { type PointerEvent, useEffect, useMemo, useState } from "react";

/** How long the order stays after the last change while the pointer is still over the list. */
export const HELD_ORDER_MS = 1_500;

function sameOrder(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((id, i) => id === b[i]);
}

export interface HeldOrder<T> {
  items: T[];
  /** Spread onto the list's element. */
  listProps: { onPointerEnter: (event: PointerEvent) => void; onPointerLeave: (event: PointerEvent) => void };
}

export function useHeldOrder<T extends { id: string }>(items: T[]): HeldOrder<T> {
  const ids = useMemo(() => items.map((item) => item.id), [items]);
  const [inside, setInside] = useState(false);
  const [held, setHeld] = useState<string[] | null>(null);
  const [shown, setShown] = useState(ids);
  // The order of the last render, kept to compare with (React's pattern for a value of the previous
  // render): a new order while the pointer is over the list holds the one the list showed.
  if (!sameOrder(shown, ids)) {
    setShown(ids);
    if (inside && held === null) setHeld(shown);
  }
  useEffect(() => {
    if (held === null) return;
    const timer = setTimeout(() => setHeld(null), HELD_ORDER_MS);
    return () => clearTimeout(timer);
  }, [held, ids]);
  const ordered = useMemo(() => {
    if (held === null) return items;
    const byId = new Map(items.map((item) => [item.id, item]));
    const kept = held.flatMap((id) => byId.get(id) ?? []);
    const placed = new Set(held);
    return [...kept, ...items.filter((item) => !placed.has(item.id))];
  }, [items, held]);
  const listProps = useMemo(
    () => ({
      onPointerEnter: () => setInside(true),
      onPointerLeave: () => {
        setInside(false);
        setHeld(null);
      },
    }),
    [],
  );
  return { items: ordered, listProps };
}
