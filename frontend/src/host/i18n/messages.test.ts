// The texts the desktop layer shows, word for word, in both languages.
import { describe, expect, it } from "vitest";
import { enMessages } from "./messages-en";
import { zhMessages } from "./messages-zh";

describe("desktop texts", () => {
  const offline: [keyof typeof zhMessages.auth.desktopOffline, string, string][] = [
    ["landingTitle", "请登录以继续使用 Korvane", "Sign in to continue using Korvane"],
    [
      "landingDescription",
      "本机内容已保留。重新验证身份后即可继续。",
      "Your content is saved on this device. Sign in again to continue.",
    ],
    ["saving", "正在保存本机内容…", "Saving content on this device…"],
    [
      "saveFailed",
      "本机内容尚未保存完成，请重试后再关闭应用。",
      "Your changes have not finished saving. Retry before closing the app.",
    ],
    [
      "saveStateFailed",
      "无法确认本机保存状态，请重试保存。",
      "Could not confirm your changes were saved. Retry saving.",
    ],
    ["retrySave", "重试保存", "Retry saving"],
    [
      "recoveryFailed",
      "尚未完成本机登录恢复。已保留本机内容，请重试。",
      "Sign-in recovery is not complete. Your local content has been kept. Try again.",
    ],
    ["retryRecovery", "重试恢复", "Retry recovery"],
    ["sessionRevokedAction", "重新登录", "Sign in again"],
    ["desktopLoginOpenFailed", "登录窗口未能打开，请重试。", "Could not open the sign-in window. Try again."],
    ["sessionRevokedTitle", "登录已失效", "Session expired"],
    [
      "desktopSessionExpiredDescription",
      "登录已失效，仍可使用本机内容。重新登录后继续同步。",
      // Said of this device rather than "this Mac" on this platform.
      "Your session expired. You can still use content on this device. Sign in again to resume syncing.",
    ],
    ["continueOffline", "继续离线使用", "Continue offline"],
  ];
  it.each(offline)("%s", (key, zh, en) => {
    expect(zhMessages.auth.desktopOffline[key]).toBe(zh);
    expect(enMessages.auth.desktopOffline[key]).toBe(en);
  });

  it("the entry's status line and the routes' texts", () => {
    expect(zhMessages.desktopOffline.checkingLocal).toBe("正在核对本机离线入口…");
    expect(enMessages.desktopOffline.checkingLocal).toBe("Checking offline access on this device…");
    expect(zhMessages.routes).toMatchObject({
      settingsTitle: "设置",
      redeemTitle: "兑换码",
      inDevelopment: "正在开发中",
      notConnected: "此页面尚未接入桌面本地入口：",
    });
    expect(zhMessages.auth.accountSwitchSaveFailed).toBe("没能保存这台设备上的改动，已取消切换账号，请稍后再试。");
  });

  it("both dictionaries have the same keys", () => {
    const keys = (value: object, prefix = ""): string[] =>
      Object.entries(value).flatMap(([key, inner]) =>
        typeof inner === "object" ? keys(inner as object, `${prefix}${key}.`) : [`${prefix}${key}`],
      );
    expect(keys(enMessages)).toEqual(keys(zhMessages));
  });
});

describe("window pages, shortcuts and notifications", () => {
  const notifications: [keyof typeof zhMessages.notifications, string, string][] = [
    ["title", "Reminders & notifications", "提醒与通知"],
    ["permissionTitle", "Notification permission", "通知权限"],
    ["defaultsTitle", "Default reminders", "默认提醒"],
    ["loading", "Checking notification permission…", "正在读取本机通知权限…"],
    ["default", "Notifications haven't been enabled.", "尚未开启通知。"],
    ["granted", "Notifications are enabled.", "通知已开启。"],
    ["denied", "Notifications are blocked. Enable them in system settings.", "通知已被系统关闭，请在系统设置中开启。"],
    [
      "browserDenied",
      "Notifications are blocked. Enable them in this site's browser settings.",
      "通知已被浏览器阻止，请在当前站点的浏览器设置中开启。",
    ],
    ["unsupported", "Update the client to use notifications.", "当前客户端不支持通知，请更新客户端。"],
    ["browserUnsupported", "This browser doesn't support notifications.", "当前浏览器不支持通知。"],
    ["permissionFailed", "Couldn't check notification permission. Try again.", "读取通知权限失败，请重试。"],
    ["requestFailed", "Couldn't enable notifications. Try again.", "开启通知失败，请重试。"],
    ["sendFailed", "Couldn't send a test notification. Try again.", "测试通知发送失败，请重试。"],
    ["enable", "Enable notifications", "开启通知"],
    ["openSettings", "Open system settings", "打开系统设置"],
    ["test", "Send test notification", "发送测试通知"],
    ["retry", "Retry", "重试"],
    ["testSent", "Test notification sent. Check your system notifications.", "测试通知已发送，请检查系统通知。"],
    ["testTitle", "Korvane test notification", "Korvane 测试通知"],
    [
      "testBody",
      "Notifications can be sent. You can receive task reminders here.",
      "通知发送正常，你可以在这里接收事项提醒。",
    ],
  ];
  it.each(notifications)("notifications.%s", (key, en, zh) => {
    expect(enMessages.notifications[key]).toBe(en);
    expect(zhMessages.notifications[key]).toBe(zh);
  });

  const schedule: [keyof typeof zhMessages.scheduleNotifications, string, string][] = [
    [
      "blocked",
      "System notifications are blocked. Turn them on in your browser settings.",
      "系统通知已被阻止，请在浏览器设置中开启。",
    ],
    [
      "enableHint",
      "Enable system notifications to receive reminders when they are due.",
      "开启系统通知后，可在到点时弹出系统提醒。",
    ],
    ["unsupported", "System notifications are not supported in this environment.", "当前环境不支持系统通知提醒。"],
    ["requesting", "Requesting…", "请求中…"],
    ["enable", "Enable notifications", "启用通知"],
  ];
  it.each(schedule)("scheduleNotifications.%s", (key, en, zh) => {
    expect(enMessages.scheduleNotifications[key]).toBe(en);
    expect(zhMessages.scheduleNotifications[key]).toBe(zh);
  });

  it("the quick-add input and the global-shortcut rows (the tray's row in this platform's words)", () => {
    expect(zhMessages.windowPages.quickAddPlaceholder).toBe("添加任务，回车保存，Shift + 回车展开详情");
    expect(zhMessages.windowPages.trayAllTasks).toBe("任务");
    expect(zhMessages.globalShortcuts).toMatchObject({
      tag: "全局",
      quickAddTitle: "添加",
      quickAddDescription: "在任意应用里随时唤起快速添加窗口；再次按下可隐藏。",
      trayTitle: "打开托盘小窗",
      trayDescription: "在任意应用里随时打开托盘小窗；再次按下可隐藏。",
      recording: "请按下快捷键…",
      notLoaded: "—",
      unset: "未设置",
      loadFailed: "快捷键读取失败，请重新打开设置",
      saveFailed: "快捷键保存失败，请重试",
      clear: "清除",
    });
  });
});

describe("what the user sees when something goes wrong", () => {
  it.each([
    ["recovery.title", "出错了", "Something went wrong"],
    ["recovery.reload", "重新加载", "Reload"],
    ["offlineBanner.title", "离线", "Offline"],
    ["aiTools.title", "AI 工具", "AI tools"],
    ["settings.aiTools", "AI 工具", "AI tools"],
    ["desktopUpdate.downloadUnderWay", "正在下载更新…", "Downloading an update…"],
  ])("%s", (key, zh, en) => {
    const at = (messages: object) =>
      key.split(".").reduce<unknown>((value, part) => (value as Record<string, unknown>)[part], messages);
    expect(at(zhMessages)).toBe(zh);
    expect(at(enMessages)).toBe(en);
  });
});
