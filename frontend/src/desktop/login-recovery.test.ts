// One pass of the login recovery against a scripted port.
import { describe, expect, it, vi } from "vitest";
import {
  recoverDesktopLogin,
  saveRecoveredOwner,
  type LoginRecoveryPort,
  type PendingLogin,
} from "./login-recovery-core";

function port(script: {
  pending: (PendingLogin | null)[];
  owner?: string | null;
  reuse?: boolean;
  reset?: () => Promise<string>;
  cancelFails?: boolean;
}) {
  const log: string[] = [];
  const pendings = [...script.pending];
  const p: LoginRecoveryPort = {
    pending: async () => {
      log.push("pending");
      return pendings.shift() ?? null;
    },
    readOwner: () => script.owner ?? null,
    canReuseRuntime: () => script.reuse ?? true,
    lock: async (id) => void log.push(`lock ${id}`),
    cancel: async (id) => {
      log.push(`cancel ${id}`);
      if (script.cancelFails) throw new Error("DESKTOP_LOGIN_STALE");
    },
    reset: async (owner) => {
      log.push(`reset ${owner}`);
      return script.reset ? script.reset() : "skipped";
    },
    saveOwner: (owner, outcome) => void log.push(`save ${owner} ${outcome}`),
    commit: async (id, outcome) => void log.push(`commit ${id} ${outcome}`),
  };
  return { p, log };
}

const same = { attemptId: 5, ownerId: "user-1", reload: false };
const reload = { attemptId: 5, ownerId: "user-2", reload: true };

describe("recoverDesktopLogin", () => {
  it("null pending ends the pass without another command", async () => {
    const { p, log } = port({ pending: [null] });
    await recoverDesktopLogin(p);
    expect(log).toEqual(["pending"]);
  });

  it("same account, live runtime, no reload: no lock, outcome skipped", async () => {
    const { p, log } = port({ pending: [same, same], owner: "user-1" });
    await recoverDesktopLogin(p);
    expect(log).toEqual(["pending", "reset user-1", "pending", "save user-1 skipped", "commit 5 skipped"]);
  });

  it.each([
    ["another stored owner", { owner: "user-9" }],
    ["a dead runtime", { owner: "user-1", reuse: false }],
  ])("%s without reload: only the lock", async (_name, change) => {
    const { p, log } = port({ pending: [same], ...change });
    await recoverDesktopLogin(p);
    expect(log).toEqual(["pending", "lock 5"]);
  });

  it("a reload hand-over resets, re-reads and commits committed", async () => {
    const { p, log } = port({ pending: [reload, reload], owner: "user-1", reset: async () => "committed" });
    await recoverDesktopLogin(p);
    expect(log).toEqual(["pending", "reset user-2", "pending", "save user-2 committed", "commit 5 committed"]);
  });

  it.each([
    ["timeout", "DESKTOP_LOCAL_RESET_UNCONFIRMED"],
    ["failed", "DESKTOP_LOCAL_RESET_UNCONFIRMED"],
  ])("a reset answering %s fails with %s and cancels a reload attempt", async (outcome, code) => {
    const { p, log } = port({ pending: [reload], reset: async () => outcome });
    await expect(recoverDesktopLogin(p)).rejects.toThrow(code);
    expect(log).toEqual(["pending", "reset user-2", "cancel 5"]);
  });

  it("a failing cancel is only logged", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const { p } = port({ pending: [reload], reset: async () => "timeout", cancelFails: true });
    await expect(recoverDesktopLogin(p)).rejects.toThrow("DESKTOP_LOCAL_RESET_UNCONFIRMED");
    expect(error).toHaveBeenCalledWith("[desktop-login] Remote cancellation failed; local identity remains locked");
  });

  it.each([
    ["gone", null],
    ["another attempt", { ...reload, attemptId: 6 }],
    ["another owner", { ...reload, ownerId: "user-3" }],
  ])("a second pending %s fails with DESKTOP_LOGIN_STALE before any commit", async (_name, second) => {
    const { p, log } = port({ pending: [reload, second], reset: async () => "committed" });
    await expect(recoverDesktopLogin(p)).rejects.toThrow("DESKTOP_LOGIN_STALE");
    expect(log.some((line) => line.startsWith("commit") || line.startsWith("save"))).toBe(false);
  });
});

describe("saveRecoveredOwner", () => {
  it("writes the owner and markers, and the fresh-environment hint only for committed", () => {
    saveRecoveredOwner("user-2", "skipped", () => 1000);
    expect(localStorage.getItem("korvane-local-kvthings:owner")).toBe("user-2");
    expect(localStorage.getItem("korvane-entered-app")).toBe("1");
    expect(localStorage.getItem("korvane-authenticated")).toBe("1");
    expect(sessionStorage.getItem("korvane-entry:fresh-environment")).toBeNull();
    saveRecoveredOwner("user-2", "committed", () => 1000);
    const hint = JSON.parse(sessionStorage.getItem("korvane-entry:fresh-environment")!);
    expect(hint).toEqual({ owner: expect.stringMatching(/^[0-9a-f]{8}$/), at: 1000 });
  });
});
