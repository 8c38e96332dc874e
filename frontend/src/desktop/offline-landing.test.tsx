// The landing page's flush report: `desktop_local_identity_flushed` goes to the native side only for
// writes that are stored.
import { IDBFactory } from "fake-indexeddb";
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { eventually, turn } from "../../test/eventually";
import { installFakePageApi, settle } from "../../test/fake-page-api";
import { reactRootPerTest } from "../../test/react-root";
import { readStoredThings } from "../../test/stored-things";
import { setLocale } from "../host/i18n/i18n";
import { LocalThingsStore, setLocalThingsStoreForTesting } from "../host/store/local-things";
import { DesktopOfflineLanding } from "./offline-landing";

let store: LocalThingsStore;
beforeEach(() => {
  setLocale("en", false);
  store = new LocalThingsStore({ factory: new IDBFactory() });
  setLocalThingsStoreForTesting(store);
});
afterEach(() => {
  setLocalThingsStoreForTesting(undefined);
  setLocale("zh-CN", false);
});
const rendered = reactRootPerTest();
// A turn of the event loop with what the page renders in it applied.
const actTurn = () => act(turn);

async function storedTitles(): Promise<string[]> {
  return (await readStoredThings(store)).map((row) => row.title).sort();
}

async function showLanding(status: { locked: boolean; epoch: number } = { locked: true, epoch: 5 }) {
  const pendingAtReport: boolean[] = [];
  // What the database holds when each report goes: the report says it is stored.
  const storedAtReport: string[][] = [];
  const api = installFakePageApi({
    desktop_identity_status: () => ({ ...status }),
    desktop_local_identity_flushed: async () => {
      pendingAtReport.push(store.hasPendingWrites());
      storedAtReport.push(await storedTitles());
      return null;
    },
  });
  await act(async () => rendered.root.render(<DesktopOfflineLanding />));
  const reports = () => api.calls.filter((call) => call.command === "desktop_local_identity_flushed");
  // The flush goes through the local database, whose steps take turns of the event loop that a
  // loaded machine spreads over more of the test's turns: each test waits for the end it expects.
  await eventually(
    () => expect(api.calls.some((call) => call.command === "desktop_identity_status")).toBe(true),
    actTurn,
  );
  return {
    api,
    reports,
    pendingAtReport,
    storedAtReport,
    alert: () => rendered.container.querySelector('[role="alert"]')?.textContent ?? null,
  };
}

describe("the landing page's flush report", () => {
  it("reports the epoch once the window's pending writes are stored", async () => {
    store.create("user-1", { title: "typed before the revocation" });
    const { reports, pendingAtReport, alert } = await showLanding();
    await eventually(() => expect(pendingAtReport).toHaveLength(1), actTurn);
    expect(reports().map((call) => call.args)).toEqual([{ epoch: 5 }]);
    expect(pendingAtReport).toEqual([false]);
    expect(alert()).toBeNull();
  });

  it("reports only once the writes made while its flush wrote are stored too", async () => {
    store.create("user-1", { title: "typed before the revocation" });
    // A change lands while the flush opens its transaction, after it took what was queued.
    const database = store.database.bind(store);
    let typed = false;
    vi.spyOn(store, "database").mockImplementation(() => {
      if (!typed) {
        typed = true;
        store.create("user-1", { title: "typed while it wrote" });
      }
      return database();
    });
    const { reports, pendingAtReport, storedAtReport } = await showLanding();
    await eventually(() => expect(storedAtReport).toHaveLength(1), actTurn);
    expect(reports().map((call) => call.args)).toEqual([{ epoch: 5 }]);
    expect(pendingAtReport).toEqual([false]);
    expect(storedAtReport).toEqual([["typed before the revocation", "typed while it wrote"]]);
  });

  it("reports a later revocation's epoch once what was written since is stored", async () => {
    const status = { locked: true, epoch: 5 };
    const { api, reports, pendingAtReport, storedAtReport } = await showLanding(status);
    await eventually(() => expect(storedAtReport).toHaveLength(1), actTurn);
    expect(reports().map((call) => call.args)).toEqual([{ epoch: 5 }]);
    store.create("user-1", { title: "written after the first report" });
    status.epoch = 6;
    api.emit("desktop:identity-revoked", { epoch: 6 });
    await eventually(() => expect(storedAtReport).toHaveLength(2), actTurn);
    expect(reports().map((call) => call.args)).toEqual([{ epoch: 5 }, { epoch: 6 }]);
    expect(pendingAtReport).toEqual([false, false]);
    expect(storedAtReport).toEqual([[], ["written after the first report"]]);
  });

  it("reports nothing while the identity is not locked", async () => {
    store.create("user-1", { title: "typed" });
    const { reports } = await showLanding({ locked: false, epoch: 5 });
    // Past the status the page does nothing more; a few turns give a wrong report its chance.
    await act(async () => settle(10));
    expect(reports()).toEqual([]);
  });

  it.each([
    ["its own flush fails", false],
    ["a flush already under way fails with the same writes", true],
  ])("reports nothing when %s", async (_name, earlierFlush) => {
    store.create("user-1", { title: "typed before the revocation" });
    // The database answers (with a failure) only when the test says, so a flush begun earlier still
    // holds the writes while the landing page flushes.
    let fail: (error: Error) => void = () => {};
    const database = new Promise<IDBDatabase>((_, reject) => (fail = reject));
    database.catch(() => {
      // The store's flushes read the failure; the test only decides when it comes.
    });
    vi.spyOn(store, "database").mockReturnValue(database);
    if (!earlierFlush) fail(new Error("disk full"));
    const earlier = earlierFlush
      ? store.flush().catch(() => {
          // It fails by design: the landing page's report of it is what the test reads.
        })
      : null;
    const { reports, alert } = await showLanding();
    fail(new Error("disk full"));
    await earlier;
    await eventually(() => expect(alert()).toContain("Your changes have not finished saving."), actTurn);
    expect(reports()).toEqual([]);
  });
});
