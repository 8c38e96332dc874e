// The reminders bootstrap in a page (ticks, clicks, its console lines), the settings tab's states and
// the schedule picker's notice, with their texts.
import "fake-indexeddb/auto";
import { IDBFactory } from "fake-indexeddb";
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { eventually, turn } from "../../../test/eventually";
import { installFakePageApi, settle } from "../../../test/fake-page-api";
import { localThing } from "../../../test/local-thing";
import { reactRootPerTest } from "../../../test/react-root";
import { setLocale } from "../../host/i18n/i18n";
import { LocalThingsStore, setLocalThingsStoreForTesting } from "../../host/store/local-things";
import { Toaster } from "../../host/ui/toaster";
import { resetNotificationServiceForTesting } from "./notification-service";
import { ReminderPermissionNotice } from "./reminder-permission-notice";
import { RemindersTab } from "./reminders-tab";

vi.mock("../session/app-session-provider", () => ({
  useAppSession: () => ({
    data: { user: { id: "owner-1" }, session: {} },
    status: "authenticated",
    remoteAuth: "verified",
  }),
}));

beforeEach(() => {
  resetNotificationServiceForTesting();
});
afterEach(() => {
  vi.useRealTimers();
  setLocalThingsStoreForTesting(undefined);
  setLocale("zh-CN");
});
const rendered = reactRootPerTest();
// A turn of the event loop with what the page renders in it applied.
const actTurn = () => act(turn);

async function render(node: React.ReactNode) {
  await act(async () => rendered.root.render(node));
  await act(() => settle());
}

describe("the reminders bootstrap", () => {
  it("sends a due reminder, and a notification click opens its thing and is acknowledged", async () => {
    // The clock stands still, so the reminder is due a second from now however long the test takes.
    vi.useFakeTimers({ toFake: ["Date"] });
    localStorage.setItem("korvane-local-kvthings:owner", "owner-1");
    window.history.replaceState(null, "", "korvane://localhost/calendar/month");
    const store = new LocalThingsStore({ factory: undefined });
    store.load = async () => {};
    const at = new Date(Date.now() + 1_000).toISOString();
    store.mergePeerRecord({
      id: "t1",
      ownerId: "owner-1",
      kind: "task",
      role: null,
      source: null,
      title: "Call Ana",
      note: "",
      attachments: [],
      listId: null,
      tags: [],
      doAt: at,
      reminderRules: [{ kind: "before", minutesBefore: 0 }],
      completedAt: null,
      position: 1,
      createdAt: at,
      updatedAt: at,
      revision: 1,
    });
    setLocalThingsStoreForTesting(store);
    let pending: { token: number; thingId: string } | null = null;
    const api = installFakePageApi({
      desktop_notification_permission: () => "granted",
      desktop_send_notification: () => true,
      desktop_notification_ready: () => pending,
      desktop_notification_acknowledge: () => {
        pending = null;
        return null;
      },
    });
    const { ReminderNotificationsBootstrap } = await import("./reminder-notifications-bootstrap");
    await render(<ReminderNotificationsBootstrap />);
    // The reminder rows are read in the background, once the page is at rest: how many turns that
    // takes depends on the machine, so the test waits for what it expects.
    await eventually(() => expect(api.listening("korvane:notification-click")).toBe(1), actTurn);
    await eventually(() => {
      const sent = api.calls.filter((c) => c.command === "desktop_send_notification");
      expect(sent.map((c) => c.args)).toEqual([
        { id: expect.stringMatching(/^t1\|RULE:-PT0M\|/), title: "Call Ana", body: "", thingId: "t1" },
      ]);
    }, actTurn);
    pending = { token: 9, thingId: "t1" };
    api.emit("korvane:notification-click");
    await eventually(
      () => expect(api.calls.at(-1)).toEqual({ command: "desktop_notification_acknowledge", args: { token: 9 } }),
      actTurn,
    );
    expect(window.location.pathname + window.location.search).toBe("/today?thing=t1");
  });

  it("reads its rows again once an account switch cleared the store: the next account's reminder is sent", async () => {
    localStorage.setItem("korvane-local-kvthings:owner", "owner-1");
    const store = new LocalThingsStore({ factory: new IDBFactory() });
    store.load = async () => {};
    setLocalThingsStoreForTesting(store);
    const api = installFakePageApi({
      desktop_notification_permission: () => "granted",
      desktop_send_notification: () => true,
      desktop_notification_ready: () => null,
    });
    const { ReminderNotificationsBootstrap } = await import("./reminder-notifications-bootstrap");
    await render(<ReminderNotificationsBootstrap />);
    await act(async () => {
      store.dropMemory();
      await settle();
    });
    const at = new Date(Date.now() + 1_000).toISOString();
    await act(async () => {
      // The service's row of the account switched to, with a reminder that no view reads.
      store.mergeRemote([localThing("t2", { title: "Pay rent", doAt: at, reminderRules: [{ kind: "at", at }] })]);
      window.dispatchEvent(new Event("focus"));
      await settle();
    });
    const sent = api.calls.filter((c) => c.command === "desktop_send_notification");
    expect(sent.map((c) => (c.args as { thingId: string }).thingId)).toEqual(["t2"]);
  });

  it("a failed permission read and a refused click subscription are written to the console", async () => {
    localStorage.setItem("korvane-local-kvthings:owner", "owner-1");
    const store = new LocalThingsStore({ factory: undefined });
    store.load = async () => {};
    setLocalThingsStoreForTesting(store);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    installFakePageApi({ desktop_notification_permission: () => Promise.reject("bus down") });
    (window as unknown as { __KORVANE__: { event: { listen: unknown } } }).__KORVANE__.event.listen = () =>
      Promise.reject("no events");
    const { ReminderNotificationsBootstrap } = await import("./reminder-notifications-bootstrap");
    await render(<ReminderNotificationsBootstrap />);
    expect(warn.mock.calls.map((c): unknown => c[0])).toEqual(
      expect.arrayContaining(["[reminders] permission query failed", "[reminders] notification click listener failed"]),
    );
  });
});

describe("the reminders tab", () => {
  const status = () => rendered.container.querySelector('[role="status"]')!.textContent;
  const buttons = () => [...rendered.container.querySelectorAll("button")].map((b) => b.textContent);

  it.each([
    ["default", "尚未开启通知。", ["开启通知"]],
    ["granted", "通知已开启。", ["发送测试通知", "打开系统设置"]],
    ["denied", "通知已被系统关闭，请在系统设置中开启。", ["打开系统设置"]],
  ])("desktop, %s", async (permission, text, actions) => {
    installFakePageApi({ desktop_notification_permission: () => permission });
    await render(<RemindersTab />);
    expect(status()).toBe(text);
    expect(buttons()).toEqual(actions);
  });

  it.each([
    [
      "a missing command",
      "Command desktop_notification_permission not found",
      "当前客户端不支持通知，请更新客户端。",
      [],
    ],
    ["another failure", "bus down", "读取通知权限失败，请重试。", ["重试"]],
  ])("desktop, %s", async (_name, error, text, actions) => {
    installFakePageApi({ desktop_notification_permission: () => Promise.reject(error) });
    await render(<RemindersTab />);
    expect(status()).toBe(text);
    expect(buttons()).toEqual(actions);
  });

  it("in English, and outside the desktop the browser's wording", async () => {
    setLocale("en");
    installFakePageApi({ desktop_notification_permission: () => "default" });
    await render(<RemindersTab />);
    expect(status()).toBe("Notifications haven't been enabled.");
    expect(buttons()).toEqual(["Enable notifications"]);
    rendered.remount();
    delete (window as unknown as { __KORVANE__?: unknown }).__KORVANE__;
    await render(<RemindersTab />);
    expect(status()).toBe("This browser doesn't support notifications.");
  });

  it("the test button sends and says so; a failed send says that and reads again", async () => {
    let fail = false;
    const api = installFakePageApi({
      desktop_notification_permission: () => "granted",
      desktop_send_notification: () => (fail ? Promise.reject("bus down") : true),
    });
    await render(
      <>
        <RemindersTab />
        <Toaster />
      </>,
    );
    await act(async () => {
      rendered.container.querySelector("button")!.click();
      await settle();
    });
    expect(document.body.textContent).toContain("测试通知已发送，请检查系统通知。");
    fail = true;
    const reads = api.calls.filter((c) => c.command === "desktop_notification_permission").length;
    await act(async () => {
      rendered.container.querySelector("button")!.click();
      await settle();
    });
    expect(document.body.textContent).toContain("测试通知发送失败，请重试。");
    expect(api.calls.filter((c) => c.command === "desktop_notification_permission").length).toBeGreaterThan(reads + 1);
  });

  it("enabling shows the answer; a failed request says so", async () => {
    let answer: () => unknown = () => "granted";
    installFakePageApi({
      desktop_notification_permission: () => "default",
      desktop_request_notification_permission: () => answer(),
    });
    await render(<RemindersTab />);
    await act(async () => {
      rendered.container.querySelector("button")!.click();
      await settle(2);
    });
    expect(status()).toBe("通知已开启。");
    rendered.remount();
    answer = () => Promise.reject("refused");
    await render(
      <>
        <RemindersTab />
        <Toaster />
      </>,
    );
    await act(async () => {
      rendered.container.querySelector("button")!.click();
      await settle();
    });
    expect(document.body.textContent).toContain("开启通知失败，请重试。");
  });
});

describe("the schedule picker's notice", () => {
  const note = () => rendered.container.querySelector('[role="note"]');

  it.each([
    ["denied", "系统通知已被阻止，请在浏览器设置中开启。", "打开系统设置"],
    ["default", "开启系统通知后，可在到点时弹出系统提醒。", "启用通知"],
  ])("%s", async (permission, text, button) => {
    installFakePageApi({ desktop_notification_permission: () => permission });
    await render(<ReminderPermissionNotice />);
    expect(note()!.querySelector("span")!.textContent).toBe(text);
    expect(note()!.querySelector("button")!.textContent).toBe(button);
  });

  it("granted shows nothing; a failed read shows the settings text with a retry; a missing command, unsupported", async () => {
    installFakePageApi({ desktop_notification_permission: () => "granted" });
    await render(<ReminderPermissionNotice />);
    expect(note()).toBeNull();
    rendered.remount();
    installFakePageApi({ desktop_notification_permission: () => Promise.reject("bus down") });
    await render(<ReminderPermissionNotice />);
    expect(note()!.textContent).toBe("读取通知权限失败，请重试。重试");
    rendered.remount();
    installFakePageApi({ desktop_notification_permission: () => Promise.reject("unknown command") });
    await render(<ReminderPermissionNotice />);
    expect(note()!.textContent).toBe("当前客户端不支持通知，请更新客户端。重试");
  });

  it("texts of the notice in English", async () => {
    setLocale("en");
    installFakePageApi({ desktop_notification_permission: () => "default" });
    await render(<ReminderPermissionNotice />);
    expect(note()!.textContent).toBe(
      "Enable system notifications to receive reminders when they are due.Enable notifications",
    );
  });
});
