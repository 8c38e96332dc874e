// Version comparison, the update decision, progress folding and the settings client.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakePageApi } from "../../../test/fake-page-api";
import { deferred } from "../../../test/transfer-harness";
import {
  compareDesktopVersions,
  decideDesktopUpdate,
  desktopShellVersion,
  type DesktopUpdateProgress,
  foldDesktopUpdateProgress,
  INITIAL_PROGRESS,
} from "./desktop-update";
import {
  getCachedDesktopPreferences,
  isUnsupportedDesktopCommand,
  loadDesktopPreferences,
  resetDesktopSettingsForTesting,
  setDesktopAutostart,
  setDesktopTrayVisible,
} from "./desktop-settings";

describe("compareDesktopVersions", () => {
  it.each([
    ["0.6.0", "0.7.0", -1],
    ["0.10.0", "0.9.9", 1],
    ["1.2.3", "1.2.3", 0],
    ["v1.2.3", "1.2.3-beta.1", 0],
    [" 2.0.0 ", "v2.0.0+build", 0],
    ["1.2.10", "1.2.9", 1],
    ["1.2", "1.2.0", null],
    ["x1.2.3", "1.2.3", null],
    ["1.2.3", "", null],
    ["V1.2.3", "1.2.3", null],
  ])("%s against %s gives %s", (a, b, result) => {
    expect(compareDesktopVersions(a, b)).toBe(result);
  });
});

describe("decideDesktopUpdate", () => {
  it.each([
    ["no update", false, { urgency: "critical" }, "1.0.0", "none"],
    ["critical", true, { urgency: "critical" }, "1.0.0", "prompt"],
    ["silent", true, { urgency: "silent" }, "1.0.0", "none"],
    ["normal", true, { urgency: "normal" }, "1.0.0", "badge"],
    ["any other urgency", true, { urgency: "soon" }, "1.0.0", "badge"],
    ["no urgency", true, {}, "1.0.0", "badge"],
    ["no manifest", true, null, "1.0.0", "badge"],
    ["a shell below minVersion, even silent", true, { minVersion: "0.7.0", urgency: "silent" }, "0.6.0", "prompt"],
    ["a shell at minVersion", true, { minVersion: "0.6.0", urgency: "silent" }, "0.6.0", "none"],
    ["a minVersion of another form", true, { minVersion: "0.7", urgency: "silent" }, "0.6.0", "none"],
    ["a minVersion that is no text", true, { minVersion: 7, urgency: "normal" }, "0.6.0", "badge"],
    ["no shell version", true, { minVersion: "9.0.0", urgency: "normal" }, null, "badge"],
  ])("%s", (_name, hasUpdate, manifest, shell, decision) => {
    expect(decideDesktopUpdate(hasUpdate, manifest as Record<string, unknown> | null, shell)).toBe(decision);
  });
});

describe("foldDesktopUpdateProgress", () => {
  const fold = (events: unknown[]) => events.reduce<DesktopUpdateProgress>(foldDesktopUpdateProgress, INITIAL_PROGRESS);
  const started = (contentLength?: unknown) => ({
    event: "Started",
    data: contentLength === undefined ? {} : { contentLength },
  });
  const chunk = (chunkLength: number) => ({ event: "Progress", data: { chunkLength } });
  it.each([
    ["the initial record", [], { downloaded: 0, total: null, percent: null }],
    ["Started with a length", [started(200)], { downloaded: 0, total: 200, percent: 0 }],
    ["Started without a length", [started()], { downloaded: 0, total: null, percent: null }],
    ["Started with a length of 0", [started(0)], { downloaded: 0, total: null, percent: null }],
    ["Started with a length as text", [started("200")], { downloaded: 0, total: null, percent: null }],
    ["a half goes up", [started(200), chunk(1)], { downloaded: 1, total: 200, percent: 1 }],
    ["under a half goes down", [started(1000), chunk(4)], { downloaded: 4, total: 1000, percent: 0 }],
    ["more than announced stops at 100", [started(10), chunk(15)], { downloaded: 15, total: 10, percent: 100 }],
    ["progress without a total", [started(), chunk(5), chunk(5)], { downloaded: 10, total: null, percent: null }],
    [
      "Finished with a total",
      [started(300), chunk(100), { event: "Finished" }],
      { downloaded: 300, total: 300, percent: 100 },
    ],
    [
      "Finished without a total",
      [started(), chunk(7), { event: "Finished" }],
      { downloaded: 7, total: null, percent: null },
    ],
    [
      "another event",
      [started(10), chunk(5), { event: "Paused" }, "text", null],
      { downloaded: 5, total: 10, percent: 50 },
    ],
    ["a new Started resets", [started(10), chunk(5), started(20)], { downloaded: 0, total: 20, percent: 0 }],
  ])("%s", (_name, events, progress) => {
    expect(fold(events)).toEqual(progress);
  });
});

describe("desktopShellVersion", () => {
  afterEach(() => document.documentElement.removeAttribute("data-desktop-version"));
  it.each([
    [null, null],
    ["", null],
    ["   ", null],
    [" 1.4.0 ", "1.4.0"],
  ])("the attribute %j gives %j", (value, version) => {
    if (value !== null) document.documentElement.setAttribute("data-desktop-version", value);
    expect(desktopShellVersion()).toBe(version);
  });
});

describe("the settings client", () => {
  const linux = {
    trayVisible: true,
    autostartEnabled: null,
    autostartError: "此设置仅支持 macOS",
    platform: "linux",
    developerMode: false,
  };
  beforeEach(() => resetDesktopSettingsForTesting());

  it("loads and caches the preferences", async () => {
    installFakePageApi({ desktop_get_preferences: () => linux });
    expect(getCachedDesktopPreferences()).toBeNull();
    expect(await loadDesktopPreferences()).toEqual(linux);
    expect(getCachedDesktopPreferences()).toEqual(linux);
  });

  it("a read that overlaps a write gives way to the write's answer", async () => {
    const slow = deferred();
    const api = installFakePageApi({
      desktop_get_preferences: () => slow.promise,
      desktop_set_tray_visible: (args) => ({ ...linux, trayVisible: (args as { visible: boolean }).visible }),
    });
    const reading = loadDesktopPreferences();
    expect(await setDesktopTrayVisible(false)).toMatchObject({ trayVisible: false });
    slow.resolve({ ...linux, trayVisible: true });
    expect(await reading).toMatchObject({ trayVisible: false });
    expect(getCachedDesktopPreferences()).toMatchObject({ trayVisible: false });
    expect(api.calls.map((c) => c.args)).toEqual([{}, { visible: false }]);
  });

  it("a write without an answer (outside the shell) throws and errors propagate", async () => {
    installFakePageApi({
      desktop_set_autostart: () => Promise.reject("此设置仅支持 macOS"),
      desktop_set_tray_visible: () => null,
    });
    await expect(setDesktopTrayVisible(true)).rejects.toThrow("Desktop settings unavailable");
    await expect(setDesktopAutostart(true)).rejects.toBe("此设置仅支持 macOS");
    await expect(loadDesktopPreferences()).rejects.toBe("Command desktop_get_preferences not found");
    expect(getCachedDesktopPreferences()).toBeNull();
  });

  it("outside the shell a load answers null without invoking", async () => {
    expect(await loadDesktopPreferences()).toBeNull();
    await expect(setDesktopAutostart(false)).rejects.toThrow("Desktop settings unavailable");
  });

  it.each([
    ["Command desktop_get_preferences not found", true],
    ["unknown command", true],
    ["UNKNOWN COMMAND desktop_x", true],
    ["not found: command", true],
    ["the command does not exist", true],
    ["command not found", false],
    ["此设置仅支持 macOS", false],
    ["Command plugin:x|y not allowed by ACL", false],
  ])("%j is an unsupported command: %s", (text, unsupported) => {
    expect(isUnsupportedDesktopCommand(text)).toBe(unsupported);
    expect(isUnsupportedDesktopCommand(new Error(text))).toBe(unsupported);
  });
});
