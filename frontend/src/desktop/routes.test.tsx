// Routes, redirects, router navigation and link clicks, on a page of korvane://localhost.
import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Link } from "./link";
import { reactRootPerTest } from "../../test/react-root";
import { setLocale } from "../host/i18n/i18n";
import { DesktopRouterProvider, getRouter, useParams, usePathname, useRouter } from "./navigation";
import { DesktopRoutes, matchDesktopRoute, pathParams } from "./routes";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("route table", () => {
  it.each([
    ["/", { page: "redirect", to: "/today" }],
    ["/index.html", { page: "redirect", to: "/today" }],
    ["/list", { page: "redirect", to: "/list/inbox" }],
    ["/calendar", { page: "redirect", to: "/calendar/month" }],
    ["/list/", { page: "list", listId: "" }],
    ["/list/a%20b", { page: "list", listId: "a%20b" }],
    ["/calendar/week", { page: "calendar", view: "week" }],
    ["/calendar/agenda", { page: "calendar", view: "agenda" }],
    ["/calendar/year", { page: "unknown", path: "/calendar/year" }],
    ["/calendar/week/2", { page: "unknown", path: "/calendar/week/2" }],
    ["/today", { page: "today" }],
    ["/plan", { page: "plan" }],
    ["/notes", { page: "kind", kind: "note" }],
    ["/events", { page: "kind", kind: "event" }],
    ["/tasks", { page: "kind", kind: "task" }],
    ["/history", { page: "history" }],
    ["/settings", { page: "settings" }],
    ["/agent", { page: "agent" }],
    ["/goals", { page: "goals" }],
    ["/redeem", { page: "redeem" }],
    ["/today/", { page: "unknown", path: "/today/" }],
  ])("%s", (path, match) => {
    expect(matchDesktopRoute(path)).toEqual(match);
  });

  it.each([
    ["/list/a%20b", { listId: "a b" }],
    ["/list/%E0%A4%A", { listId: "%E0%A4%A" }],
    ["/calendar/week", { view: "week" }],
    ["/today", {}],
  ])("path parameters of %s", (path, params) => {
    expect(pathParams(path)).toEqual(params);
  });
});

describe("navigation and links", () => {
  let container: HTMLDivElement;
  beforeEach(() => {
    window.history.replaceState(null, "", "korvane://localhost/today");
    container = document.createElement("div");
    document.body.append(container);
  });
  afterEach(() => container.remove());

  function Where() {
    return <span data-testid="path">{usePathname()}</span>;
  }

  it("push and replace stay in the page; history length grows only with push", () => {
    const root = createRoot(container);
    act(() =>
      root.render(
        <DesktopRouterProvider>
          <Where />
        </DesktopRouterProvider>,
      ),
    );
    const length = window.history.length;
    act(() => getRouter().push("/list/inbox"));
    expect(container.textContent).toBe("/list/inbox");
    expect(window.history.length).toBe(length + 1);
    act(() => getRouter().replace("/plan?x=1"));
    expect(container.textContent).toBe("/plan");
    expect(window.history.length).toBe(length + 1);
    act(() => root.unmount());
  });

  it.each([["mailto:a@b.test"], ["https://example.test/x"]])("%s is a full navigation", (href) => {
    const assign = vi.spyOn(window.location, "assign").mockImplementation(() => {});
    getRouter().push(href);
    expect(assign).toHaveBeenCalledWith(new URL(href).href);
  });

  it.each([
    ["javascript:alert(document.domain)"],
    ["JavaScript:void(0)"],
    ["data:text/html,<script>alert(1)</script>"],
  ])("%s is refused: neither assigned nor pushed", (href) => {
    const assign = vi.spyOn(window.location, "assign").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const length = window.history.length;
    getRouter().push(href);
    getRouter().replace(href);
    expect(assign).not.toHaveBeenCalled();
    expect(window.history.length).toBe(length);
    expect(window.location.href).toBe("korvane://localhost/today");
    expect(warn).toHaveBeenCalledTimes(2);
  });

  it.each([
    ["a plain click", {}, {}, true],
    ["a click with ctrl", { ctrlKey: true }, {}, false],
    ["a click with meta", { metaKey: true }, {}, false],
    ["a click with alt (the browser saves the target)", { altKey: true }, {}, false],
    ["a click with shift (a new window)", { shiftKey: true }, {}, false],
    ["a middle click", { button: 1 }, {}, false],
    ["target _blank", {}, { target: "_blank" }, false],
    ["a download link", {}, { download: "" }, false],
    ["another origin", {}, { href: "https://example.test/x" }, false],
  ])("%s: taken by the router %s", (_name, init, props, taken) => {
    const root = createRoot(container);
    const onClick = vi.fn();
    act(() =>
      root.render(
        <Link href="/history" onClick={onClick} {...props}>
          go
        </Link>,
      ),
    );
    // What the link decided, read after its handler; then the test's page never really navigates.
    let prevented: boolean | undefined;
    const seen = (event: Event) => {
      prevented = event.defaultPrevented;
      event.preventDefault();
    };
    window.addEventListener("click", seen);
    const anchor = container.querySelector("a")!;
    act(() => {
      anchor.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, ...init }));
    });
    window.removeEventListener("click", seen);
    expect(onClick).toHaveBeenCalledTimes(1);
    expect(prevented).toBe(taken);
    expect(window.location.pathname).toBe(taken ? "/history" : "/today");
    act(() => root.unmount());
  });
});

describe("the routes rendered from the table", () => {
  beforeEach(() => setLocale("en", false));
  afterEach(() => setLocale("zh-CN", false));
  const page = reactRootPerTest();

  function show(path: string) {
    window.history.replaceState(null, "", `korvane://localhost${path}`);
    act(() =>
      page.root.render(
        <DesktopRouterProvider>
          <DesktopRoutes />
        </DesktopRouterProvider>,
      ),
    );
  }

  it("a page of the table renders in place", () => {
    show("/goals");
    expect(page.container.querySelector("h1")?.textContent).toBe("Goals");
    expect(page.container.textContent).toContain("In development");
  });

  it("a path the table does not hold shows the alert with the path", () => {
    show("/calendar/year");
    expect(page.container.querySelector('[role="alert"]')?.textContent).toBe(
      "This page is not available in the desktop's local entry yet: /calendar/year",
    );
  });

  it("a redirect replaces the history entry", () => {
    const length = window.history.length;
    show("/");
    expect(window.location.pathname).toBe("/today");
    expect(window.history.length).toBe(length);
  });
});

describe("the router hooks", () => {
  const page = reactRootPerTest();

  it.each([
    ["/list/a%20b", { listId: "a b" }],
    ["/calendar/week", { view: "week" }],
    ["/today", {}],
  ])("useParams under %s", (path, params) => {
    window.history.replaceState(null, "", `korvane://localhost${path}`);
    let seen: unknown;
    function Params() {
      seen = useParams();
      return null;
    }
    act(() =>
      page.root.render(
        <DesktopRouterProvider>
          <Params />
        </DesktopRouterProvider>,
      ),
    );
    expect(seen).toEqual(params);
  });

  it("useRouter answers the one router, also outside a provider, and useParams nothing there", () => {
    let router: unknown;
    let params: unknown;
    function Hooks() {
      router = useRouter();
      params = useParams();
      return null;
    }
    act(() => page.root.render(<Hooks />));
    expect(router).toBe(getRouter());
    expect(params).toEqual({});
  });
});
