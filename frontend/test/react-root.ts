// A React root on the test's page for each test of a file: a fresh container in the document and a
// root in it before each test, unmounted and removed after it. Call it after the file's own set-up
// hooks: the root is made after they have run and unmounted before their undoing runs (vitest runs
// the hooks after a test in the reverse order of their registration).
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach } from "vitest";

// React's act() warns outside a test environment that declares itself.
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface TestRoot {
  /** The container of the current test. */
  readonly container: HTMLDivElement;
  /** The root of the current test. */
  readonly root: Root;
  /** Unmounts the root and makes a new one in the same container (a page loaded again). */
  remount(): void;
}

export function reactRootPerTest(): TestRoot {
  let container: HTMLDivElement | null = null;
  let root: Root | null = null;
  beforeEach(() => {
    container = document.createElement("div");
    document.body.append(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root?.unmount());
    container?.remove();
    root = null;
    container = null;
  });
  const current = <T>(value: T | null): T => {
    if (value === null) throw new Error("the test's React root exists only while a test runs");
    return value;
  };
  return {
    get container() {
      return current(container);
    },
    get root() {
      return current(root);
    },
    remount() {
      act(() => current(root).unmount());
      root = createRoot(current(container));
    },
  };
}
