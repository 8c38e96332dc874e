// The window's start and the identity boundary, with a fake page API on korvane://localhost.
import "fake-indexeddb/auto";
import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bootstrapRecord as record } from "../../test/bootstrap-record";
import { installFakePageApi, settle } from "../../test/fake-page-api";
import { setLocale } from "../host/i18n/i18n";
import { type LocalThing, LocalThingsStore, setLocalThingsStoreForTesting } from "../host/store/local-things";
import { uninstallDesktopRuntimeForTesting } from "./runtime/runtime";
import { getDesktopRuntimeTransport } from "./runtime/runtime-state";
import { runDesktopEntry } from "../app/startup";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = false;

// The desktop bridge loads the container hook once the page is idle, which on a slow machine is
// after a test has ended: the hook is a stub here, and every started page is unmounted after its test.
vi.mock("../app/container-vibrancy", () => ({ applyContainerVibrancy: () => false }));
const roots: Root[] = [];

beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  setLocale("zh-CN", false);
});
afterEach(() => {
  for (const root of roots.splice(0)) act(() => root.unmount());
  uninstallDesktopRuntimeForTesting();
});

async function start(path: string, handlers: Record<string, (args: unknown) => unknown>) {
  window.history.replaceState(null, "", `korvane://localhost${path}`);
  const api = installFakePageApi({
    desktop_identity_status: () => ({ locked: false, epoch: 0 }),
    desktop_login_pending: () => null,
    desktop_get_app_offline: () => ({ enabled: false, available: false }),
    desktop_http_request: () => ({ status: 503, headers: [], body: [] }),
    ...handlers,
  });
  const error = vi.spyOn(console, "error").mockImplementation(() => {});
  const started = await runDesktopEntry();
  roots.push(started.root);
  await act(async () => settle());
  return { api, error, ...started, text: () => document.body.textContent ?? "" };
}

describe("the entry", () => {
  it("shows the status line while the record is asked for", async () => {
    window.history.replaceState(null, "", "korvane://localhost/today");
    installFakePageApi({ desktop_offline_bootstrap_v1: () => new Promise(() => {}) });
    void runDesktopEntry();
    await act(async () => settle());
    expect(document.querySelector('[role="status"]')?.textContent).toBe("正在核对本机离线入口…");
  });

  it.each([
    ["a rejected command", { desktop_offline_bootstrap_v1: () => Promise.reject("DESKTOP_CALLER_DENIED") }, "user-1"],
    ["an invalid record", { desktop_offline_bootstrap_v1: () => ({ ...record, generation: 0 }) }, "user-1"],
    ["a missing stored owner", { desktop_offline_bootstrap_v1: () => record }, null],
    ["an owner with spaces", { desktop_offline_bootstrap_v1: () => record }, " user-1 "],
  ])("%s shows the landing page and sends no bridge request", async (_name, handlers, owner) => {
    if (owner !== null) localStorage.setItem("korvane-local-kvthings:owner", owner);
    const { api, error, outcome, text } = await start("/today", handlers);
    expect(outcome).toBe("blocked");
    expect(error).toHaveBeenCalledWith("[desktop-offline] bootstrap blocked", expect.anything());
    expect(text()).toContain("请登录以继续使用 Korvane");
    expect(api.calls.map((c) => c.command)).not.toContain("desktop_http_request");
    expect(getDesktopRuntimeTransport()).toBeNull();
  });

  it("a failed start in the tray window shows the landing page there, without the recovery watcher", async () => {
    const { api, text } = await start("/desktop/tray", { desktop_offline_bootstrap_v1: () => Promise.reject("x") });
    expect(text()).toContain("本机内容已保留。重新验证身份后即可继续。");
    expect(api.calls.map((c) => c.command)).not.toContain("desktop_login_pending");
  });

  it("a good record installs the runtime and mounts the main application at /today", async () => {
    localStorage.setItem("korvane-local-kvthings:owner", "user-1");
    const { api, outcome, text } = await start("/today", { desktop_offline_bootstrap_v1: () => record });
    expect(outcome).toBe("running");
    expect(getDesktopRuntimeTransport()?.state.getSnapshot()).toMatchObject({ ownerId: "user-1", generation: 4 });
    expect(text()).toContain("今天");
    expect(text()).toContain("Ada");
    expect(api.calls.map((c) => c.command)).toContain("desktop_login_pending");
    expect(api.listening("desktop:identity-revoked")).toBeGreaterThan(0);
  });

  it("a render error in the window shows the recovery view with its reload button, not an empty window", async () => {
    localStorage.setItem("korvane-local-kvthings:owner", "user-1");
    // A row the today view cannot read (a do time that is not text), held before the window renders.
    const store = new LocalThingsStore({ factory: undefined });
    store.mergePeerRecord({ id: "broken", title: "broken", doAt: 5, updatedAt: "" } as unknown as LocalThing);
    setLocalThingsStoreForTesting(store);
    try {
      const { outcome, text } = await start("/today", { desktop_offline_bootstrap_v1: () => record });
      expect(outcome).toBe("running");
      expect(document.querySelector("#root .recovery-window h2")?.textContent).toBe("出错了");
      expect(text()).toContain("重新加载");
    } finally {
      setLocalThingsStoreForTesting(undefined);
    }
  });

  it("/desktop/tray?x shows the tray page", async () => {
    localStorage.setItem("korvane-local-kvthings:owner", "user-1");
    await start("/desktop/tray?x", { desktop_offline_bootstrap_v1: () => record });
    expect(document.querySelector('[data-page="tray"]')).not.toBeNull();
  });

  it("a revocation saves, shows the landing page and reports the flush with the current epoch", async () => {
    localStorage.setItem("korvane-local-kvthings:owner", "user-1");
    let status = { locked: false, epoch: 1 };
    const { api, text } = await start("/today", {
      desktop_offline_bootstrap_v1: () => record,
      desktop_identity_status: () => status,
      desktop_local_identity_flushed: () => null,
    });
    status = { locked: true, epoch: 2 };
    api.emit("desktop:identity-revoked", { epoch: 2 });
    api.emit("desktop:identity-revoked", { epoch: 2 });
    await act(async () => settle(10));
    expect(text()).toContain("请登录以继续使用 Korvane");
    expect(getDesktopRuntimeTransport()?.state.getSnapshot().remoteAuth).toBe("signed-out");
    const flushed = api.calls.filter((c) => c.command === "desktop_local_identity_flushed");
    expect(flushed.length).toBeGreaterThanOrEqual(1);
    expect(flushed.every((c) => (c.args as { epoch: number }).epoch === 2)).toBe(true);
  });

  it("a 401 opens the session-rejected dialog; continuing offline closes it", async () => {
    localStorage.setItem("korvane-local-kvthings:owner", "user-1");
    const { text } = await start("/today", {
      desktop_offline_bootstrap_v1: () => record,
      desktop_http_request: () => ({ status: 401, headers: [], body: [] }),
    });
    await act(async () => {
      await fetch("/api/auth/get-session").catch(() => {
        // Whatever the fetch answers, the dialog is what this test reads.
      });
      await settle();
    });
    expect(document.querySelector('[role="dialog"]')?.textContent).toContain("登录已失效");
    expect(text()).toContain("登录已失效，仍可使用本机内容。重新登录后继续同步。");
    const offline = [...document.querySelectorAll("button")].find((b) => b.textContent === "继续离线使用")!;
    await act(async () => offline.click());
    expect(document.querySelector('[role="dialog"]')).toBeNull();
  });
});
