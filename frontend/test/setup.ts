// Every test starts with empty storage and no page API; a test installs the fake page API it needs.
// A page always has IndexedDB's key ranges (the local store's writes use them); a test that gives the
// store a database factory of its own gets them from the same package.
import { IDBKeyRange as FakeKeyRange } from "fake-indexeddb";
import { afterEach, beforeEach } from "vitest";

globalThis.IDBKeyRange ??= FakeKeyRange;

beforeEach(() => {
  if (typeof localStorage !== "undefined") localStorage.clear();
  if (typeof sessionStorage !== "undefined") sessionStorage.clear();
});

afterEach(() => {
  if (typeof window !== "undefined") delete (window as unknown as { __KORVANE__?: unknown }).__KORVANE__;
});
