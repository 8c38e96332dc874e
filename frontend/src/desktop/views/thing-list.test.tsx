// A list opened at a thing's address shows the thing beside it, also when the thing is not one of the
// list's rows and no view has read it (the local store holds in memory only what the views read).
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { act, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DesktopRouterProvider } from "../navigation";
import { eventually } from "../../../test/eventually";
import { localThing } from "../../../test/local-thing";
import { storeRows } from "../../../test/stored-things";
import { type LocalThing, LocalThingsStore, setLocalThingsStoreForTesting } from "../../host/store/local-things";
import { RecoveryBoundary } from "../recovery-boundary";
import { ThingList, todayDate } from "./things";
import { TodayPage } from "./today";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

vi.mock("../session/app-session-provider", () => ({
  useAppSession: () => ({ data: { user: { id: "owner-1" }, session: {} }, status: "authenticated" }),
}));

afterEach(() => {
  setLocalThingsStoreForTesting(undefined);
  document.body.innerHTML = "";
});

/** Renders `page` in a router at the page address `address`, in a container of the document. */
async function mountAt(address: string, page: ReactNode) {
  window.history.replaceState(null, "", `korvane://localhost${address}`);
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  await act(async () => root.render(<DesktopRouterProvider>{page}</DesktopRouterProvider>));
  return { container, root };
}

describe("a list opened at a thing's address", () => {
  it("shows a thing that only the database holds", async () => {
    const factory = new IDBFactory();
    await storeRows(factory, [localThing("elsewhere", { title: "Not due today", doAt: null })]);
    const store = new LocalThingsStore({ factory });
    setLocalThingsStoreForTesting(store);
    const { container, root } = await mountAt(
      "/today?thing=elsewhere",
      <ThingList title="Today" queryKey="due" filter={(thing) => thing.doAt !== null} />,
    );
    // The reads from the database land while the list shows.
    await act(() =>
      eventually(() => expect(container.querySelector(".thing-view h2")?.textContent).toBe("Not due today")),
    );
    expect(container.querySelector("ul.thing-rows")).toBeNull();
    act(() => root.unmount());
  });

  it("never shows the recovery view for a row stored in another shape", async () => {
    const factory = new IDBFactory();
    // Stored by an earlier build (or an unchecked source) without a do time: Today's filter reads one.
    const { doAt: _dropped, ...odd } = localThing("odd", { title: "Of another shape" });
    await storeRows(factory, [localThing("due", { title: "Due today", doAt: todayDate() }), odd as LocalThing]);
    const store = new LocalThingsStore({ factory });
    setLocalThingsStoreForTesting(store);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const { container, root } = await mountAt(
      "/today?thing=odd",
      <RecoveryBoundary scope="window">
        <TodayPage layout="list" showQuote={false} fixedCardHeight={false} />
      </RecoveryBoundary>,
    );
    await act(() => eventually(() => expect(container.querySelector(".thing-title")?.textContent).toBe("Due today")));
    // The page has asked for the row at its address, and has its answer.
    const read = await act(() => store.readThing("odd"));
    expect(container.querySelector('[role="alert"]')).toBeNull();
    expect(read).toBeUndefined();
    expect(container.querySelector(".thing-view")).toBeNull();
    expect(container.querySelector("ul.thing-rows")?.getAttribute("data-count")).toBe("1");
    act(() => root.unmount());
  });
});
