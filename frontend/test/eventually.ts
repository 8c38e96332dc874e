// Waiting for what the code under test reaches by itself (a rendered element, a settled promise, a
// call it makes), however slow the machine: a check is tried again after each turn of the event loop
// until it passes, with no time limit shorter than the test's own.
import { TEST_TIME_LIMIT_MS } from "./limits";

// Taken before any test fakes the timers, so that a turn is a turn of the real event loop.
const realSetTimeout = globalThis.setTimeout;

/** One turn of the event loop: pending microtasks and the work queued before it have run. */
export function turn(): Promise<void> {
  return new Promise((resolve) => realSetTimeout(resolve, 0));
}

/**
 * Answers `check`'s value once it returns without throwing (an `expect` that holds), trying again
 * after each turn of the event loop. Past the test's time limit it throws the check's last error.
 * `between` runs before each new try (for instance React's `act` around the turn).
 */
export async function eventually<T>(check: () => T | Promise<T>, between: () => Promise<void> = turn): Promise<T> {
  const deadline = Date.now() + TEST_TIME_LIMIT_MS;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await between();
  }
}
