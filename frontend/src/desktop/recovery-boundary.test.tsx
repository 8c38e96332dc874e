// A window never goes blank: a malformed thing from another window is refused before it reaches the
// views, a render error shows the recovery view in place of the window, a lazily loaded page whose
// code does not load shows it in place of the page, and its reload button saves before reloading.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePageApi, settle } from "../../test/fake-page-api";
import { localThing } from "../../test/local-thing";
import { reactRootPerTest } from "../../test/react-root";
import { DesktopBridge } from "../app/desktop-bridge";
import { setLocale } from "../host/i18n/i18n";
import { readLocalLog } from "../host/local-log";
import { LocalThingsStore, setLocalThingsStoreForTesting } from "../host/store/local-things";
import { TodayPage } from "./views/today";
import { dynamic } from "./dynamic";
import { DesktopRouterProvider, getRouter } from "./navigation";
import { RecoveryBoundary } from "./recovery-boundary";

vi.mock("./session/app-session-provider", () => ({
  useAppSession: () => ({ data: { user: { id: "owner-1" }, session: {} }, status: "authenticated" }),
}));

const today = new Date().toISOString().slice(0, 10);
const wellFormed = localThing("q1", { title: "from quick add", doAt: today });

let store: LocalThingsStore;
beforeEach(() => {
  window.history.replaceState(null, "", "korvane://localhost/today");
  store = new LocalThingsStore({ factory: undefined });
  setLocalThingsStoreForTesting(store);
});
afterEach(() => {
  setLocalThingsStoreForTesting(undefined);
  setLocale("zh-CN", false);
});
const rendered = reactRootPerTest();

describe("a thing announced by another window", () => {
  it.each([
    ["without a do time (the today view reads its text)", { doAt: undefined }, 'field "doAt"'],
    ["with a do time that is not text", { doAt: 20260501 }, 'field "doAt"'],
    ["with an empty id", { id: "" }, 'field "id"'],
    ["of an unknown kind", { kind: "chore" }, 'field "kind"'],
    ["without attachments", { attachments: undefined }, 'field "attachments"'],
    ["with an attachment block of the wrong shape", { attachments: [{ attachmentId: "a" }] }, 'field "attachments"'],
    ["with a tag that is not text", { tags: ["a", 1] }, 'field "tags"'],
    ["with a reminder rule of an unknown kind", { reminderRules: [{ kind: "never" }] }, 'field "reminderRules"'],
    ["with a position that is not a number", { position: "1" }, 'field "position"'],
    ["with a negative revision", { revision: -1 }, 'field "revision"'],
  ])("%s is refused with a console line; the window keeps showing", async (_name, change, fault) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const api = installFakePageApi({ desktop_intents_ready: () => [] });
    await act(async () =>
      rendered.root.render(
        <RecoveryBoundary scope="window">
          <DesktopRouterProvider>
            <DesktopBridge />
            <TodayPage layout="grid" showQuote fixedCardHeight={false} />
          </DesktopRouterProvider>
        </RecoveryBoundary>,
      ),
    );
    await act(() => settle());
    await act(async () => api.emit("korvane:local-thing-upsert", { ...wellFormed, id: "bad", ...change }));
    expect(store.things()).toEqual([]);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining(`[desktop-bridge] refused a local thing`));
    expect(warn.mock.calls.at(-1)![0]).toContain(fault);
    expect(rendered.container.querySelector("h1")?.textContent).toBe("今天");

    // A well-formed one still arrives.
    await act(async () => api.emit("korvane:local-thing-upsert", wellFormed));
    expect(rendered.container.textContent).toContain("from quick add");
  });
});

function Broken(): never {
  throw new Error("a view read what is not there");
}

describe("the recovery view", () => {
  it("takes the place of a window whose render failed, and its button saves before it reloads", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const events: string[] = [];
    const reload = vi.fn(() => events.push("reload"));
    vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, reload } as Location);
    vi.spyOn(store, "flush").mockImplementation(async () => void events.push("flush"));
    await act(async () =>
      rendered.root.render(
        <RecoveryBoundary scope="window">
          <Broken />
        </RecoveryBoundary>,
      ),
    );
    const alert = rendered.container.querySelector('[role="alert"]');
    expect(alert?.querySelector("h2")?.textContent).toBe("出错了");
    const button = alert?.querySelector("button");
    expect(button?.textContent).toBe("重新加载");
    expect(document.activeElement).toBe(button);
    expect(readLocalLog().map((entry) => entry.kind)).toEqual(["recovery.render-failed"]);
    await act(async () => button!.click());
    await act(() => settle());
    expect(events).toEqual(["flush", "reload"]);
  });

  it("speaks English where the dictionary does", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    setLocale("en", false);
    await act(async () =>
      rendered.root.render(
        <RecoveryBoundary scope="window">
          <Broken />
        </RecoveryBoundary>,
      ),
    );
    expect(rendered.container.querySelector("h2")?.textContent).toBe("Something went wrong");
    expect(rendered.container.querySelector("button")?.textContent).toBe("Reload");
  });

  it("takes the place of a lazily loaded page whose code did not load; the rest of the window stays", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let attempts = 0;
    const Page = dynamic<{ name: string }>(async () => {
      attempts += 1;
      if (attempts === 1) throw new TypeError("Importing a module script failed.");
      return ({ name }: { name: string }) => <p>page {name}</p>;
    });
    await act(async () =>
      rendered.root.render(
        <RecoveryBoundary scope="window">
          <DesktopRouterProvider>
            <nav>sidebar</nav>
            <Page name="inbox" />
          </DesktopRouterProvider>
        </RecoveryBoundary>,
      ),
    );
    await act(() => settle());
    expect(rendered.container.querySelector("nav")?.textContent).toBe("sidebar");
    expect(rendered.container.querySelector(".recovery-page h2")?.textContent).toBe("出错了");

    // Another page loads the code afresh.
    await act(async () => getRouter().push("/list/other"));
    await act(() => settle());
    expect(rendered.container.textContent).toBe("sidebarpage inbox");
    expect(attempts).toBe(2);
  });
});
