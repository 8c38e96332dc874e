// The desktop-preferences section against a fake page API: hidden here, its alerts when the
// preferences cannot be read, and on the platform that has them, its two switches.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { eventually, turn } from "../../../test/eventually";
import { installFakePageApi } from "../../../test/fake-page-api";
import { reactRootPerTest } from "../../../test/react-root";
import { setLocale } from "../../host/i18n/i18n";
import { currentToasts, dismiss } from "../../host/ui/toaster";
import { deferred } from "../../../test/transfer-harness";
import { DesktopPreferencesSection } from "./desktop-preferences-section";
import { resetDesktopSettingsForTesting } from "./desktop-settings";

const here = {
  trayVisible: true,
  autostartEnabled: null,
  autostartError: "此设置仅支持 macOS",
  platform: "linux",
  developerMode: false,
};
const mac = { ...here, platform: "macos", autostartEnabled: false, autostartError: null };

beforeEach(() => {
  setLocale("en", false);
  resetDesktopSettingsForTesting();
  for (const t of currentToasts()) dismiss(t.id);
});
afterEach(() => {
  setLocale("zh-CN", false);
});
const rendered = reactRootPerTest();

async function settle() {
  for (let i = 0; i < 5; i++) await act(turn);
}
async function render() {
  await act(async () => rendered.root.render(<DesktopPreferencesSection />));
  await settle();
}
const shown = () => rendered.container.textContent;
const alerts = () => [...rendered.container.querySelectorAll('[role="alert"]')].map((a) => a.textContent);
const switches = () => [...rendered.container.querySelectorAll<HTMLInputElement>('input[role="switch"]')];
const toasts = () => currentToasts().map((t) => [t.kind, t.text]);
// Clicks the button once it is there: a click never goes ahead of the render that shows the button.
async function click(text: string) {
  const button = await eventually(
    () => {
      const found = [...rendered.container.querySelectorAll("button")].find(
        (b) => b.textContent === text && !b.disabled,
      );
      expect(found, `a button "${text}"`).toBeDefined();
      return found!;
    },
    () => act(turn),
  );
  act(() => button.click());
  await settle();
}
async function toggle(input: HTMLInputElement) {
  act(() => input.click());
  await settle();
}

describe("the desktop-preferences section", () => {
  it.each([
    ["this platform", "linux"],
    ["the other desktop platform", "windows"],
  ])("shows nothing on %s", async (_name, platform) => {
    installFakePageApi({ desktop_get_preferences: () => ({ ...here, platform }) });
    await render();
    expect(rendered.container.innerHTML).toBe("");
  });

  it("shows nothing outside the desktop shell", async () => {
    await render();
    expect(rendered.container.innerHTML).toBe("");
  });

  it("asks for a newer client when the shell has no such command", async () => {
    installFakePageApi({});
    await render();
    expect(alerts()).toEqual(["Update the client to use these settings."]);
  });

  it("says the settings could not be read, and Retry loads again", async () => {
    let fail = true;
    const api = installFakePageApi({
      desktop_get_preferences: () => (fail ? Promise.reject("DESKTOP_STATE_UNAVAILABLE") : mac),
    });
    await render();
    expect(alerts()).toEqual(["Couldn't read desktop settings. Try again."]);
    fail = false;
    await click("Retry");
    expect(api.calls).toHaveLength(2);
    expect(alerts()).toEqual([]);
    expect(shown()).toContain("Start when Mac starts");
  });

  it("on the platform that has them shows both rows with their switches", async () => {
    installFakePageApi({ desktop_get_preferences: () => mac });
    await render();
    expect(
      [...rendered.container.querySelectorAll(".preference-row > span:first-child")].map((s) => s.textContent),
    ).toEqual(["Start when Mac starts", "Show Korvane in the menu bar"]);
    expect(switches().map((s) => [s.checked, s.disabled])).toEqual([
      [false, false],
      [true, false],
    ]);
  });

  it("a switch calls its setter, both switches are disabled while it runs, and the answer is shown", async () => {
    const answer = deferred();
    const api = installFakePageApi({
      desktop_get_preferences: () => mac,
      desktop_set_tray_visible: () => answer.promise,
    });
    await render();
    await toggle(switches()[1]);
    expect(api.calls.at(-1)).toEqual({ command: "desktop_set_tray_visible", args: { visible: false } });
    expect(switches().map((s) => s.disabled)).toEqual([true, true]);
    answer.resolve({ ...mac, trayVisible: false });
    await settle();
    expect(switches().map((s) => [s.checked, s.disabled])).toEqual([
      [false, false],
      [false, false],
    ]);
  });

  it.each([
    [
      "a failed save keeps the setting in force",
      "DESKTOP_SETTINGS_WRITE_FAILED",
      "Couldn't save. The actual setting was kept. Try again.",
      false,
    ],
    [
      "a setter the shell lacks",
      "Command desktop_set_autostart not found",
      "Update the client to use these settings.",
      true,
    ],
  ])("%s and reloads the preferences", async (_name, failure, alert, disabled) => {
    const api = installFakePageApi({
      desktop_get_preferences: () => mac,
      desktop_set_autostart: () => Promise.reject(failure),
    });
    await render();
    await toggle(switches()[0]);
    expect(api.calls.map((c) => c.command)).toEqual([
      "desktop_get_preferences",
      "desktop_set_autostart",
      "desktop_get_preferences",
    ]);
    expect(alerts()).toEqual([alert]);
    expect(switches().map((s) => [s.checked, s.disabled])).toEqual([
      [false, disabled],
      [true, disabled],
    ]);
  });

  it("without a startup status shows its alert and a Retry that reports the outcome", async () => {
    let answer: object = { ...mac, autostartEnabled: null, autostartError: "login items unreadable" };
    installFakePageApi({ desktop_get_preferences: () => answer });
    await render();
    expect(alerts()).toEqual(["Couldn't read startup status. Try again."]);
    await click("Retry");
    expect(toasts()).toEqual([
      ["error", "Still couldn't read startup status. Try again later. login items unreadable"],
    ]);
    answer = mac;
    const slow = deferred();
    installFakePageApi({ desktop_get_preferences: () => slow.promise });
    await click("Retry");
    expect([...rendered.container.querySelectorAll("button")].map((b) => [b.textContent, b.disabled])).toEqual([
      ["Checking…", true],
    ]);
    slow.resolve(mac);
    await settle();
    expect(toasts().at(-1)).toEqual(["success", "Startup status updated"]);
    expect(switches()).toHaveLength(2);
  });
});
