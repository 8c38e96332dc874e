// The reminder engine, the look-back, the notification service's answers, the delivery tick with its
// fired map, and the consumption of notification clicks.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePageApi } from "../../../test/fake-page-api";
import { setLocale } from "../../host/i18n/i18n";
import {
  acknowledgeNotificationClick,
  deliverNotification,
  openNotificationSettings,
  readNotificationPermission,
  readPendingNotificationClick,
  reportsMissingCommand,
  requestNotificationPermission,
  resetNotificationServiceForTesting,
  cachedNotificationPermission,
  sendTestNotification,
} from "./notification-service";
import { collectDueReminders, type ReminderThingInput, resolveReminderLookBackSeconds } from "./reminder-engine";
import {
  createClickConsumer,
  FIRED_MAP_KEY,
  mergeFiredMaps,
  OwnerMarker,
  readFiredMap,
  ReminderTicker,
} from "./reminder-ticker";
import { doTimeStart, reminderInput } from "./thing-reminders";

const T0 = Date.parse("2026-05-01T09:00:00.000Z");
const iso = (ms: number) => new Date(ms).toISOString();

function thing(fields: Partial<ReminderThingInput> = {}): ReminderThingInput {
  return { id: "t1", title: "Stand-up", kind: "task", taskStatus: "todo", doStart: T0, allDay: false, ...fields };
}

describe("due reminders", () => {
  const rule = (trigger: string, mode: string, seconds: number | null = null, parsed = true) => ({
    trigger,
    mode,
    triggerSeconds: seconds,
    parsed,
  });
  it.each([
    [
      "a relative rule at the do time",
      [thing({ reminderRules: [rule("PT0S", "relative", 0)] })],
      T0,
      ["t1|RULE:PT0S|" + iso(T0)],
    ],
    ["a day-clock rule", [thing({ reminderRules: [rule("D0T9H", "day_clock", 0)] })], T0, ["t1|RULE:D0T9H|" + iso(T0)]],
    [
      "a rule 10 minutes before, due now",
      [thing({ reminderRules: [rule("-PT10M", "relative", -600)] })],
      T0 - 600_000,
      ["t1|RULE:-PT10M|" + iso(T0 - 600_000)],
    ],
    [
      "an unknown rule naming an instant",
      [thing({ reminderRules: [rule(" ABS: 2026-05-01T09:00:00Z ", "unknown", null, false)] })],
      T0,
      ["t1|RULE: ABS: 2026-05-01T09:00:00Z |" + iso(T0)],
    ],
    [
      "an unknown rule that names no instant",
      [thing({ reminderRules: [rule("soon", "unknown", null, false)] })],
      T0,
      [],
    ],
    ["a rule of another mode", [thing({ reminderRules: [rule("X", "weekly", 0)] })], T0, []],
    [
      "an empty rule list overrides the legacy list",
      [thing({ reminderRules: [], reminders: [{ offsetMinutes: 0 }] })],
      T0,
      [],
    ],
    [
      "a legacy offset",
      [thing({ reminders: [{ offsetMinutes: -5 }] })],
      T0 - 300_000,
      ["t1|OFFSET:-5|" + iso(T0 - 300_000)],
    ],
    [
      "a legacy absolute time",
      [thing({ reminders: [{ at: "2026-05-01T09:00:00+00:00" }] })],
      T0,
      ["t1|ABS:" + iso(T0) + "|" + iso(T0)],
    ],
    ["no do time, even with an absolute time", [thing({ doStart: null, reminders: [{ at: iso(T0) }] })], T0, []],
    ["a done task", [thing({ taskStatus: "done", reminders: [{ offsetMinutes: 0 }] })], T0, []],
    ["a canceled task", [thing({ taskStatus: "canceled", reminders: [{ offsetMinutes: 0 }] })], T0, []],
    [
      "a done event still reminds",
      [thing({ kind: "event", taskStatus: "done", reminders: [{ offsetMinutes: 0 }] })],
      T0,
      ["t1|OFFSET:0|" + iso(T0)],
    ],
    [
      "two rules that normalise alike give one",
      [thing({ reminderRules: [rule("-pt10m", "relative", -600), rule(" -PT10M ", "relative", -600)] })],
      T0 - 600_000,
      ["t1|RULE:-pt10m|" + iso(T0 - 600_000)],
    ],
    [
      "a parsed later rule replaces an unparsed first one",
      [thing({ reminderRules: [rule("-PT1M", "unknown", null, false), rule("-pt1m", "relative", -60)] })],
      T0 - 60_000,
      ["t1|RULE:-pt1m|" + iso(T0 - 60_000)],
    ],
    ["a blank trigger is dropped", [thing({ reminderRules: [rule("  ", "relative", 0)] })], T0, []],
  ])("%s", (_name, things, now, keys) => {
    expect(collectDueReminders(things, now, 90).map((c) => c.key)).toEqual(keys);
  });

  it("takes both window ends, orders by due instant, keeps the first of equal keys, and fills the candidate", () => {
    const things = [
      thing({ id: "b", title: "B", reminders: [{ offsetMinutes: 0 }, { offsetMinutes: 0 }] }),
      thing({ id: "a", title: "A", allDay: true, reminders: [{ offsetMinutes: -1.5 }] }),
      thing({ id: "c", reminders: [{ at: iso(T0 + 2_000) }, { at: iso(T0 + 2_001) }] }),
    ];
    const due = collectDueReminders(things, T0, 90);
    expect(due.map((c) => c.key)).toEqual([
      "a|OFFSET:-1.5|" + iso(T0 - 90_000),
      "b|OFFSET:0|" + iso(T0),
      "c|ABS:" + iso(T0 + 2_000) + "|" + iso(T0 + 2_000),
    ]);
    expect(due[0]).toEqual({
      thingId: "a",
      title: "A",
      scheduledAt: iso(T0 - 90_000),
      ruleKey: "OFFSET:-1.5",
      key: due[0].key,
      allDay: true,
    });
    expect(collectDueReminders(things, T0, -5, -1).map((c) => c.thingId)).toEqual(["b"]);
  });

  it.each([
    [null, T0, 90],
    [T0, T0, 90],
    [T0 - 30_000, T0, 90],
    [T0 - 100_000, T0, 102],
    [T0 - 100_001, T0, 103],
    [T0 + 5_000, T0, 90],
    [T0 - 86_400_000, T0, 43_200],
  ])("look-back after a tick at %s", (previous, now, seconds) => {
    expect(resolveReminderLookBackSeconds(previous, now)).toBe(seconds);
  });

  it("reads the host's things: all-day dates start at local midnight, rules become relative or absolute", () => {
    expect(doTimeStart("2026-05-01")).toBe(new Date(2026, 4, 1).getTime());
    expect(doTimeStart("2026-05-01T09:00:00Z")).toBe(T0);
    expect(doTimeStart("later")).toBeNull();
    const input = reminderInput({
      id: "x",
      ownerId: "o",
      kind: "task",
      role: null,
      source: null,
      title: "X",
      note: "",
      attachments: [],
      listId: null,
      tags: [],
      doAt: "2026-05-01T09:00:00Z",
      reminderRules: [
        { kind: "before", minutesBefore: 10 },
        { kind: "at", at: iso(T0) },
      ],
      completedAt: "2026-05-01T10:00:00Z",
      position: 1,
      createdAt: "",
      updatedAt: "",
      revision: 1,
    });
    expect(input).toMatchObject({ taskStatus: "done", allDay: false, doStart: T0 });
    expect(collectDueReminders([{ ...input, taskStatus: "todo" }], T0, 900).map((c) => c.ruleKey)).toEqual([
      "RULE:-PT10M",
      `RULE:ABS:${iso(T0)}`,
    ]);
  });
});

describe("the notification service", () => {
  beforeEach(() => resetNotificationServiceForTesting());

  it.each([
    [
      "desktop_notification_permission",
      "maybe",
      readNotificationPermission,
      "Invalid native notification permission response",
    ],
    [
      "desktop_request_notification_permission",
      1,
      requestNotificationPermission,
      "Invalid native notification permission response",
    ],
    [
      "desktop_send_notification",
      "yes",
      () => deliverNotification("k", "T", undefined, "t"),
      "Invalid native notification delivery response",
    ],
    [
      "desktop_notification_ready",
      { token: 1.5, thingId: "t" },
      readPendingNotificationClick,
      "Invalid pending notification click",
    ],
    [
      "desktop_notification_ready",
      { token: 1, thingId: 2 },
      readPendingNotificationClick,
      "Invalid pending notification click",
    ],
    ["desktop_notification_permission", "denied", sendTestNotification, "Notification permission not granted"],
  ])("%s answering %j throws", async (command, answer, call, message) => {
    installFakePageApi({ [command]: () => answer });
    await expect(call()).rejects.toThrow(message);
  });

  it("native errors pass through unchanged", async () => {
    installFakePageApi({ desktop_send_notification: () => Promise.reject("notification source not allowed") });
    await expect(deliverNotification("k", "T", undefined, undefined)).rejects.toBe("notification source not allowed");
  });

  it("sends id, title, an empty body and the thing id (left out when none); true and false both deliver", async () => {
    const api = installFakePageApi({ desktop_send_notification: () => false });
    await deliverNotification("k1", "Title", undefined, "thing-1");
    await deliverNotification("k2", "Title", "Body", undefined);
    expect(api.calls.map((c) => c.args)).toEqual([
      { id: "k1", title: "Title", body: "", thingId: "thing-1" },
      { id: "k2", title: "Title", body: "Body" },
    ]);
  });

  it("caches the native permission, announces a request, and sends the test notification in the page's language", async () => {
    const api = installFakePageApi({
      desktop_notification_permission: () => "granted",
      desktop_request_notification_permission: () => "granted",
      desktop_send_notification: () => true,
    });
    expect(cachedNotificationPermission()).toBeUndefined();
    const changed = vi.fn();
    window.addEventListener("korvane:notification-permission-changed", changed);
    expect(await requestNotificationPermission()).toBe("granted");
    expect(changed).toHaveBeenCalledTimes(1);
    window.removeEventListener("korvane:notification-permission-changed", changed);
    expect(cachedNotificationPermission()).toBe("granted");
    await sendTestNotification();
    setLocale("en");
    await sendTestNotification();
    setLocale("zh-CN");
    const sends = api.calls
      .filter((c) => c.command === "desktop_send_notification")
      .map((c) => c.args as Record<string, string>);
    expect(sends[0]).toEqual({
      id: expect.stringMatching(/^test:[0-9a-f-]{36}$/),
      title: "Korvane 测试通知",
      body: "通知发送正常，你可以在这里接收事项提醒。",
    });
    expect(sends[1]).toMatchObject({
      title: "Korvane test notification",
      body: "Notifications can be sent. You can receive task reminders here.",
    });
    expect(sends[1]).not.toHaveProperty("thingId");
  });

  it("reads a pending click and acknowledges its token; outside the desktop nothing is asked", async () => {
    const api = installFakePageApi({
      desktop_notification_ready: () => ({ token: 3, thingId: "t" }),
      desktop_notification_acknowledge: () => null,
    });
    expect(await readPendingNotificationClick()).toEqual({ token: 3, thingId: "t" });
    await acknowledgeNotificationClick(3);
    expect(api.calls.at(-1)).toEqual({ command: "desktop_notification_acknowledge", args: { token: 3 } });
    api.uninstall();
    expect(await readPendingNotificationClick()).toBeNull();
    await expect(openNotificationSettings()).rejects.toThrow("Native notification settings unavailable");
    expect(await readNotificationPermission()).toBe("unsupported");
  });

  it.each([
    ["Command desktop_notification_permission not found", true],
    ["unknown command", true],
    ["the plugin does not exist", true],
    ["not found: command x", true],
    ["notification source not allowed", false],
  ])("missing command: %s", (text, missing) => {
    expect(reportsMissingCommand(text)).toBe(missing);
    expect(reportsMissingCommand(new Error(text))).toBe(missing);
  });
});

describe("the delivery tick", () => {
  let now = T0;
  const warn = vi.fn();
  beforeEach(() => {
    now = T0;
    warn.mockReset();
    localStorage.setItem("korvane-local-kvthings:owner", "owner-1");
  });
  afterEach(() => vi.restoreAllMocks());

  function ticker(things: ReminderThingInput[], deliver = vi.fn(async () => {}), openThing = vi.fn()) {
    return {
      deliver,
      openThing,
      ticker: new ReminderTicker({ now: () => now, things: () => things, deliver, openThing, warn }),
    };
  }

  it("delivers each due reminder once, remembers it across a reload, and prunes after 14 days", async () => {
    const things = [thing({ reminders: [{ offsetMinutes: 0 }] })];
    const marker = new OwnerMarker("owner-1");
    const first = ticker(things);
    expect(await first.ticker.tick(marker)).toEqual({ delivered: 1, failed: 0 });
    expect(first.deliver).toHaveBeenCalledWith(
      expect.objectContaining({ key: "t1|OFFSET:0|" + iso(T0) }),
      expect.any(Function),
    );
    expect(readFiredMap()).toEqual({ ["t1|OFFSET:0|" + iso(T0)]: T0 });
    now += 30_000;
    expect(await first.ticker.tick(marker)).toEqual({ delivered: 0, failed: 0 });
    const reloaded = ticker(things);
    expect(await reloaded.ticker.tick(marker)).toEqual({ delivered: 0, failed: 0 });
    expect(mergeFiredMaps({ old: T0 - 1_209_600_001, kept: T0 - 1_209_600_000 }, { fresh: T0 }, T0)).toEqual({
      kept: T0 - 1_209_600_000,
      fresh: T0,
    });
    // A key in both: what this page delivered (memory) wins over what storage holds, newer or older.
    expect(mergeFiredMaps({ both: T0 - 1_209_600_001, other: T0 - 5 }, { both: T0 - 10, other: T0 - 20 }, T0)).toEqual({
      both: T0 - 10,
      other: T0 - 20,
    });
  });

  it("a failed delivery is retried by the next tick, which looks back over it", async () => {
    const things = [
      thing({ reminders: [{ offsetMinutes: 0 }] }),
      thing({ id: "t2", reminders: [{ offsetMinutes: 0 }] }),
    ];
    const deliver = vi.fn(async (candidate: { thingId: string }) => {
      if (candidate.thingId === "t1") throw new Error("bus down");
    });
    const { ticker: t } = ticker(things, deliver);
    const marker = new OwnerMarker("owner-1");
    expect(await t.tick(marker)).toEqual({ delivered: 1, failed: 1 });
    expect(warn).toHaveBeenCalledWith("[reminders] notification delivery failed", expect.any(Error));
    expect(t.previousTick).toBe(T0 - 90_000);
    now = T0 + 600_000; // ten minutes later: the look-back reaches the failed one
    deliver.mockImplementation(async () => {});
    expect(await t.tick(marker)).toEqual({ delivered: 1, failed: 0 });
    expect(t.previousTick).toBe(now);
  });

  it("sends nothing for an inactive marker, and a click opens the thing only while the marker is active", async () => {
    const things = [thing({ reminders: [{ offsetMinutes: 0 }] })];
    const { ticker: t, deliver, openThing } = ticker(things);
    const other = new OwnerMarker("owner-2");
    expect(await t.tick(other)).toBeNull();
    expect(deliver).not.toHaveBeenCalled();
    const marker = new OwnerMarker("owner-1");
    await t.tick(marker);
    const onClick = (deliver.mock.calls[0] as unknown[])[1] as () => void;
    onClick();
    expect(openThing).toHaveBeenCalledWith("t1");
    marker.retire();
    onClick();
    expect(openThing).toHaveBeenCalledTimes(1);
  });

  it("a tick already running for the marker makes another return at once", async () => {
    let release!: () => void;
    const deliver = vi.fn(() => new Promise<void>((resolve) => (release = resolve)));
    const { ticker: t } = ticker([thing({ reminders: [{ offsetMinutes: 0 }] })], deliver);
    const marker = new OwnerMarker("owner-1");
    const first = t.tick(marker);
    expect(await t.tick(marker)).toBeNull();
    release();
    expect(await first).toEqual({ delivered: 1, failed: 0 });
  });

  it("reads only finite numbers from the stored map", () => {
    localStorage.setItem(FIRED_MAP_KEY, JSON.stringify({ a: 1, b: "2", c: null }));
    expect(readFiredMap()).toEqual({ a: 1 });
    localStorage.setItem(FIRED_MAP_KEY, "[1]");
    expect(readFiredMap()).toEqual({});
    localStorage.setItem(FIRED_MAP_KEY, "{");
    expect(readFiredMap()).toEqual({});
  });
});

describe("notification clicks", () => {
  it("opens and acknowledges each pending click, a thing not held included, and runs again when asked meanwhile", async () => {
    const clicks = [
      { token: 1, thingId: "held" },
      { token: 2, thingId: "missing" },
    ];
    const events: string[] = [];
    const consume: () => Promise<void> = createClickConsumer({
      readPending: async () => {
        const next = clicks.shift() ?? null;
        if (next?.token === 1) void consume(); // a click event while running
        return next;
      },
      acknowledge: async (token) => {
        events.push(`ack ${token}`);
      },
      openThing: (id) => events.push(`open ${id}`),
      live: () => true,
      warn: (message) => events.push(message),
    });
    await consume();
    expect(events).toEqual(["open held", "ack 1", "open missing", "ack 2"]);
  });

  it("stops when the view goes away and reports a failure", async () => {
    const events: string[] = [];
    let live = true;
    const consume = createClickConsumer({
      readPending: async () => ({ token: 1, thingId: "t" }),
      acknowledge: async () => {
        throw new Error("refused");
      },
      openThing: () => {
        events.push("open");
      },
      live: () => live,
      warn: (message) => events.push(message),
    });
    await consume();
    expect(events).toEqual(["open", "[reminders] notification click could not be consumed"]);
    live = false;
    await consume();
    expect(events).toHaveLength(2);
  });
});
