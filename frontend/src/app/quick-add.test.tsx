// The quick-add page: draft tokens and the stash across showing and hiding, the flush-then-hide that
// ends an add, and the page itself (Enter creates and hides, Escape hides, Shift+Enter expands).
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePageApi, settle } from "../../test/fake-page-api";
import { reactRootPerTest } from "../../test/react-root";
import { readLocalLog } from "../host/local-log";
import { LocalThingsStore, setLocalThingsStoreForTesting } from "../host/store/local-things";
import { AUTHENTICATED_KEY, OWNER_KEY } from "../host/store/storage-keys";
import { QuickAddController, type QuickAddDeps, resetQuickAddTokensForTesting } from "./quick-add-controller";
import { QuickAddDraftStash } from "./quick-add-draft";

vi.mock("../desktop/session/app-session-provider", () => ({
  useAppSession: () => ({
    data: { user: { id: "owner-1" }, session: {} },
    status: "authenticated",
    remoteAuth: "verified",
  }),
}));

function fakeDeps(overrides: Partial<QuickAddDeps> = {}) {
  const things: { id: string }[] = [];
  const events: string[] = [];
  let user: string | null = "owner-1";
  const deps: QuickAddDeps = {
    things: () => things,
    flush: async () => {
      events.push("flush");
    },
    emit: async (name, payload) => {
      events.push(`emit ${name} ${(payload as { id: string }).id}`);
    },
    getSession: async () => {
      events.push("session");
      return 7;
    },
    hide: async (session) => {
      events.push(`hide ${session}`);
    },
    log: (kind, detail) => events.push(`log ${kind} ${JSON.stringify(detail)}`),
    sessionUserId: () => user,
    today: () => "2026-05-01",
    ...overrides,
  };
  return { deps, things, events, setUser: (next: string | null) => (user = next) };
}

describe("quick-add controller", () => {
  beforeEach(() => {
    resetQuickAddTokensForTesting();
    localStorage.setItem(OWNER_KEY, "owner-1");
    localStorage.setItem(AUTHENTICATED_KEY, "1");
  });

  it("numbers drafts from 1 and keeps the typed draft across two showings without a hide", () => {
    const { deps } = fakeDeps();
    const page = new QuickAddController(deps);
    page.reset(false);
    expect(page.getSnapshot()).toMatchObject({ token: 1, draft: "", mode: "simple", defaultDoAt: "2026-05-01" });
    page.onShown(); // first showing: nothing kept yet
    page.setDraft("buy milk");
    page.onShown(); // shown again without a hide in between
    expect(page.getSnapshot()).toMatchObject({ token: 3, draft: "buy milk" });
  });

  it("keeps the draft across a hide, for the same account only", () => {
    const { deps, setUser } = fakeDeps();
    const page = new QuickAddController(deps);
    page.reset(false);
    page.onShown();
    page.setDraft("call back");
    page.onHidden();
    expect(page.getSnapshot().draft).toBe("call back");
    page.onShown(); // after a hide: the reset keeps nothing new, but the stash still has the draft
    expect(page.getSnapshot().draft).toBe("call back");
    setUser("owner-2");
    page.onHidden();
    expect(page.getSnapshot().draft).toBe("");
  });

  it.each([
    ["the owner key", OWNER_KEY],
    ["the signed-in marker", AUTHENTICATED_KEY],
    ["a cleared storage", null],
  ])("a storage event on %s drops every draft", (_name, key) => {
    const { deps } = fakeDeps();
    const page = new QuickAddController(deps);
    page.reset(false);
    page.setDraft("secret");
    page.onHidden();
    page.onStorage(key);
    expect(page.getSnapshot().draft).toBe("");
    expect(page.accountChanges).toBe(1);
    expect(page.stash.peek()).toBeNull();
  });

  it("a storage event on another key changes nothing", () => {
    const { deps } = fakeDeps();
    const page = new QuickAddController(deps);
    page.reset(false);
    page.onStorage("korvane-calendar-settings");
    expect(page.accountChanges).toBe(0);
  });

  it("a draft typed signed in is not handed out signed out", () => {
    const stash = new QuickAddDraftStash();
    stash.store(1, { userId: "u", ownerId: "o", signedIn: true }, "x");
    expect(stash.take({ userId: "u", ownerId: "o", signedIn: false })).toBeNull();
    stash.store(1, { userId: "u", ownerId: "o", signedIn: false }, "x");
    expect(stash.take({ userId: "u", ownerId: "o", signedIn: true })).toBe("x");
    stash.store(2, { userId: "u", ownerId: "o", signedIn: true }, "");
    expect(stash.peek()).toBeNull();
  });

  it("a committed token's draft is not stashed, and a commit of an older token removes only its own entry", () => {
    const { deps } = fakeDeps();
    const page = new QuickAddController(deps);
    page.reset(false);
    page.setDraft("made");
    page.commit(page.getSnapshot().token);
    page.onHidden();
    expect(page.getSnapshot().draft).toBe("");
    page.setDraft("next");
    page.onHidden();
    const stashed = page.stash.peek()!;
    page.commit(stashed.token + 100);
    expect(page.stash.peek()).not.toBeNull();
    page.commit(stashed.token);
    expect(page.stash.peek()).toBeNull();
  });

  it("the do time starts empty when the preference says so", () => {
    localStorage.setItem("korvane-task-creation-preferences", JSON.stringify({ defaultScheduleToday: false }));
    const { deps } = fakeDeps();
    const page = new QuickAddController(deps);
    page.reset(false);
    expect(page.getSnapshot().defaultDoAt).toBeNull();
  });

  it("flush then hide: announces the new things, asks the session first, writes, hides that session", async () => {
    const { deps, things, events } = fakeDeps();
    things.push({ id: "old" });
    const page = new QuickAddController(deps);
    page.reset(false);
    things.push({ id: "new" });
    await page.flushAndHide();
    expect(events).toEqual(["session", "emit korvane:local-thing-upsert new", "flush", "hide 7"]);
  });

  it("a failed flush is recorded and the window still hides; a reset meanwhile keeps it shown", async () => {
    const { deps, things, events } = fakeDeps({
      flush: async () => {
        throw new Error("LOCAL_PERSIST_FAILED");
      },
    });
    const page = new QuickAddController(deps);
    page.reset(false);
    things.push({ id: "a" }, { id: "b" });
    await page.flushAndHide();
    expect(events).toContain('log quick-add.flush-before-hide-failed {"rows":2}');
    expect(events.at(-1)).toBe("hide 7");

    events.length = 0;
    let release!: (n: number) => void;
    deps.getSession = () => new Promise((resolve) => (release = resolve));
    const pending = page.flushAndHide();
    page.onShown(); // shown again before the hide: a new token
    release(8);
    await pending;
    expect(events.some((event) => event.startsWith("hide"))).toBe(false);
  });

  it("expand commits the token and goes to full mode; collapse flushes and hides", async () => {
    const { deps, events } = fakeDeps();
    const page = new QuickAddController(deps);
    page.reset(false);
    page.setDraft("details");
    page.expand();
    expect(page.getSnapshot()).toMatchObject({ mode: "full", expanded: true });
    page.onHidden();
    expect(page.getSnapshot()).toMatchObject({ mode: "simple", expanded: false, draft: "" });
    page.expand();
    await page.collapse();
    expect(events.at(-1)).toBe("hide 7");
  });
});

describe("quick-add page", () => {
  let store: LocalThingsStore;

  beforeEach(async () => {
    resetQuickAddTokensForTesting();
    const { resetQuickAddPageForTesting } = await import("./quick-add-client");
    resetQuickAddPageForTesting();
    store = new LocalThingsStore({
      factory: undefined,
      newId: () => "thing-1",
      now: () => Date.parse("2026-05-01T08:00:00Z"),
    });
    setLocalThingsStoreForTesting(store);
  });
  afterEach(() => {
    setLocalThingsStoreForTesting(undefined);
  });
  const rendered = reactRootPerTest();

  async function mount() {
    const api = installFakePageApi({ get_quick_add_session: () => 4, hide_quick_add: () => null });
    const emitted: { name: string; payload: unknown }[] = [];
    (window as unknown as { __KORVANE__: { event: { emit: unknown } } }).__KORVANE__.event.emit = async (
      name: string,
      payload: unknown,
    ) => {
      emitted.push({ name, payload });
    };
    const { QuickAddClient } = await import("./quick-add-client");
    await act(async () => rendered.root.render(<QuickAddClient />));
    await act(() => settle());
    return { api, emitted, input: () => rendered.container.querySelector("input")! };
  }

  function type(input: HTMLInputElement, value: string) {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }

  it("shows the quick input with its placeholder and listens for showings", async () => {
    const { api, input } = await mount();
    expect(input().placeholder).toBe("添加任务，回车保存，Shift + 回车展开详情");
    expect(api.listening("quick-add:shown")).toBe(1);
    expect(document.body.style.background).toBe("transparent");
  });

  it("Enter creates a task for today, announces it to the other windows, and hides its session", async () => {
    const { api, emitted, input } = await mount();
    await act(async () => type(input(), "  water plants "));
    await act(async () => {
      input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
      await settle();
    });
    expect(store.things().map((t) => [t.title, t.kind, t.doAt])).toEqual([
      ["water plants", "task", expect.stringMatching(/^\d{4}-\d{2}-\d{2}$/)],
    ]);
    expect(emitted).toEqual([
      { name: "korvane:local-thing-upsert", payload: expect.objectContaining({ id: "thing-1" }) },
    ]);
    expect(api.calls.filter((c) => c.command === "hide_quick_add")).toEqual([
      { command: "hide_quick_add", args: { session: 4 } },
    ]);
    expect(readLocalLog().map((e) => e.kind)).toEqual([
      "local-things.persist-failed",
      "quick-add.flush-before-hide-failed",
    ]);
    expect(input().value).toBe("");
  });

  it("Escape hides without creating; Shift+Enter opens the full editor with the typed title", async () => {
    const { api, input } = await mount();
    await act(async () => {
      input().dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      await settle();
    });
    expect(store.things()).toEqual([]);
    expect(api.calls.some((c) => c.command === "hide_quick_add")).toBe(true);
    await act(async () => type(input(), "plan trip"));
    await act(async () =>
      input().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", shiftKey: true, bubbles: true })),
    );
    const dialog = rendered.container.querySelector(".quick-add-popover")!;
    expect((dialog.querySelector("input") as HTMLInputElement).value).toBe("plan trip");
  });

  it("two showings without a hide keep the typed draft", async () => {
    const { api, input } = await mount();
    await act(async () => api.emit("quick-add:shown"));
    await act(async () => type(input(), "half typed"));
    await act(async () => api.emit("quick-add:shown"));
    expect(input().value).toBe("half typed");
  });
});
