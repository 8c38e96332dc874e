// Work that waits for an idle moment of the page: the windows load what the first screen does not
// need (the reminders, the other-container hook) only then.
type IdleWindow = Window & {
  requestIdleCallback?: (callback: () => void, options?: { timeout: number }) => number;
  cancelIdleCallback?: (handle: number) => void;
};

/** Runs `work` when the page is idle (at the latest after `timeout` ms), else after `fallback` ms. */
export function whenIdle(work: () => void, timeout: number, fallback: number): () => void {
  const w = window as IdleWindow;
  if (typeof w.requestIdleCallback === "function") {
    const handle = w.requestIdleCallback(work, { timeout });
    return () => w.cancelIdleCallback?.(handle);
  }
  const timer = setTimeout(work, fallback);
  return () => clearTimeout(timer);
}
