// The update manager, the manual check, the About tab's button and the badge, rendered against a fake
// page API with fake timers. Texts are checked in English; the dictionary test holds both languages.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePageApi, type FakePageApi } from "../../../test/fake-page-api";
import { reactRootPerTest } from "../../../test/react-root";
import { setLocale } from "../../host/i18n/i18n";
import { currentToasts, dismiss } from "../../host/ui/toaster";
import { deferred } from "../../../test/transfer-harness";
import type { DesktopUpdate } from "./desktop-update";
import { checkDesktopUpdate } from "./desktop-update-check";
import { DesktopUpdateManager, resetSilentCheckForTesting, SILENT_CHECK_DELAY_MS } from "./desktop-update-manager";
import { UpdateBadge } from "./update-badge";
import { UpdateCheckButton } from "./update-check-button";
import {
  getDesktopUpdateBadge,
  getDesktopUpdateOffer,
  getDesktopUpdatePhase,
  offerDesktopUpdate,
  resetDesktopUpdateStateForTesting,
  setDesktopUpdateBadge,
  withdrawDesktopUpdateOffer,
} from "./update-state";

/** An update as the check answers it: `body` is absent without notes. */
function update(rawJson: Record<string, unknown> = {}, body: string | null = "Line one\nLine two"): DesktopUpdate {
  return {
    rid: 4,
    version: "2.1.0",
    currentVersion: "2.0.0",
    date: "2026-12-01",
    rawJson,
    ...(body === null ? {} : { body }),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  setLocale("en", false);
  resetSilentCheckForTesting();
  resetDesktopUpdateStateForTesting();
  for (const t of currentToasts()) dismiss(t.id);
  document.documentElement.setAttribute("data-desktop-version", "2.0.0");
});
afterEach(() => {
  vi.useRealTimers();
  setLocale("zh-CN", false);
  document.documentElement.removeAttribute("data-desktop-version");
});
const rendered = reactRootPerTest();

async function flush() {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}

async function render(node: React.ReactNode) {
  await act(async () => rendered.root.render(node));
  await flush();
}

const toasts = () => currentToasts().map((t) => [t.kind, t.text]);
const checks = (api: FakePageApi) => api.calls.filter((c) => c.command === "plugin:updater|check").length;
const dialog = () => rendered.container.querySelector('[role="dialog"]');
const buttons = () => [...rendered.container.querySelectorAll("button")].map((b) => [b.textContent, b.disabled]);
function click(text: string) {
  const button = [...rendered.container.querySelectorAll("button")].find(
    (b) => b.textContent === text || b.getAttribute("aria-label") === text,
  );
  if (!button) throw new Error(`no button ${text}: ${rendered.container.innerHTML}`);
  act(() => button.click());
}

describe("the silent check", () => {
  it("runs 6,000 ms after the first mount, once per page load however often the manager mounts", async () => {
    const api = installFakePageApi({ "plugin:updater|check": () => null });
    await render(<DesktopUpdateManager />);
    await act(() => vi.advanceTimersByTimeAsync(SILENT_CHECK_DELAY_MS - 1));
    expect(checks(api)).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(checks(api)).toBe(1);
    expect(api.calls[0].args).toEqual({});
    await act(async () => rendered.root.render(<></>));
    await render(<DesktopUpdateManager />);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(checks(api)).toBe(1);
  });

  it("drops its timer when the manager unmounts first; the next mount waits its own 6,000 ms", async () => {
    const api = installFakePageApi({ "plugin:updater|check": () => null });
    await render(<DesktopUpdateManager />);
    await act(() => vi.advanceTimersByTimeAsync(3_000));
    await act(async () => rendered.root.render(<></>));
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(checks(api)).toBe(0);
    await render(<DesktopUpdateManager />);
    await act(() => vi.advanceTimersByTimeAsync(SILENT_CHECK_DELAY_MS));
    expect(checks(api)).toBe(1);
  });

  it("does nothing outside the desktop shell", async () => {
    await render(<DesktopUpdateManager />);
    await act(() => vi.advanceTimersByTimeAsync(60_000));
    expect(dialog()).toBeNull();
    expect(getDesktopUpdateBadge()).toBe(false);
  });

  it.each([
    ["critical: the dialog opens", { urgency: "critical" }, "2.0.0", true, false],
    ["silent: nothing", { urgency: "silent" }, "2.0.0", false, false],
    ["normal: the badge only", { urgency: "normal" }, "2.0.0", false, true],
    ["no urgency: the badge only", {}, "2.0.0", false, true],
    ["below minVersion, even silent: the dialog", { minVersion: "0.7.0", urgency: "silent" }, "0.6.0", true, false],
    ["no shell version: the urgency decides", { minVersion: "9.0.0", urgency: "silent" }, "", false, false],
  ])("%s", async (_name, manifest, shell, opens, badge) => {
    document.documentElement.setAttribute("data-desktop-version", shell);
    installFakePageApi({ "plugin:updater|check": () => update(manifest) });
    await render(
      <>
        <DesktopUpdateManager />
        <UpdateBadge />
      </>,
    );
    await act(() => vi.advanceTimersByTimeAsync(SILENT_CHECK_DELAY_MS));
    await flush();
    expect(dialog() !== null).toBe(opens);
    expect(getDesktopUpdateBadge()).toBe(badge);
    expect(
      rendered.container.querySelector(
        '.update-badge[aria-label="有新版本"], .update-badge[aria-label="Update available"]',
      ) !== null,
    ).toBe(badge);
  });

  it("a failure is a debug line on the console and nothing else, with no retry", async () => {
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    const api = installFakePageApi({ "plugin:updater|check": () => Promise.reject("updater: network down") });
    await render(<DesktopUpdateManager />);
    await act(() => vi.advanceTimersByTimeAsync(SILENT_CHECK_DELAY_MS));
    await flush();
    expect(debug).toHaveBeenCalledWith("[desktop-update] 启动静默检查失败（有意吞掉）", "updater: network down");
    expect(toasts()).toEqual([]);
    await act(() => vi.advanceTimersByTimeAsync(3_600_000));
    expect(checks(api)).toBe(1);
  });
});

describe("the manual check", () => {
  it.each([
    ["no update", () => null, [["success", "You're on the latest version"]], null],
    ["a silent update still becomes the offer", () => update({ urgency: "silent" }), [], "2.1.0"],
    [
      "an updater that is not allowed",
      () => Promise.reject("Command plugin:updater|check not allowed by ACL"),
      [["error", "This version doesn't support auto-update. Download the latest version from the website."]],
      null,
    ],
    [
      "an updater that does not exist",
      () => Promise.reject(new Error("UPDATER does NOT EXIST here")),
      [["error", "This version doesn't support auto-update. Download the latest version from the website."]],
      null,
    ],
    [
      "any other failure",
      () => Promise.reject("updater: connection refused"),
      [["error", "Couldn't check for updates. Try again later."]],
      null,
    ],
    [
      "a not-found without the updater",
      () => Promise.reject("manifest not found"),
      [["error", "Couldn't check for updates. Try again later."]],
      null,
    ],
  ])("%s", async (_name, answer, notices, offered) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    installFakePageApi({ "plugin:updater|check": answer });
    setDesktopUpdateBadge(true);
    await checkDesktopUpdate();
    expect(toasts()).toEqual(notices);
    expect(getDesktopUpdateOffer()?.version ?? null).toBe(offered);
    if (notices[0]?.[0] === "error")
      expect(warn).toHaveBeenCalledWith("[desktop-update] 检查更新失败", expect.anything());
    // The badge is cleared by a check that answered (and by an offer).
    expect(getDesktopUpdateBadge()).toBe(notices[0]?.[0] === "error");
  });

  it("runs on menu:check-update while the manager is mounted", async () => {
    const api = installFakePageApi({ "plugin:updater|check": () => update() });
    await render(<DesktopUpdateManager />);
    expect(api.listening("menu:check-update")).toBe(1);
    await act(async () => api.emit("menu:check-update"));
    await flush();
    expect(dialog()).not.toBeNull();
    await act(async () => rendered.root.render(<></>));
    expect(api.listening("menu:check-update")).toBe(0);
  });
});

describe("the update dialog", () => {
  async function offered(
    install: (args: { rid: number; onEvent: { onmessage(m: unknown): void } }) => unknown,
    restart: () => unknown = () => new Promise(() => {}),
  ) {
    const api = installFakePageApi({
      "plugin:updater|download_and_install": (args) => install(args as never),
      "plugin:process|restart": restart,
    });
    offerDesktopUpdate(update());
    await render(<DesktopUpdateManager />);
    return api;
  }

  it("shows the versions, the notes with their line breaks, and Later and Update now", async () => {
    await offered(() => null);
    expect(rendered.container.querySelector("h2")!.textContent).toBe("Update available");
    expect(rendered.container.querySelector(".update-versions")!.textContent).toBe(
      "Current version 2.0.0 · Latest version 2.1.0",
    );
    const notes = rendered.container.querySelector<HTMLElement>(".update-notes")!;
    expect(notes.textContent).toBe("Line one\nLine two");
    expect(buttons()).toEqual([
      ["×", false],
      ["Later", false],
      ["Update now", false],
    ]);
  });

  it("shows a dash without a shell version and no notes block without notes", async () => {
    document.documentElement.removeAttribute("data-desktop-version");
    installFakePageApi({});
    offerDesktopUpdate(update({}, null));
    await render(<DesktopUpdateManager />);
    expect(rendered.container.querySelector(".update-versions")!.textContent).toBe(
      "Current version — · Latest version 2.1.0",
    );
    expect(rendered.container.querySelector(".update-notes")).toBeNull();
  });

  it.each([
    ["Later", () => click("Later")],
    ["the close button", () => click("×")],
    ["Escape", () => act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })))],
    [
      "a click beside the dialog",
      () => act(() => (rendered.container.querySelector(".dialog-backdrop") as HTMLElement).click()),
    ],
  ])("%s withdraws the offer", async (_name, withdraw) => {
    await offered(() => null);
    withdraw();
    expect(getDesktopUpdateOffer()).toBeNull();
    expect(dialog()).toBeNull();
  });

  it("downloads with progress, cannot be dismissed meanwhile, installs and restarts", async () => {
    const installed = deferred();
    let channel: { onmessage(m: unknown): void } | undefined;
    const api = await offered((args) => {
      channel = args.onEvent;
      expect(args.rid).toBe(4);
      return installed.promise;
    });
    click("Update now");
    await flush();
    expect(buttons()).toEqual([
      ["Later", true],
      ["Downloading…", true],
    ]);
    act(() => channel!.onmessage({ event: "Started", data: { contentLength: 1000 } }));
    expect(buttons()[1]).toEqual(["Downloading 0%", true]);
    act(() => channel!.onmessage({ event: "Progress", data: { chunkLength: 425 } }));
    expect(buttons()[1]).toEqual(["Downloading 43%", true]);
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    act(() => (rendered.container.querySelector(".dialog-backdrop") as HTMLElement).click());
    expect(dialog()).not.toBeNull();
    act(() => channel!.onmessage({ event: "Finished" }));
    expect(buttons()[1]).toEqual(["Downloading 100%", true]);
    installed.resolve(null);
    await flush();
    expect(buttons()[1]).toEqual(["Installed. Restarting…", true]);
    expect(api.calls.map((c) => c.command)).toEqual(["plugin:updater|download_and_install", "plugin:process|restart"]);
  });

  it("shows Downloading… to the end when Started carries no length", async () => {
    let channel: { onmessage(m: unknown): void } | undefined;
    await offered((args) => {
      channel = args.onEvent;
      return new Promise(() => {});
    });
    click("Update now");
    await flush();
    for (const event of [
      { event: "Started", data: {} },
      { event: "Progress", data: { chunkLength: 10 } },
      { event: "Finished" },
    ]) {
      act(() => channel!.onmessage(event));
      expect(buttons()[1]).toEqual(["Downloading…", true]);
    }
  });

  it("a failed download tells the user, goes back to idle with the progress reset, and keeps the offer", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    let attempt = 0;
    let channel: { onmessage(m: unknown): void } | undefined;
    await offered((args) => {
      channel = args.onEvent;
      attempt++;
      if (attempt === 1) {
        channel.onmessage({ event: "Started", data: { contentLength: 10 } });
        channel.onmessage({ event: "Progress", data: { chunkLength: 5 } });
        return Promise.reject("updater: the signature is not valid");
      }
      return new Promise(() => {});
    });
    click("Update now");
    await flush();
    expect(warn).toHaveBeenCalledWith("[desktop-update] 下载安装失败", "updater: the signature is not valid");
    expect(toasts()).toEqual([["error", "Couldn't download the update. Try again later."]]);
    expect(getDesktopUpdateOffer()).not.toBeNull();
    expect(buttons()).toEqual([
      ["×", false],
      ["Later", false],
      ["Update now", false],
    ]);
    click("Update now");
    await flush();
    expect(buttons()[1]).toEqual(["Downloading…", true]);
  });

  it("a failed restart tells the user and stays in the restarting phase", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await offered(
      () => null,
      () => Promise.reject("restart failed"),
    );
    click("Update now");
    await flush();
    expect(warn).toHaveBeenCalledWith("[desktop-update] 更新已安装但自动重启失败", "restart failed");
    expect(toasts()).toEqual([
      ["error", "Update installed, but the automatic restart failed. Quit and reopen the app manually."],
    ]);
    expect(buttons()).toEqual([
      ["Later", true],
      ["Installed. Restarting…", true],
    ]);
  });

  it("a manual check while the download runs leaves the dialog downloading: one install, one restart", async () => {
    const installed = deferred();
    const api = await offered(() => installed.promise);
    api.handle("plugin:updater|check", () => update({}, "a later build"));
    await render(
      <>
        <DesktopUpdateManager />
        <UpdateCheckButton />
      </>,
    );
    click("Update now");
    await flush();
    await act(async () => api.emit("menu:check-update"));
    await act(() => checkDesktopUpdate());
    await flush();
    expect(checks(api)).toBe(0);
    expect(buttons()).toEqual([
      ["Later", true],
      ["Downloading…", true],
      ["Downloading an update…", true],
    ]);
    // An offer made by any other way is refused the same.
    expect(offerDesktopUpdate(update({}, "yet another"))).toBe(false);
    expect(rendered.container.querySelector(".update-notes")!.textContent).toBe("Line one\nLine two");
    installed.resolve(null);
    await flush();
    expect(buttons()[1]).toEqual(["Installed. Restarting…", true]);
    expect(api.calls.map((c) => c.command)).toEqual(["plugin:updater|download_and_install", "plugin:process|restart"]);
  });

  it("the About tab's button is back to checking once a failed download has put the dialog back to idle", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const installed = deferred();
    await offered(() => installed.promise);
    await render(
      <>
        <DesktopUpdateManager />
        <UpdateCheckButton />
      </>,
    );
    click("Update now");
    await flush();
    expect(buttons()[2]).toEqual(["Downloading an update…", true]);
    installed.reject("updater: connection reset");
    await flush();
    expect(buttons()[3]).toEqual(["Check for client updates", false]);
    expect(currentToasts().map((t) => [t.text, t.detail])).toEqual([
      ["Couldn't download the update. Try again later.", "updater: connection reset"],
    ]);
  });

  it("an offer withdrawn while its download runs restarts nothing; the dialog is idle for the next check", async () => {
    const installed = deferred();
    const api = await offered(() => installed.promise);
    click("Update now");
    await flush();
    act(() => withdrawDesktopUpdateOffer());
    expect(dialog()).toBeNull();
    installed.resolve(null);
    await flush();
    expect(api.calls.map((c) => c.command)).toEqual(["plugin:updater|download_and_install"]);
    expect(getDesktopUpdatePhase()).toBe("idle");
    expect(offerDesktopUpdate(update())).toBe(true);
  });

  it("an offer made pending clears the badge", () => {
    setDesktopUpdateBadge(true);
    offerDesktopUpdate(update());
    expect(getDesktopUpdateBadge()).toBe(false);
  });
});

describe("the About tab's check button", () => {
  it("in the desktop shell reads Check for client updates, Checking… while it checks, then offers", async () => {
    const answer = deferred();
    installFakePageApi({ "plugin:updater|check": () => answer.promise });
    await render(<UpdateCheckButton />);
    expect(buttons()).toEqual([["Check for client updates", false]]);
    click("Check for client updates");
    expect(buttons()).toEqual([["Checking…", true]]);
    await act(async () => answer.resolve(null));
    await flush();
    expect(buttons()).toEqual([["Check for client updates", false]]);
    expect(toasts()).toEqual([["success", "You're on the latest version"]]);
  });

  it("outside it reads Check for updates and says the version is current without checking", async () => {
    setDesktopUpdateBadge(true);
    await render(<UpdateCheckButton />);
    expect(rendered.container.querySelector(".update-badge")).not.toBeNull();
    click("Check for updates");
    expect(toasts()).toEqual([["success", "You're on the latest version"]]);
    expect(getDesktopUpdateBadge()).toBe(false);
    expect(rendered.container.querySelector(".update-badge")).toBeNull();
  });
});
