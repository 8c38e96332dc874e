// The texts the desktop layer shows, word for word, in both languages.
import { describe, expect, it } from "vitest";
import { enMessages } from "./messages-en";
import { zhMessages } from "./messages-zh";

describe("desktop texts", () => {
  const offline: [keyof typeof zhMessages.auth.desktopOffline, string, string][] = [
    ["landingTitle", "请登录以继续使用 Korvane", "Sign in to continue using Korvane"],
    ["landingDescription", "本机内容已保留。重新验证身份后即可继续。", "Your content is saved on this device. Sign in again to continue."],
    ["saving", "正在保存本机内容…", "Saving content on this device…"],
    ["saveFailed", "本机内容尚未保存完成，请重试后再关闭应用。", "Your changes have not finished saving. Retry before closing the app."],
    ["saveStateFailed", "无法确认本机保存状态，请重试保存。", "Could not confirm your changes were saved. Retry saving."],
    ["retrySave", "重试保存", "Retry saving"],
    ["recoveryFailed", "尚未完成本机登录恢复。已保留本机内容，请重试。", "Sign-in recovery is not complete. Your local content has been kept. Try again."],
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
