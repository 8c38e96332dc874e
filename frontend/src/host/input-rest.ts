// When the user is not busy with the page: work that nothing waits for (the local store's reads of
// every row in the background, the reminders' rows) goes in the pauses of typing, clicking and
// scrolling, so that a large account costs the keys and ticks nothing. Work that a sync or an app
// intent waits for never waits for these pauses.

/** How long after the last key, click or scroll the user counts as at rest. */
export const INPUT_REST_MS = 500;

const INPUT_EVENTS = ["keydown", "input", "pointerdown", "click", "wheel"] as const;

let lastInput = Number.NEGATIVE_INFINITY;
let watching = false;

function watchInput(): void {
  if (watching || typeof window === "undefined") return;
  watching = true;
  const note = () => {
    lastInput = performance.now();
  };
  for (const type of INPUT_EVENTS) window.addEventListener(type, note, { capture: true, passive: true });
}

/** Resolves when the page is idle (its input handled and its frame painted), or after a second. */
function pageIdle(): Promise<void> {
  return new Promise((resolve) => {
    if (typeof requestIdleCallback === "function") requestIdleCallback(() => resolve(), { timeout: 1_000 });
    else setTimeout(resolve, 0);
  });
}

/**
 * Resolves once the user has not typed, clicked or scrolled in the page for `INPUT_REST_MS` and the
 * page is idle. The first call starts watching the page's input.
 */
export async function inputAtRest(): Promise<void> {
  watchInput();
  for (;;) {
    const left = lastInput + INPUT_REST_MS - performance.now();
    if (left <= 0) break;
    await new Promise((resolve) => setTimeout(resolve, Math.ceil(left)));
  }
  await pageIdle();
}
