// A long list renders the rows on screen and a margin, whatever it holds.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { LocalThing } from "../../host/store/local-things";
import { WindowedRows } from "./things";

const ROW = 40;
const VIEW = 400;

const things = Array.from({ length: 5_000 }, (_, i) => ({ id: `t${i}`, title: `thing ${i}` }) as LocalThing);

function mount() {
  const container = document.createElement("div");
  container.style.overflowY = "auto";
  document.body.append(container);
  const root = createRoot(container);
  act(() =>
    root.render(
      <WindowedRows
        label="Today"
        things={things}
        busy={false}
        row={(thing) => <li key={thing.id}>{thing.title}</li>}
      />,
    ),
  );
  const list = container.querySelector("ul")!;
  const shown = () => [...list.querySelectorAll("li")].map((li) => li.textContent);
  return { container, list, shown, unmount: () => act(() => root.unmount()) };
}

afterEach(() => {
  document.body.innerHTML = "";
});

describe("a windowed list", () => {
  it("renders the first rows while it cannot measure, and says how many it holds", () => {
    const { list, shown, unmount } = mount();
    expect(list.dataset.count).toBe("5000");
    expect(shown()).toHaveLength(40);
    expect(shown()[0]).toBe("thing 0");
    unmount();
  });

  it.each([
    ["at the top", 0, 0, 20],
    ["scrolled to row 2,000", 2_000 * ROW, 1_990, 2_020],
    ["at the end", 5_000 * ROW - VIEW, 4_980, 5_000],
  ])("renders what is on screen and a margin %s", (_name, scrolled, first, last) => {
    vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockReturnValue(ROW);
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(VIEW);
    const { container, list, shown, unmount } = mount();
    vi.spyOn(container, "getBoundingClientRect").mockReturnValue({ top: 0 } as DOMRect);
    vi.spyOn(list, "getBoundingClientRect").mockReturnValue({ top: -scrolled } as DOMRect);
    act(() => {
      container.dispatchEvent(new Event("scroll"));
    });
    expect(shown()).toEqual(things.slice(first, last).map((thing) => thing.title));
    // The space of the rows not rendered keeps the list's height.
    expect(list.style.paddingTop).toBe(`${first * ROW}px`);
    expect(list.style.paddingBottom).toBe(`${(5_000 - last) * ROW}px`);
    unmount();
  });
});
