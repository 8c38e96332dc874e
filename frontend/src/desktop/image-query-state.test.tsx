// The image shim's attributes, and the query-state adapter reading and writing the page's query.
import { act } from "react";
import { describe, expect, it } from "vitest";
import { reactRootPerTest } from "../../test/react-root";
import { Image, type ImageProps } from "./image";
import { getRouter } from "./navigation";
import { useQueryState } from "./query-state";

const page = reactRootPerTest();

describe("the image shim", () => {
  it.each<[string, ImageProps, Record<string, string | null>]>([
    ["a string source, lazy", { src: "/a.png", alt: "a" }, { src: "/a.png", alt: "a", loading: "lazy" }],
    ["an object's source, no alt", { src: { src: "/b.png" } }, { src: "/b.png", alt: "", loading: "lazy" }],
    ["priority loads eagerly", { src: "/c.png", priority: true, loading: "lazy" }, { loading: "eager" }],
    ["the caller's loading without priority", { src: "/d.png", loading: "eager" }, { loading: "eager" }],
    [
      "quality and unoptimized are not attributes",
      { src: "/e.png", quality: 50, unoptimized: true },
      { quality: null, unoptimized: null },
    ],
  ])("%s", (_name, props, attributes) => {
    act(() => page.root.render(<Image {...props} />));
    const image = page.container.querySelector("img")!;
    for (const [name, value] of Object.entries(attributes)) expect(image.getAttribute(name)).toBe(value);
  });

  it("fill places the image over its box, under the caller's style", () => {
    act(() => page.root.render(<Image src="/f.png" fill style={{ inset: "4px", objectFit: "cover" }} />));
    const style = page.container.querySelector("img")!.style;
    expect(style.position).toBe("absolute");
    expect(style.width).toBe("100%");
    expect(style.height).toBe("100%");
    expect(style.inset).toBe("4px");
    expect(style.objectFit).toBe("cover");
  });
});

describe("the query-state adapter", () => {
  let value: string | null = null;
  let set: (next: string | null) => void = () => {};
  function Query() {
    [value, set] = useQueryState("tab");
    return null;
  }

  it("reads the query, writes it in place of the history entry, and follows the router", () => {
    window.history.replaceState(null, "", "korvane://localhost/today?tab=general&x=1#top");
    act(() => page.root.render(<Query />));
    expect(value).toBe("general");
    const length = window.history.length;
    act(() => set("about"));
    expect(value).toBe("about");
    expect(window.location.href).toBe("korvane://localhost/today?tab=about&x=1#top");
    act(() => set(null));
    expect(value).toBeNull();
    expect(window.location.href).toBe("korvane://localhost/today?x=1#top");
    expect(window.history.length).toBe(length);
    act(() => getRouter().push("/plan?tab=shortcuts"));
    expect(value).toBe("shortcuts");
  });
});
