// Offline shown where the user looks: the main window's banner follows the page's network and the
// native offline switch, and a failure toast says why (the whole window, started by the entry).
import "fake-indexeddb/auto";
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bootstrapRecord as record } from "../../test/bootstrap-record";
import { installFakePageApi, settle } from "../../test/fake-page-api";
import { setLocale } from "../host/i18n/i18n";
import { currentToasts, dismiss } from "../host/ui/toaster";
import { uninstallDesktopRuntimeForTesting } from "./runtime/runtime";
import { getDesktopRuntimeState } from "./runtime/runtime-state";
import { runDesktopEntry } from "../app/startup";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;

let online = true;
beforeEach(() => {
  online = true;
  vi.spyOn(navigator, "onLine", "get").mockImplementation(() => online);
  document.body.innerHTML = '<div id="root"></div>';
  setLocale("zh-CN", false);
  localStorage.setItem("korvane-local-kvthings:owner", "user-1");
  window.history.replaceState(null, "", "korvane://localhost/today");
});
afterEach(() => {
  uninstallDesktopRuntimeForTesting();
  for (const t of currentToasts()) dismiss(t.id);
});

async function start() {
  installFakePageApi({
    desktop_offline_bootstrap_v1: () => record,
    desktop_identity_status: () => ({ locked: false, epoch: 0 }),
    desktop_login_pending: () => null,
    desktop_get_app_offline: () => ({ enabled: false, available: false }),
    // The service cannot be reached: every bridged request fails as the native side says so.
    desktop_http_request: () => Promise.reject("DESKTOP_NETWORK_FAILED"),
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  await runDesktopEntry();
  await act(async () => settle());
}

const banner = () => document.querySelector(".offline-banner");
async function network(now: boolean) {
  online = now;
  await act(async () => {
    window.dispatchEvent(new Event(now ? "online" : "offline"));
    await settle();
  });
}

describe("offline in the main window", () => {
  it("a banner says 离线 while the page has no network, and goes when it is back", async () => {
    await start();
    expect(banner()).toBeNull();
    await network(false);
    expect(banner()?.textContent).toBe("离线改动保存在这台电脑上，恢复联网后会自动同步。");
    expect(banner()?.querySelector("strong")?.textContent).toBe("离线");
    await network(true);
    expect(banner()).toBeNull();
  });

  it("the native offline switch shows it too, in English where the dictionary is", async () => {
    localStorage.setItem("korvane-calendar-settings", JSON.stringify({ locale: "en" }));
    await start();
    await act(async () => {
      getDesktopRuntimeState()!.setAppOffline(true);
      await settle();
    });
    expect(banner()?.querySelector("strong")?.textContent).toBe("Offline");
    await act(async () => {
      getDesktopRuntimeState()!.setAppOffline(false);
      await settle();
    });
    expect(banner()).toBeNull();
  });

  it("a new list that cannot be made says why, not only that it failed", async () => {
    await start();
    await network(false);
    const input = document.querySelector<HTMLInputElement>(".new-list input")!;
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "Errands");
      input.dispatchEvent(new Event("input", { bubbles: true }));
      await settle();
    });
    await act(async () => {
      input.form!.requestSubmit();
      await settle(10);
    });
    expect(currentToasts().map((t) => [t.kind, t.text, t.detail])).toEqual([["error", "操作失败", "当前处于离线状态"]]);
    expect(document.querySelector(".toast-detail")?.textContent).toBe("当前处于离线状态");
  });
});
