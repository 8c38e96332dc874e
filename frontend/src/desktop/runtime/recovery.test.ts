// Authentication recovery, offline mode, the login-completion listener and the authentication
// client's desktop options.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { eventually } from "../../../test/eventually";
import type { Invoke } from "../../native/commands";
import { createAuthClient } from "../auth/auth-client";
import {
  DESKTOP_AUTH_SENTINEL_ORIGIN,
  getDesktopAuthClientOptions,
  registerDesktopAuthTransport,
} from "./auth-client-options";
import { createDesktopAuthRecovery } from "./auth-recovery";
import { installDesktopLoginCompletionListener, openDesktopLogin } from "./login";
import { installDesktopOfflineMode } from "./offline-mode";
import { installDesktopRuntime, uninstallDesktopRuntimeForTesting } from "./runtime";
import { createDesktopRuntimeState, getDesktopRuntimeState } from "./runtime-state";

const config = { ownerId: "user-1", generation: 2, apiOrigin: "https://api.korvane.test" };

describe("authentication recovery", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("re-checks at 1 s, 5 s, 20 s and 80 s after install, then every 60 s; a verification stops it", async () => {
    const state = createDesktopRuntimeState(config);
    const at: number[] = [];
    const start = Date.now();
    let succeed = false;
    const recovery = createDesktopAuthRecovery(state, async () => {
      at.push(Date.now() - start);
      state.setRemoteAuth(succeed ? "verified" : "unavailable");
    });
    await vi.advanceTimersByTimeAsync(140_000);
    expect(at).toEqual([1_000, 5_000, 20_000, 80_000, 140_000]);
    succeed = true;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(at).toHaveLength(6);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(at).toHaveLength(6);
    recovery.dispose();
  });

  it("three ensures share one re-check; another owner is superseded without a request", async () => {
    const state = createDesktopRuntimeState(config);
    const recheck = vi.fn(async () => state.setRemoteAuth("verified"));
    const recovery = createDesktopAuthRecovery(state, recheck);
    const answers = [recovery.ensure(), recovery.ensure(), recovery.ensure("user-1")];
    expect(answers[0]).toBe(answers[1]);
    expect(await Promise.all(answers)).toEqual(["verified", "verified", "verified"]);
    expect(recheck).toHaveBeenCalledTimes(1);
    expect(await recovery.ensure("user-2")).toBe("superseded");
    expect(recheck).toHaveBeenCalledTimes(1);
    recovery.dispose();
  });

  it("offline: no timer runs; the window's online event re-checks at once", async () => {
    const state = createDesktopRuntimeState(config);
    const online = vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    const recheck = vi.fn(async () => state.setRemoteAuth("verified"));
    const recovery = createDesktopAuthRecovery(state, recheck);
    expect(await recovery.ensure()).toBe("offline");
    await vi.advanceTimersByTimeAsync(100_000);
    expect(recheck).not.toHaveBeenCalled();
    online.mockReturnValue(true);
    window.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(0);
    expect(recheck).toHaveBeenCalledTimes(1);
    recovery.dispose();
  });
});

describe("offline mode", () => {
  function listener() {
    let handler: (payload: unknown) => void = () => {};
    const listen = async (_name: string, h: (payload: unknown) => void) => {
      handler = h;
      return () => {};
    };
    return { listen, fire: (payload: unknown) => handler(payload) };
  }

  it.each([
    [{ enabled: true, available: false }, false, "verified", 0],
    [{ enabled: true, available: true }, true, "unavailable", 1],
    [{ enabled: true }, false, "verified", 0],
  ])("the status %j sets appOffline %s", async (status, offline, auth, events) => {
    const state = createDesktopRuntimeState(config);
    state.setRemoteAuth("verified");
    const seen = vi.fn();
    window.addEventListener("offline", seen);
    const { listen } = listener();
    await installDesktopOfflineMode(state, (async () => status) as unknown as Invoke, listen);
    window.removeEventListener("offline", seen);
    expect(state.getSnapshot()).toMatchObject({ appOffline: offline, remoteAuth: auth });
    expect(seen).toHaveBeenCalledTimes(events);
  });

  it("an event during the pending command wins over its answer", async () => {
    const state = createDesktopRuntimeState(config);
    const { listen, fire } = listener();
    const invoke = (async () => {
      fire({ enabled: true, available: true });
      return { enabled: false, available: false };
    }) as unknown as Invoke;
    await installDesktopOfflineMode(state, invoke, listen);
    expect(state.getSnapshot().appOffline).toBe(true);
  });

  it("a missing command installs nothing and raises nothing; another failure raises", async () => {
    const state = createDesktopRuntimeState(config);
    const missing = (async () => {
      throw "Command desktop_get_app_offline not found";
    }) as unknown as Invoke;
    await expect(installDesktopOfflineMode(state, missing, listener().listen)).resolves.toBeTypeOf("function");
    const broken = (async () => {
      throw "DESKTOP_STATE_UNAVAILABLE";
    }) as unknown as Invoke;
    await expect(installDesktopOfflineMode(state, broken, listener().listen)).rejects.toBe("DESKTOP_STATE_UNAVAILABLE");
  });
});

describe("login completion listener", () => {
  it("refetches once per completion, never after sign-out, and logs a failed refetch", async () => {
    const state = createDesktopRuntimeState(config);
    let fire: () => void = () => {};
    const refetch = vi.fn(async () => {});
    const stop = await installDesktopLoginCompletionListener(state, {
      listen: async (_n, h) => ((fire = () => h(null)), () => {}),
      refetch,
    });
    fire();
    fire();
    await Promise.resolve();
    await Promise.resolve();
    expect(refetch).toHaveBeenCalledTimes(1);
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    refetch.mockRejectedValueOnce(new Error("x"));
    fire();
    await eventually(() =>
      expect(error).toHaveBeenCalledWith("[desktop-login] Session confirmation failed", expect.any(Error)),
    );
    state.setRemoteAuth("signed-out");
    fire();
    await Promise.resolve();
    expect(refetch).toHaveBeenCalledTimes(2);
    stop();
  });
});

describe("opening the login window", () => {
  afterEach(() => uninstallDesktopRuntimeForTesting());

  it("asks the native side while the runtime lives; without one, or once it is disposed, refuses unasked", async () => {
    await expect(openDesktopLogin()).rejects.toThrow("DESKTOP_RUNTIME_NOT_AVAILABLE");
    const invoke = vi.fn(async (_command: string, _args: unknown) => null);
    installDesktopRuntime(config, invoke as unknown as Invoke);
    const opens = () => invoke.mock.calls.filter(([command]) => command === "desktop_open_login");
    await openDesktopLogin();
    expect(opens()).toEqual([["desktop_open_login", {}]]);
    getDesktopRuntimeState()!.dispose();
    await expect(openDesktopLogin()).rejects.toThrow("DESKTOP_RUNTIME_NOT_AVAILABLE");
    expect(opens()).toHaveLength(1);
  });
});

describe("authentication client options", () => {
  it("on the app's own origin: the sentinel base URL and only the trusted transport", async () => {
    const options = getDesktopAuthClientOptions();
    expect(options.baseURL).toBe(DESKTOP_AUTH_SENTINEL_ORIGIN);
    expect(options.fetchOptions.baseURL).toBe("/api/auth");
    const kept = globalThis.fetch;
    try {
      const trusted = vi.fn(async () => new Response('{"user":{"id":"u"},"session":{}}'));
      globalThis.fetch = trusted as unknown as typeof fetch;
      const client = createAuthClient(options);
      await expect(client.sessionStore!.refetch()).rejects.toThrow("DESKTOP_AUTH_TRANSPORT_UNAVAILABLE");
      const unregister = registerDesktopAuthTransport(globalThis.fetch);
      await client.sessionStore!.refetch();
      expect(trusted).toHaveBeenCalledWith("/api/auth/get-session", expect.anything());
      expect(client.sessionStore!.get().data?.user.id).toBe("u");
      await expect(options.fetchOptions.customFetchImpl(`${DESKTOP_AUTH_SENTINEL_ORIGIN}/api/auth/x`)).rejects.toThrow(
        "DESKTOP_AUTH_SENTINEL_DENIED",
      );
      unregister();
      await expect(client.sessionStore!.refetch()).rejects.toThrow("DESKTOP_AUTH_TRANSPORT_UNAVAILABLE");
    } finally {
      globalThis.fetch = kept;
    }
  });
});
