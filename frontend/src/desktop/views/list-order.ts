// The order a list keeps while the user works in it: ticking a thing moves it (done things go last),
// and the row under the pointer would then be another thing when the next click lands, and a row
// ticked with the keyboard would leave the rendered part of a long list with the focus in it. While
// the pointer is over the list the order it showed stays, changed things in their old places, until
// the pointer leaves or a short while has passed since the last change; while the focus is inside the
// list the order stays until the focus leaves it. Things that are new go last and things that are
// gone drop out at once.
import { type FocusEvent, type PointerEvent, useEffect, useMemo, useRef, useState } from "react";

/** How long the order stays after the last change while the pointer is still over the list. */
export const HELD_ORDER_MS = 1_500;

function sameOrder(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((id, i) => id === b[i]);
}

export interface HeldOrder<T> {
  items: T[];
  /** Spread onto the list's element. */
  listProps: {
    onPointerEnter: (event: PointerEvent) => void;
    onPointerLeave: (event: PointerEvent) => void;
    onFocus: (event: FocusEvent) => void;
    onBlur: (event: FocusEvent) => void;
  };
}

/** The focus has left the list (not only the window, whose return gives it back to the same element). */
function focusLeft(event: FocusEvent): boolean {
  const to = event.relatedTarget;
  if (to instanceof Node) return !event.currentTarget.contains(to);
  return document.hasFocus();
}

/** The focus is still in `list` (a focused row that was removed leaves it without a blur). */
function focusIn(list: Element | null): boolean {
  return list?.contains(document.activeElement) === true;
}

export function useHeldOrder<T extends { id: string }>(items: T[]): HeldOrder<T> {
  const ids = useMemo(() => items.map((item) => item.id), [items]);
  const [pointerInside, setPointerInside] = useState(false);
  const [focusInside, setFocusInside] = useState(false);
  const [held, setHeld] = useState<string[] | null>(null);
  const [shown, setShown] = useState(ids);
  // What the handlers and the timer read: the pointer's presence, and the list the focus went into.
  const inside = useRef<{ pointer: boolean; focus: Element | null }>({ pointer: false, focus: null });

  // The order of the last render, kept to compare with (React's pattern for a value of the previous
  // render): a new order while the pointer or the focus is in the list holds the one the list showed.
  if (!sameOrder(shown, ids)) {
    setShown(ids);
    if ((pointerInside || focusInside) && held === null) setHeld(shown);
  }
  // Under the pointer alone the order follows a while after the last change; the focus holds it.
  useEffect(() => {
    if (held === null) return;
    const timer = setTimeout(() => {
      if (!focusIn(inside.current.focus)) setHeld(null);
    }, HELD_ORDER_MS);
    return () => clearTimeout(timer);
  }, [held, ids, focusInside]);
  const ordered = useMemo(() => {
    if (held === null) return items;
    const byId = new Map(items.map((item) => [item.id, item]));
    const kept = held.flatMap((id) => byId.get(id) ?? []);
    const placed = new Set(held);
    return [...kept, ...items.filter((item) => !placed.has(item.id))];
  }, [items, held]);
  const listProps = useMemo(
    () => ({
      onPointerEnter: () => {
        inside.current.pointer = true;
        setPointerInside(true);
      },
      onPointerLeave: () => {
        inside.current.pointer = false;
        setPointerInside(false);
        if (!focusIn(inside.current.focus)) setHeld(null);
      },
      onFocus: (event: FocusEvent) => {
        inside.current.focus = event.currentTarget;
        setFocusInside(true);
      },
      onBlur: (event: FocusEvent) => {
        if (!focusLeft(event)) return;
        inside.current.focus = null;
        setFocusInside(false);
        if (!inside.current.pointer) setHeld(null);
      },
    }),
    [],
  );
  return { items: ordered, listProps };
}
