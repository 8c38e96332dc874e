// The settings dialog as a modal dialog: the focus, the tab keys, Escape, one height for every tab,
// and the shortcuts tab's words inside and outside the desktop app.
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePageApi, settle } from "../../../test/fake-page-api";
import { reactRootPerTest } from "../../../test/react-root";
import { DesktopRouterProvider } from "../navigation";
import { SettingsDialog, type SettingsTab, tabForKey } from "./settings-dialog";

let onClose: ReturnType<typeof vi.fn>;
beforeEach(() => {
  onClose = vi.fn();
});
const rendered = reactRootPerTest();

async function open(tab: SettingsTab = "general") {
  await act(async () =>
    rendered.root.render(
      <DesktopRouterProvider>
        <SettingsDialog open tab={tab} onClose={onClose} />
      </DesktopRouterProvider>,
    ),
  );
  await act(() => settle());
}

const key = (target: EventTarget, name: string) =>
  act(() => void target.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true })));
const selected = () => rendered.container.querySelector('[role="tab"][aria-selected="true"]');

describe("the settings dialog", () => {
  it("closes on Escape", async () => {
    await open();
    key(document.body, "Escape");
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("leaves Escape to what took it first (a shortcut being recorded)", async () => {
    await open();
    const taken = (event: Event) => event.preventDefault();
    window.addEventListener("keydown", taken, { capture: true });
    try {
      key(document.body, "Escape");
    } finally {
      window.removeEventListener("keydown", taken, { capture: true });
    }
    expect(onClose).not.toHaveBeenCalled();
  });

  it("gives the selected tab the focus, and the arrow keys, Home and End move between the tabs", async () => {
    await open("about");
    expect(document.activeElement).toBe(selected());
    expect(selected()?.textContent).toBe("关于");
    key(selected()!, "ArrowRight");
    expect(selected()?.textContent).toBe("提醒");
    expect(document.activeElement).toBe(selected());
    key(selected()!, "End");
    expect(selected()?.textContent).toBe("AI 工具");
    key(selected()!, "ArrowRight");
    expect(selected()?.textContent).toBe("通用");
    key(selected()!, "ArrowLeft");
    expect(selected()?.textContent).toBe("AI 工具");
    key(selected()!, "Home");
    expect(selected()?.textContent).toBe("通用");
    // Only the selected tab is in the tab order.
    expect([...rendered.container.querySelectorAll('[role="tab"]')].map((t) => t.getAttribute("tabindex"))).toEqual([
      "0",
      "-1",
      "-1",
      "-1",
      "-1",
    ]);
    expect(tabForKey("general", "a")).toBeNull();
  });

  it.each([
    ["inside the desktop app it shows the shortcut rows without saying they are set in the desktop app", true, false],
    ["outside it says where they are set", false, true],
  ])("the shortcuts tab: %s", async (_name, desktop, says) => {
    if (desktop) installFakePageApi({ get_quick_add_shortcut: () => null, get_tray_shortcut: () => null });
    await open("shortcuts");
    expect(rendered.container.textContent.includes("全局快捷键在桌面应用中设置。")).toBe(says);
    expect(rendered.container.querySelectorAll(".shortcut-row")).toHaveLength(desktop ? 2 : 0);
  });

  it("keeps one height whatever the tab: the dialog's height is fixed and its body scrolls", () => {
    const here = path.dirname(fileURLToPath(import.meta.url));
    const css = readFileSync(path.resolve(here, "../../styles/shared.css"), "utf8");
    const rule = (selector: string) =>
      new RegExp(`(^|\\n)${selector.replace(".", "\\.")} \\{([^}]*)\\}`).exec(css)?.[2];
    expect(rule(".settings-dialog")).toMatch(/\n {2}height: [^;]+;/);
    expect(rule(".settings-body")).toMatch(/overflow-y: auto;/);
  });
});
