// The sync starter's life: the sync bootstrap runs while the window's application is mounted, and
// its push channel (the stream, the watchdog's reopen and the back-off's) stops when the application
// goes, as it does when the landing page replaces it. Its start restores the account's stash before
// the store's pass for unsent rows.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { eventually, turn } from "../../../test/eventually";
import { installFakePageApi } from "../../../test/fake-page-api";
import { localThing } from "../../../test/local-thing";
import { installDesktopRuntime, uninstallDesktopRuntimeForTesting } from "../runtime/runtime";
import { getDesktopRuntimeState } from "../runtime/runtime-state";
import type { Invoke } from "../../native/commands";
import { AppSessionProvider } from "../session/app-session-provider";
import { LocalThingsStore, setLocalThingsStoreForTesting } from "../../host/store/local-things";
import { requestResult, transactionDone } from "../../host/store/schema";
import { activeSyncRunnerForTesting } from "../sync/sync-bootstrap";
import { PUSH_BACKOFF_MS } from "../sync/push-channel";
import { SyncStarter } from "./app-client-layout";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const config = { ownerId: "user-1", generation: 2, apiOrigin: "https://api.korvane.test" };
const localSession = { user: { id: "user-1", name: "Ada" }, session: { id: "s", userId: "user-1" } };

let commands: string[];
let store: LocalThingsStore;
let root: Root;
let container: HTMLDivElement;
beforeEach(() => {
  // IndexedDB's own scheduling stays real; the page's timers are the test's.
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  commands = [];
  installFakePageApi();
  localStorage.setItem("korvane-local-kvthings:owner", "user-1");
  store = new LocalThingsStore({ factory: new IDBFactory() });
  setLocalThingsStoreForTesting(store);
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
    // Turns of the event loop, with the fake clock's due work run at each, until the stream is asked for.
    await eventually(
      () => expect(subscribes()).toBe(1),
      async () => {
        await vi.advanceTimersByTimeAsync(0);
        await turn();
      },
    );
    expect(activeSyncRunnerForTesting()).not.toBeNull();
    // While mounted, a silent stream is replaced by the watchdog.
    await act(async () => vi.advanceTimersByTimeAsync(80_000));
    expect(subscribes()).toBe(2);

    act(() => root.unmount());
    expect(activeSyncRunnerForTesting()).toBeNull();
    await vi.advanceTimersByTimeAsync(PUSH_BACKOFF_MS + 80_000);
    expect(subscribes()).toBe(2);
    expect(commands.filter((command) => command === "desktop_sync_unsubscribe")).toHaveLength(2);
  });

  describe("with work of the account's left in the switch's stash", () => {
    const left = localThing("typed-before-the-switch", { ownerId: "user-1" });
    beforeEach(async () => {
      const db = await store.database();
      const transaction = db.transaction("localAccountSwitchStash", "readwrite");
      transaction
        .objectStore("localAccountSwitchStash")
        .put({ ownerId: "user-1", kind: "row", key: left.id, value: left, capturedAt: 1 });
      await transactionDone(transaction);
    });
    const stashed = async () => {
      const db = await store.database();
      return requestResult(db.transaction("localAccountSwitchStash").objectStore("localAccountSwitchStash").count());
    };

    it("restores it before the store's pass for unsent rows ends", async () => {
      const heldWhenLoaded: boolean[] = [];
      store.subscribe(() => {
        if (store.isLoaded() && heldWhenLoaded.length === 0) heldWhenLoaded.push(store.get(left.id) !== undefined);
      });
      await act(async () =>
        root.render(
          <AppSessionProvider localSession={localSession}>
            <SyncStarter immediate />
          </AppSessionProvider>,
        ),
      );
      await eventually(
        () => expect(store.isLoaded()).toBe(true),
        async () => {
          await vi.advanceTimersByTimeAsync(0);
          await turn();
        },
      );
      expect(heldWhenLoaded).toEqual([true]);
      expect(store.unsentThings().map((thing) => thing.id)).toEqual([left.id]);
      expect(await stashed()).toBe(0);
      act(() => root.unmount());
    });

    it("a bootstrap stopped before its idle moment restores and reads nothing", async () => {
      await act(async () =>
        root.render(
          <AppSessionProvider localSession={localSession}>
            <SyncStarter immediate={false} />
          </AppSessionProvider>,
        ),
      );
      act(() => root.unmount());
      await vi.advanceTimersByTimeAsync(5_000);
      expect(store.isLoaded()).toBe(false);
      expect(await stashed()).toBe(1);
      expect(subscribes()).toBe(0);
    });
  });
});
