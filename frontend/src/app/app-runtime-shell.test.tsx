// The runtime shell in a desktop window: the bridge marks the root, merges other windows' things, and
// on "/login" announces the app-intents session without a user; "/desktop-login" gets none of it.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakePageApi, settle } from "../../test/fake-page-api";
import { localThing } from "../../test/local-thing";
import { reactRootPerTest } from "../../test/react-root";
import { DesktopRouterProvider } from "../desktop/navigation";
import { setAuthClientForTesting } from "../desktop/auth/auth-client";
import { LocalThingsStore, setLocalThingsStoreForTesting } from "../host/store/local-things";
import { AppRuntimeShell } from "./app-runtime-shell";

beforeEach(() => {
  document.documentElement.removeAttribute("data-desktop");
  // A session that has settled without a user.
  setAuthClientForTesting({ sessionStore: null, signOut: async () => {} });
});
afterEach(() => {
  setLocalThingsStoreForTesting(undefined);
  setAuthClientForTesting(undefined);
});
const rendered = reactRootPerTest();

async function mount(path: string) {
  window.history.replaceState(null, "", `korvane://localhost${path}`);
  const api = installFakePageApi({
    desktop_intents_ready: () => [],
    desktop_intents_unready: () => null,
    desktop_identity_status: () => ({ locked: false, epoch: 0 }),
  });
  const store = new LocalThingsStore({ factory: undefined });
  setLocalThingsStoreForTesting(store);
  await act(async () =>
    rendered.root.render(
      <DesktopRouterProvider>
        <AppRuntimeShell>
          <p>content</p>
        </AppRuntimeShell>
      </DesktopRouterProvider>,
    ),
  );
  await act(() => settle());
  return { api, store };
}

describe("the runtime shell", () => {
  it("marks the rendered.root as desktop and merges the things quick add announces", async () => {
    const { api, store } = await mount("/today");
    expect(document.documentElement.getAttribute("data-desktop")).toBe("");
    expect(api.listening("korvane:local-thing-upsert")).toBe(1);
    await act(async () => api.emit("korvane:local-thing-upsert", localThing("q1", { title: "from quick add" })));
    expect(store.get("q1")?.title).toBe("from quick add");
    expect(rendered.container.textContent).toContain("content");
    expect(api.calls.some((c) => c.command === "desktop_intents_ready")).toBe(false);
  });

  it("on /login it tells the app-intents queue that no one is signed in, and withdraws on leaving", async () => {
    const { api } = await mount("/login");
    const ready = api.calls.find((c) => c.command === "desktop_intents_ready");
    expect(ready?.args).toEqual({ ownerId: null, sessionId: expect.stringMatching(/^[0-9a-f-]{36}$/) });
    expect(api.listening("korvane:app-intent-pending")).toBe(1);
    await act(async () => window.history.pushState(null, "", "korvane://localhost/today"));
    await act(() => settle());
    expect(api.calls.at(-1)).toEqual({
      command: "desktop_intents_unready",
      args: { sessionId: (ready!.args as { sessionId: string }).sessionId },
    });
  });

  it("the login window's page gets no bridge", async () => {
    const { api } = await mount("/desktop-login");
    expect(api.listening("korvane:local-thing-upsert")).toBe(0);
    expect(document.documentElement.hasAttribute("data-desktop")).toBe(false);
  });
});
