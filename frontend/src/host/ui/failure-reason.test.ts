// The reason a failure toast gives, by the failure's code, status or message, and the toast's second
// line.
import { afterEach, describe, expect, it, vi } from "vitest";
import { ProcedureError } from "../api/procedures";
import { setLocale } from "../i18n/i18n";
import { failureReason } from "./failure-reason";
import { currentToasts, dismiss, toast } from "./toaster";

afterEach(() => {
  setLocale("zh-CN", false);
  for (const t of currentToasts()) dismiss(t.id);
});

describe("the reason of a failure", () => {
  it.each([
    ["the bridge's network failure", new Error("DESKTOP_NETWORK_FAILED"), true, "无法连接到服务器"],
    ["the same while the page is offline", new Error("DESKTOP_NETWORK_FAILED"), false, "当前处于离线状态"],
    ["the native offline switch", new Error("DESKTOP_APP_OFFLINE"), true, "当前处于离线状态"],
    ["a fetch that got no answer", new TypeError("Failed to fetch"), true, "无法连接到服务器"],
    ["a refused session", new Error("DESKTOP_REMOTE_AUTH_REJECTED"), true, "登录已失效，请重新登录"],
    [
      "a procedure answered 401",
      new ProcedureError("session expired", "UNAUTHORIZED", 401),
      true,
      "登录已失效，请重新登录",
    ],
    ["a procedure answered 403", new ProcedureError("nope", "FORBIDDEN", 403), true, "没有权限"],
    ["a local write that failed", new Error("LOCAL_PERSIST_FAILED"), true, "本机保存失败"],
    ["a busy transfer", new Error("DESKTOP_UPLOAD_BUSY"), true, "另一项传输正在进行"],
    ["a file too large", new Error("DESKTOP_LOCAL_FILE_TOO_LARGE"), true, "文件太大"],
    ["a server error", new ProcedureError("HTTP 502", null, 502), true, "服务器暂时出错（HTTP 502）"],
    [
      "the service's own message",
      new ProcedureError("expected {name, kind, parentId}", "BAD_REQUEST", 400),
      true,
      "expected {name, kind, parentId}",
    ],
    ["a bare code nobody knows", "DESKTOP_SOMETHING_NEW", true, "出现了意外错误（DESKTOP_SOMETHING_NEW）"],
    ["an empty message with a status", new ProcedureError("", null, 409), true, "服务器拒绝了请求（HTTP 409）"],
    ["nothing to go on", {}, true, "出现了意外错误"],
  ])("%s", (_name, error, online, reason) => {
    vi.spyOn(navigator, "onLine", "get").mockReturnValue(online);
    expect(failureReason(error)).toBe(reason);
  });

  it("is said in English where the dictionary is, and a long message is cut", () => {
    setLocale("en", false);
    expect(failureReason(new Error("DESKTOP_NETWORK_FAILED"))).toBe("Couldn't reach the server");
    expect(failureReason(new Error("x".repeat(300)))).toBe(`${"x".repeat(200)}…`);
  });

  it("is the second line of a failure toast", () => {
    toast.error("操作失败", failureReason(new Error("LOCAL_PERSIST_FAILED")));
    expect(currentToasts().map((t) => [t.kind, t.text, t.detail])).toEqual([["error", "操作失败", "本机保存失败"]]);
  });
});
