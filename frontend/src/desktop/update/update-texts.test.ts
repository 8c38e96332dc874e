// The update flow's and the desktop-preferences section's texts, word for word, in both languages.
import { describe, expect, it } from "vitest";
import { enMessages } from "../../host/i18n/messages-en";
import { zhMessages } from "../../host/i18n/messages-zh";

describe("update and settings texts", () => {
  const update: [keyof typeof zhMessages.desktopUpdate, string, string][] = [
    ["checkForUpdates", "Check for updates", "检查更新"],
    ["checkForClientUpdates", "Check for client updates", "检查客户端更新"],
    ["checking", "Checking…", "检查中…"],
    ["upToDate", "You're on the latest version", "当前已是最新版本"],
    [
      "unsupported",
      "This version doesn't support auto-update. Download the latest version from the website.",
      "当前版本不支持自动更新，请从官网下载最新版",
    ],
    ["checkFailed", "Couldn't check for updates. Try again later.", "检查更新失败，请稍后重试"],
    ["available", "Update available", "发现新版本"],
    ["currentVersion", "Current version", "当前版本"],
    ["latestVersion", "Latest version", "最新版本"],
    ["updateNow", "Update now", "立即更新"],
    ["downloading", "Downloading…", "下载中…"],
    ["downloadingPercent", "Downloading {percent}%", "下载中 {percent}%"],
    ["installedRestarting", "Installed. Restarting…", "安装完成，正在重启…"],
    ["downloadFailed", "Couldn't download the update. Try again later.", "更新下载失败，请稍后重试"],
    [
      "restartFailed",
      "Update installed, but the automatic restart failed. Quit and reopen the app manually.",
      "更新已安装，自动重启失败，请手动退出并重新打开应用",
    ],
    ["later", "Later", "稍后再说"],
  ];
  it.each(update)("%s", (key, en, zh) => {
    expect(enMessages.desktopUpdate[key]).toBe(en);
    expect(zhMessages.desktopUpdate[key]).toBe(zh);
  });

  const preferences: [keyof typeof zhMessages.desktopPreferences, string, string][] = [
    ["showInMenuBar", "Show Korvane in the menu bar", "在菜单栏显示 Korvane"],
    ["startAtLogin", "Start when Mac starts", "开机自动启动"],
    ["startupReadFailed", "Couldn't read startup status. Try again.", "无法读取开机启动状态，请重试。"],
    [
      "startupStillFailed",
      "Still couldn't read startup status. Try again later.",
      "仍无法读取开机启动状态，请稍后重试。",
    ],
    ["startupUpdated", "Startup status updated", "开机启动状态已更新"],
    ["checking", "Checking…", "正在读取…"],
    ["retry", "Retry", "重试"],
    ["updateClient", "Update the client to use these settings.", "当前客户端不支持这些设置，请更新客户端。"],
    // Shown on this platform when the preferences cannot be read: said of the desktop's settings
    // rather than "Mac settings".
    ["readFailed", "Couldn't read desktop settings. Try again.", "读取桌面设置失败，请重试。"],
    ["saveFailed", "Couldn't save. The actual setting was kept. Try again.", "保存失败，已保留实际设置，请重试。"],
  ];
  it.each(preferences)("%s", (key, en, zh) => {
    expect(enMessages.desktopPreferences[key]).toBe(en);
    expect(zhMessages.desktopPreferences[key]).toBe(zh);
  });
});
