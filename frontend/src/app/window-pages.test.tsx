// The desktop bridge's merge of other windows' things, the settings host's ways in, the tray panel's
// list switcher and stored selection, and the global-shortcut rows.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePageApi, settle } from "../../test/fake-page-api";
import { localThing } from "../../test/local-thing";
import { reactRootPerTest } from "../../test/react-root";
import { DesktopRouterProvider } from "../desktop/navigation";
import { setLists } from "../host/store/lists";
import { LocalThingsStore, setLocalThingsStoreForTesting } from "../host/store/local-things";
import { useSettingsDialogRequest } from "../desktop/views/settings-dialog";
import { mergeLocalThingUpsert } from "./desktop-bridge";
import { clearShortcutCacheForTesting, GlobalShortcutRow } from "../desktop/shortcuts/global-shortcut-row";
import { SettingsDialogHost } from "./settings-dialog-host";
import { selectionIsStale, TRAY_SELECTED_LIST_KEY } from "./tray-selection";

vi.mock("../desktop/session/app-session-provider", () => ({
  useAppSession: () => ({
    data: { user: { id: "owner-1" }, session: {} },
    status: "authenticated",
    remoteAuth: "verified",
  }),
}));

afterEach(() => {
  setLocalThingsStoreForTesting(undefined);
});
const rendered = reactRootPerTest();

describe("local-thing upserts from other windows", () => {
  it.each([
    ["a record this window does not hold is added", localThing("new"), true, "new"],
    [
      "a later record replaces the held one",
      localThing("held", { title: "later", updatedAt: "2026-05-01T09:00:00.000Z" }),
      true,
      "later",
    ],
    ["one with the same time is ignored", localThing("held", { title: "same" }), false, "held"],
    [
      "an older one is ignored",
      localThing("held", { title: "older", updatedAt: "2026-04-01T00:00:00.000Z" }),
      false,
      "held",
    ],
    ["an unparsable time counts as 0", localThing("held", { title: "bad", updatedAt: "soon" }), false, "held"],
  ])("%s", (_name, payload, merged, title) => {
    const store = new LocalThingsStore({ factory: undefined });
    store.mergePeerRecord(localThing("held"));
    expect(mergeLocalThingUpsert(store, payload)).toBe(merged);
    expect(store.get(payload.id)?.title).toBe(title);
  });

  it.each([[null], [{ id: 5 }], [{ title: "no id" }], ["text"]])(
    "a payload without a string id is ignored: %j",
    (payload) => {
      vi.spyOn(console, "warn").mockImplementation(() => {});
      const store = new LocalThingsStore({ factory: undefined });
      expect(mergeLocalThingUpsert(store, payload)).toBe(false);
      expect(store.things()).toEqual([]);
    },
  );
});

describe("the settings dialog host", () => {
  let request: ReturnType<typeof useSettingsDialogRequest>;
  function Probe() {
    request = useSettingsDialogRequest();
    return null;
  }
  async function mount(api: ReturnType<typeof installFakePageApi>) {
    await act(async () =>
      rendered.root.render(
        <>
          <SettingsDialogHost />
          <Probe />
        </>,
      ),
    );
    await act(() => settle());
    return api;
  }

  it("?settings=about opens About at start, leaves the address, and wins over the menu's pending tab", async () => {
    window.history.replaceState({ kept: 1 }, "", "korvane://localhost/today?settings=about&x=1");
    const api = await mount(installFakePageApi({ desktop_settings_ready: () => ({ tab: "reminders" }) }));
    const serial = request.serial;
    expect(request).toMatchObject({ open: true, tab: "about" });
    expect(window.location.href).toBe("korvane://localhost/today?x=1");
    expect(window.history.state).toEqual({ kept: 1 });
    // The ready call came after the subscription.
    expect(api.listening("menu:open-settings")).toBe(1);
    expect(api.calls.map((c) => c.command)).toEqual(["desktop_settings_ready"]);
    expect(request.serial).toBe(serial);
  });

  it.each(["shortcuts", "ABOUT", ""])("?settings=%s is ignored and stays in the address", async (value) => {
    window.history.replaceState(null, "", `korvane://localhost/today?settings=${value}`);
    const before = request?.serial ?? 0;
    await mount(installFakePageApi({ desktop_settings_ready: () => null }));
    expect(request.serial).toBe(before);
    expect(window.location.search).toBe(`?settings=${value}`);
  });

  it("the menu's pending tab opens the dialog; menu events with an accepted tab open it again", async () => {
    window.history.replaceState(null, "", "korvane://localhost/today");
    const api = await mount(installFakePageApi({ desktop_settings_ready: () => ({ tab: "reminders" }) }));
    expect(request).toMatchObject({ open: true, tab: "reminders" });
    await act(async () => api.emit("menu:open-settings", { tab: "general" }));
    expect(request.tab).toBe("general");
    const serial = request.serial;
    await act(async () => api.emit("menu:open-settings", { tab: "shortcuts" }));
    await act(async () => api.emit("menu:open-settings", null));
    expect(request.serial).toBe(serial);
  });

  it("a refused ready call is ignored", async () => {
    window.history.replaceState(null, "", "korvane://localhost/today");
    const before = request.serial;
    await mount(installFakePageApi({ desktop_settings_ready: () => Promise.reject("only the main window") }));
    expect(request.serial).toBe(before);
  });
});

describe("the tray panel", () => {
  const lists = [
    { id: "f1", name: "Work", kind: "folder" as const, parentId: null },
    { id: "l1", name: "Reports", kind: "list" as const, parentId: "f1" },
    { id: "l2", name: "Home", kind: "list" as const, parentId: null },
  ];

  it.each([
    ["nothing selected", null, lists, false],
    ["the inbox, never", "inbox", lists, false],
    ["a list the loaded lists hold", "l2", lists, false],
    ["a folder the loaded lists hold", "f1", lists, false],
    ["a list that is gone", "gone", lists, true],
    ["before the lists load", "gone", [], false],
  ])("stale selection: %s", (_name, selected, loaded, stale) => {
    expect(selectionIsStale(selected, loaded)).toBe(stale);
  });

  async function mountTray() {
    installFakePageApi();
    const store = new LocalThingsStore({ factory: undefined });
    store.mergePeerRecord(localThing("today-task", { title: "Today task" }));
    store.mergePeerRecord(localThing("report", { title: "Write report", listId: "l1" }));
    store.mergePeerRecord(localThing("home", { title: "Fix sink", listId: "l2" }));
    store.mergePeerRecord(localThing("later", { title: "Later task", doAt: "2999-01-01" }));
    store.mergePeerRecord(localThing("a-note", { title: "A note", kind: "note" }));
    setLocalThingsStoreForTesting(store);
    setLists(lists);
    const { TrayClient } = await import("./tray-client");
    await act(async () =>
      rendered.root.render(
        <DesktopRouterProvider>
          <TrayClient />
        </DesktopRouterProvider>,
      ),
    );
  }
  const titles = () => [...rendered.container.querySelectorAll(".thing-title")].map((e) => e.textContent);
  const title = () => rendered.container.querySelector<HTMLButtonElement>(".tray-title")!;

  it("shows today's tasks of all lists, and a picked folder's things under its name, kept in storage", async () => {
    await mountTray();
    expect(title().textContent).toBe("任务 ▾");
    expect(titles().sort()).toEqual(["Fix sink", "Today task", "Write report"]);
    await act(async () => title().click());
    const rows = [...rendered.container.querySelectorAll<HTMLButtonElement>(".tray-switcher-row")];
    expect(rows.map((r) => [r.textContent, r.getAttribute("aria-checked")])).toEqual([
      ["✓任务", "true"],
      ["收集箱", "false"],
      ["Work", "false"],
      ["Reports", "false"],
      ["Home", "false"],
    ]);
    await act(async () => rows[2].click());
    expect(localStorage.getItem(TRAY_SELECTED_LIST_KEY)).toBe("f1");
    expect(rendered.container.querySelector(".tray-switcher")).toBeNull();
    expect(title().textContent).toBe("Work ▾");
    expect(titles()).toEqual(["Write report"]);
    await act(async () => title().click());
    await act(async () => rendered.container.querySelectorAll<HTMLButtonElement>(".tray-switcher-row")[0].click());
    expect(localStorage.getItem(TRAY_SELECTED_LIST_KEY)).toBeNull();
  });

  it("reads the stored selection at mount and clears one that no list holds", async () => {
    localStorage.setItem(TRAY_SELECTED_LIST_KEY, "l2");
    await mountTray();
    expect(titles()).toEqual(["Fix sink"]);
    rendered.remount();
    localStorage.setItem(TRAY_SELECTED_LIST_KEY, "deleted-list");
    await mountTray();
    expect(localStorage.getItem(TRAY_SELECTED_LIST_KEY)).toBeNull();
    expect(title().textContent).toBe("任务 ▾");
  });
});

describe("global shortcut rows", () => {
  beforeEach(() => clearShortcutCacheForTesting());

  async function mountRow(handlers: Record<string, (args: unknown) => unknown>) {
    const api = installFakePageApi(handlers);
    await act(async () =>
      rendered.root.render(
        <GlobalShortcutRow
          title="添加"
          description="在任意应用里随时唤起快速添加窗口；再次按下可隐藏。"
          commands={{ get: "get_quick_add_shortcut", set: "set_quick_add_shortcut" }}
        />,
      ),
    );
    return api;
  }
  const keys = () => rendered.container.querySelector<HTMLButtonElement>(".shortcut-keys")!;
  const clear = () => rendered.container.querySelectorAll<HTMLButtonElement>("button")[1];
  const key = (code: string, mods: KeyboardEventInit = {}) =>
    window.dispatchEvent(new KeyboardEvent("keydown", { code, cancelable: true, ...mods }));

  it("loads, records with a modifier, ignores a bare key, saves, and clears", async () => {
    let answer: (value: string | null) => void = () => {};
    const api = await mountRow({
      get_quick_add_shortcut: () => new Promise((resolve) => (answer = resolve)),
      set_quick_add_shortcut: () => null,
    });
    expect(rendered.container.textContent).toContain("全局");
    expect(keys().textContent).toBe("—");
    expect(keys().disabled).toBe(true);
    await act(async () => answer(null));
    expect(keys().textContent).toBe("未设置");
    expect(clear().disabled).toBe(true);
    await act(async () => keys().click());
    expect(keys().textContent).toBe("请按下快捷键…");
    await act(async () => key("KeyK"));
    expect(keys().textContent).toBe("请按下快捷键…");
    await act(async () => {
      key("Backspace", { ctrlKey: true });
      await settle();
    });
    expect(api.calls.at(-1)).toEqual({ command: "set_quick_add_shortcut", args: { shortcut: "CmdOrCtrl+Backspace" } });
    expect([...keys().querySelectorAll("kbd")].map((k) => k.textContent)).toEqual(["Ctrl", "⌫"]);
    expect(clear().textContent).toBe("清除");
    await act(async () => {
      clear().click();
      await settle();
    });
    expect(api.calls.at(-1)).toEqual({ command: "set_quick_add_shortcut", args: { shortcut: null } });
    expect(keys().textContent).toBe("未设置");
  });

  it("Escape and a press outside end recording without a change; a remount shows the cached value at once", async () => {
    const api = await mountRow({
      get_quick_add_shortcut: () => "CmdOrCtrl+Shift+K",
      set_quick_add_shortcut: () => null,
    });
    await act(() => settle());
    await act(async () => keys().click());
    await act(async () => key("Escape"));
    expect(keys().textContent).toBe("Ctrl⇧K");
    await act(async () => keys().click());
    await act(async () => document.body.dispatchEvent(new Event("pointerdown", { bubbles: true })));
    expect(keys().getAttribute("aria-pressed")).toBe("false");
    expect(api.calls.map((c) => c.command)).toEqual(["get_quick_add_shortcut"]);
    rendered.remount();
    await mountRow({ get_quick_add_shortcut: () => new Promise(() => {}) });
    expect(keys().textContent).toBe("Ctrl⇧K");
  });

  it.each<[string, Record<string, (args: unknown) => unknown>, string]>([
    ["reading", { get_quick_add_shortcut: () => Promise.reject("boom") }, "快捷键读取失败，请重新打开设置"],
    [
      "saving",
      { get_quick_add_shortcut: () => "Alt+F1", set_quick_add_shortcut: () => Promise.reject("taken") },
      "快捷键保存失败，请重试",
    ],
  ])("a failure while %s shows its alert", async (what, handlers, alert) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    await mountRow(handlers);
    await act(() => settle());
    if (what === "saving") {
      await act(async () => {
        clear().click();
        await settle();
      });
    }
    expect(rendered.container.querySelector('[role="alert"]')?.textContent).toBe(alert);
  });
});
