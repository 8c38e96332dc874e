// Ticking a thing does not move the rows under the pointer: the list keeps its order until the pointer
// leaves it or a short while has passed.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DesktopRouterProvider } from "../navigation";
import { localThing } from "../../../test/local-thing";
import { reactRootPerTest } from "../../../test/react-root";
import { LocalThingsStore, setLocalThingsStoreForTesting } from "../../host/store/local-things";
import { HELD_ORDER_MS } from "./list-order";
import { ThingList } from "./things";

vi.mock("../session/app-session-provider", () => ({
  useAppSession: () => ({ data: { user: { id: "owner-1" }, session: {} }, status: "authenticated" }),
}));

let store: LocalThingsStore;
const all = () => true;

beforeEach(async () => {
  vi.useFakeTimers();
  window.history.replaceState(null, "", "korvane://localhost/tasks");
  store = new LocalThingsStore({ factory: undefined });
  setLocalThingsStoreForTesting(store);
  for (const [i, title] of ["Alpha", "Beta", "Gamma"].entries())
    store.mergePeerRecord(localThing(title.toLowerCase(), { title, doAt: null, position: i + 1 }));
});
afterEach(() => {
  setLocalThingsStoreForTesting(undefined);
  vi.useRealTimers();
});
const rendered = reactRootPerTest();
beforeEach(async () => {
  await act(async () =>
    rendered.root.render(
      <DesktopRouterProvider>
        <ThingList title="Tasks" queryKey="tasks" filter={all} />
      </DesktopRouterProvider>,
    ),
  );
});

const list = () => rendered.container.querySelector("ul.thing-rows")!;
const titles = () => [...rendered.container.querySelectorAll(".thing-title")].map((b) => b.textContent);
const tick = (title: string) =>
  act(() =>
    rendered.container
      .querySelector<HTMLInputElement>(`[data-thing-id="${title.toLowerCase()}"] input[type="checkbox"]`)!
      .click(),
  );
// React derives enter and leave from "pointerover" and "pointerout" with the element left or entered.
const enter = () =>
  act(() => {
    list().dispatchEvent(new PointerEvent("pointerover", { bubbles: true }));
  });
const leave = () =>
  act(() => {
    list().dispatchEvent(new PointerEvent("pointerout", { bubbles: true, relatedTarget: document.body }));
  });

describe("the order of a list under the pointer", () => {
  it("stays when a thing is ticked, and follows once the pointer has left", () => {
    enter();
    tick("Alpha");
    expect(titles()).toEqual(["Alpha", "Beta", "Gamma"]);
    expect(rendered.container.querySelector('[data-thing-id="alpha"]')!.className).toContain("done");
    // The next click lands where the user aimed: Beta is still the second row.
    tick("Beta");
    expect(titles()).toEqual(["Alpha", "Beta", "Gamma"]);
    leave();
    expect(titles()).toEqual(["Gamma", "Alpha", "Beta"]);
  });

  it("follows after a short while although the pointer stays", () => {
    enter();
    tick("Alpha");
    act(() => {
      vi.advanceTimersByTime(HELD_ORDER_MS - 1);
    });
    expect(titles()).toEqual(["Alpha", "Beta", "Gamma"]);
    tick("Beta");
    // Each change waits its own while.
    act(() => {
      vi.advanceTimersByTime(HELD_ORDER_MS - 1);
    });
    expect(titles()).toEqual(["Alpha", "Beta", "Gamma"]);
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(titles()).toEqual(["Gamma", "Alpha", "Beta"]);
  });

  it("follows at once when the pointer is elsewhere; a removed thing leaves and a new one goes last meanwhile", () => {
    tick("Alpha");
    expect(titles()).toEqual(["Beta", "Gamma", "Alpha"]);
    enter();
    act(() => {
      store.remove("gamma");
    });
    act(() => void store.create("owner-1", { title: "Delta", position: 0 }));
    expect(titles()).toEqual(["Beta", "Alpha", "Delta"]);
    leave();
    expect(titles()).toEqual(["Delta", "Beta", "Alpha"]);
  });
});

describe("the order of a long list with the focus in it", () => {
  // A hundred things: the list renders the first ones only (a window of rows).
  beforeEach(() => {
    act(() => {
      for (let i = 4; i <= 100; i++) store.mergePeerRecord(localThing(`t${i}`, { title: `Thing ${i}`, position: i }));
    });
  });
  const checkbox = (id: string) =>
    rendered.container.querySelector<HTMLInputElement>(`[data-thing-id="${id}"] input[type="checkbox"]`);
  // The keyboard's tick: the focused checkbox takes a click from the space bar.
  const tickWithKeyboard = (id: string) =>
    act(() => {
      checkbox(id)!.focus();
      checkbox(id)!.click();
    });

  it("keeps the ticked row and the focus on it while the focus is in the list, however long", () => {
    expect(list().getAttribute("data-count")).toBe("100");
    tickWithKeyboard("alpha");
    expect(document.activeElement).toBe(checkbox("alpha"));
    expect(titles().slice(0, 2)).toEqual(["Alpha", "Beta"]);
    act(() => {
      vi.advanceTimersByTime(10 * HELD_ORDER_MS);
    });
    expect(document.activeElement).toBe(checkbox("alpha"));
    expect(checkbox("alpha")!.checked).toBe(true);
    // The next row is where it was: the keyboard goes on from there.
    tickWithKeyboard("beta");
    expect(titles().slice(0, 3)).toEqual(["Alpha", "Beta", "Gamma"]);
    expect(document.activeElement).toBe(checkbox("beta"));
  });

  it("follows once the focus has left the list", () => {
    tickWithKeyboard("alpha");
    act(() => rendered.container.querySelector<HTMLInputElement>(".quick-input input")!.focus());
    expect(titles()[0]).toBe("Beta");
    expect(checkbox("alpha")).toBeNull();
  });
});
