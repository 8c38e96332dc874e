// The landing page's flush report: `desktop_local_identity_flushed` goes to the native side only for
// writes that are stored.
import { IDBFactory } from "fake-indexeddb";
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePageApi, settle } from "../../test/fake-page-api";
import { reactRootPerTest } from "../../test/react-root";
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

async function showLanding() {
  const pendingAtReport: boolean[] = [];
  const api = installFakePageApi({
    desktop_identity_status: () => ({ locked: true, epoch: 5 }),
    desktop_local_identity_flushed: () => {
      pendingAtReport.push(store.hasPendingWrites());
      return null;
    },
  });
  await act(async () => rendered.root.render(<DesktopOfflineLanding />));
  await act(async () => settle(10));
  const reports = () => api.calls.filter((call) => call.command === "desktop_local_identity_flushed");
  return {
    reports,
    pendingAtReport,
    alert: () => rendered.container.querySelector('[role="alert"]')?.textContent ?? null,
  };
}

describe("the landing page's flush report", () => {
  it("reports the epoch once the window's pending writes are stored", async () => {
    store.create("user-1", { title: "typed before the revocation" });
    const { reports, pendingAtReport, alert } = await showLanding();
    expect(reports().map((call) => call.args)).toEqual([{ epoch: 5 }]);
    expect(pendingAtReport).toEqual([false]);
    expect(alert()).toBeNull();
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
    await act(async () => settle(10));
    expect(reports()).toEqual([]);
    expect(alert()).toContain("Your changes have not finished saving.");
  });
});
