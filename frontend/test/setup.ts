// Every test starts with empty storage and no page API; a test installs the fake page API it needs.
import { afterEach, beforeEach } from "vitest";

beforeEach(() => {
  if (typeof localStorage !== "undefined") localStorage.clear();
  if (typeof sessionStorage !== "undefined") sessionStorage.clear();
});

afterEach(() => {
  if (typeof window !== "undefined") delete (window as unknown as { __KORVANE__?: unknown }).__KORVANE__;
});
