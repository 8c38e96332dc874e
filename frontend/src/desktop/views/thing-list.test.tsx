// A list opened at a thing's address shows the thing beside it, also when the thing is not one of the
// list's rows and no view has read it (the local store holds in memory only what the views read).
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DesktopRouterProvider } from "../navigation";
import { eventually } from "../../../test/eventually";
import { localThing } from "../../../test/local-thing";
import { storeRows } from "../../../test/stored-things";
import { LocalThingsStore, setLocalThingsStoreForTesting } from "../../host/store/local-things";
import { ThingList } from "./things";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

vi.mock("../session/app-session-provider", () => ({
  useAppSession: () => ({ data: { user: { id: "owner-1" }, session: {} }, status: "authenticated" }),
}));

afterEach(() => {
  setLocalThingsStoreForTesting(undefined);
  document.body.innerHTML = "";
});

describe("a list opened at a thing's address", () => {
  it("shows a thing that only the database holds", async () => {
    const factory = new IDBFactory();
    await storeRows(factory, [localThing("elsewhere", { title: "Not due today", doAt: null })]);
    const store = new LocalThingsStore({ factory });
    setLocalThingsStoreForTesting(store);
    window.history.replaceState(null, "", "korvane://localhost/today?thing=elsewhere");
    const container = document.createElement("div");
    document.body.append(container);
    const root = createRoot(container);
    await act(async () =>
      root.render(
        <DesktopRouterProvider>
          <ThingList title="Today" queryKey="due" filter={(thing) => thing.doAt !== null} />
        </DesktopRouterProvider>,
      ),
    );
    // The reads from the database land while the list shows.
    await act(() =>
      eventually(() => expect(container.querySelector(".thing-view h2")?.textContent).toBe("Not due today")),
    );
    expect(container.querySelector("ul.thing-rows")).toBeNull();
    act(() => root.unmount());
  });
});
