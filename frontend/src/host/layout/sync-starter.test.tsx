// The sync starter's life: the sync bootstrap runs while the window's application is mounted, and
// its push channel (the stream, the watchdog's reopen and the back-off's) stops when the application
// goes, as it does when the landing page replaces it.
import { IDBFactory } from "fake-indexeddb";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePageApi } from "../../../test/fake-page-api";
import {
  getDesktopRuntimeState,
  installDesktopRuntime,
  uninstallDesktopRuntimeForTesting,
} from "../../desktop/runtime/runtime";
import type { Invoke } from "../../native/commands";
import { AppSessionProvider } from "../session/app-session-provider";
import { LocalThingsStore, setLocalThingsStoreForTesting } from "../store/local-things";
import { getActiveSyncRunner } from "../sync/sync-bootstrap";
import { PUSH_BACKOFF_MS } from "../sync/push-channel";
import { SyncStarter } from "./app-client-layout";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const config = { ownerId: "user-1", generation: 2, apiOrigin: "https://api.korvane.test" };
const localSession = { user: { id: "user-1", name: "Ada" }, session: { id: "s", userId: "user-1" } };

let commands: string[];
let root: Root;
let container: HTMLDivElement;
beforeEach(() => {
  // IndexedDB's own scheduling stays real; the page's timers are the test's.
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  commands = [];
  installFakePageApi();
  localStorage.setItem("korvane-local-kvthings:owner", "user-1");
  setLocalThingsStoreForTesting(new LocalThingsStore({ factory: new IDBFactory() }));
  const invoke = (async (command: string) => {
    commands.push(command);
    if (command === "desktop_http_request") return { status: 503, headers: [], body: [] };
    return null;
  }) as unknown as Invoke;
  installDesktopRuntime(config, invoke);
  getDesktopRuntimeState()!.setRemoteAuth("verified");
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  container.remove();
  uninstallDesktopRuntimeForTesting();
  setLocalThingsStoreForTesting(undefined);
  vi.useRealTimers();
});

const subscribes = () => commands.filter((command) => command === "desktop_sync_subscribe").length;

describe("the sync starter", () => {
  it("stops the sync bootstrap and its push channel when the application unmounts", async () => {
    await act(async () =>
      root.render(
        <AppSessionProvider localSession={localSession}>
          <SyncStarter immediate />
        </AppSessionProvider>,
      ),
    );
    await vi.waitFor(() => expect(subscribes()).toBe(1));
    expect(getActiveSyncRunner()).not.toBeNull();
    // While mounted, a silent stream is replaced by the watchdog.
    await act(async () => vi.advanceTimersByTimeAsync(80_000));
    expect(subscribes()).toBe(2);

    act(() => root.unmount());
    expect(getActiveSyncRunner()).toBeNull();
    await vi.advanceTimersByTimeAsync(PUSH_BACKOFF_MS + 80_000);
    expect(subscribes()).toBe(2);
    expect(commands.filter((command) => command === "desktop_sync_unsubscribe")).toHaveLength(2);
  });
});
