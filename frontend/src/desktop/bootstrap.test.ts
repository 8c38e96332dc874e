import { describe, expect, it } from "vitest";
import { entryLocaleFromSettings } from "../host/i18n/i18n";
import { validateDesktopBootstrap, windowPageForPath } from "./bootstrap";

const good = () => ({
  schemaVersion: 1,
  ownerId: "user-1",
  migrationState: "verified",
  hostQualified: true,
  apiOrigin: "https://api.korvane.test",
  generation: 1,
  localSession: { user: { id: "user-1" }, session: { id: "s1", userId: "user-1" } },
});

describe("validateDesktopBootstrap", () => {
  it("accepts a clean record and passes it on whole", () => {
    const record = { ...good(), extra: "kept" };
    expect(validateDesktopBootstrap(record)).toBe(record);
  });

  it.each([
    ["null", null, "本机离线身份尚未准备"],
    ["a string", "record", "本机离线身份尚未准备"],
    ["generation 0", { generation: 0 }, "本机离线身份或数据迁移尚未核验"],
    ["generation -1", { generation: -1 }, "本机离线身份或数据迁移尚未核验"],
    ["generation 1.5", { generation: 1.5 }, "本机离线身份或数据迁移尚未核验"],
    ['generation "1"', { generation: "1" }, "本机离线身份或数据迁移尚未核验"],
    ["generation 2^53", { generation: 9_007_199_254_740_992 }, "本机离线身份或数据迁移尚未核验"],
    ["schemaVersion 2", { schemaVersion: 2 }, "本机离线身份或数据迁移尚未核验"],
    ["migrationState staged", { migrationState: "staged" }, "本机离线身份或数据迁移尚未核验"],
    ["hostQualified 1", { hostQualified: 1 }, "本机离线身份或数据迁移尚未核验"],
    [
      "empty ownerId",
      { ownerId: "", localSession: { user: { id: "" }, session: {} } },
      "本机离线身份或数据迁移尚未核验",
    ],
    [
      "session user differs",
      { localSession: { user: { id: "user-2" }, session: {} } },
      "本机离线身份或数据迁移尚未核验",
    ],
    ["no session", { localSession: { user: { id: "user-1" }, session: null } }, "本机离线身份或数据迁移尚未核验"],
    [
      "token present as null",
      { localSession: { user: { id: "user-1" }, session: { token: null } } },
      "本机离线身份或数据迁移尚未核验",
    ],
    ["upper-case scheme", { apiOrigin: "HTTPS://api.korvane.test" }, "本机离线身份或数据迁移尚未核验"],
    ["ftp origin", { apiOrigin: "ftp://api.korvane.test" }, "本机离线身份或数据迁移尚未核验"],
    ["trailing slash", { apiOrigin: "https://api.korvane.test/" }, "离线服务地址无效"],
    ["default port written", { apiOrigin: "https://api.korvane.test:443" }, "离线服务地址无效"],
    ["a path", { apiOrigin: "https://api.korvane.test/api" }, "离线服务地址无效"],
    ["credentials", { apiOrigin: "https://a:b@api.korvane.test" }, "离线服务地址无效"],
  ])("refuses %s", (_name, change, message) => {
    const value = change === null || typeof change !== "object" ? change : { ...good(), ...change };
    expect(() => validateDesktopBootstrap(value)).toThrow(message);
  });

  it("accepts generation 2^53 - 1, a non-default port and plain http", () => {
    expect(() => validateDesktopBootstrap({ ...good(), generation: 9_007_199_254_740_991 })).not.toThrow();
    expect(() => validateDesktopBootstrap({ ...good(), apiOrigin: "http://127.0.0.1:8443" })).not.toThrow();
  });

  it("ends with the platform's own errors for an unparsable origin and a primitive session", () => {
    expect(() => validateDesktopBootstrap({ ...good(), apiOrigin: "https://" })).toThrow(TypeError);
    expect(() =>
      validateDesktopBootstrap({ ...good(), localSession: { user: { id: "user-1" }, session: "s" } }),
    ).toThrow(TypeError);
  });
});

describe("the window's page by path", () => {
  it.each([
    ["/desktop/quick-add", "quick-add"],
    ["/desktop/tray", "tray"],
    ["/desktop/tray/", "main"],
    ["/today", "main"],
    ["/", "main"],
  ] as const)("%s shows %s", (path, page) => {
    expect(windowPageForPath(path)).toBe(page);
  });

  it("takes the path without the query: /desktop/tray?x is the tray", () => {
    expect(windowPageForPath(new URL("korvane://localhost/desktop/tray?x").pathname)).toBe("tray");
  });
});

describe("the entry's locale rule", () => {
  it.each([
    [null, "zh-CN"],
    ['{"locale":"en"}', "en"],
    ['{"locale":"EN-us"}', "en"],
    ['{"locale":"en-GB"}', "en"],
    ['{"locale":"zh-CN"}', "zh-CN"],
    ['{"locale":"fr"}', "zh-CN"],
    ['{"locale":""}', "zh-CN"],
    ['{"locale":5}', "zh-CN"],
    ["not json", "zh-CN"],
    ["{}", "zh-CN"],
  ])("%s selects %s", (stored, locale) => {
    expect(entryLocaleFromSettings(stored)).toBe(locale);
  });
});
