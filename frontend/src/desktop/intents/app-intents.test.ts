// App intents: the executor's answers for every action and failure code, the deterministic ids, the
// photo checks, and the bridge session that runs each request once and resolves each result once.
import { IDBFactory } from "fake-indexeddb";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { eventually } from "../../../test/eventually";
import { LocalThingsStore } from "../../host/store/local-things";
import { isIntentDataReady } from "./app-intents-bridge";
import { photoAttachmentId, thingIdForRequest, uuidV5 } from "./app-intent-ids";
import {
  AppIntentsBridgeSession,
  AppIntentsLoginSession,
  DATA_POLL_MS,
  DATA_WAIT_MS,
  type IntentsIpc,
} from "./intents-bridge-core";
import { loginBridgeActive } from "./login-bridge";
import { checkedPhotoBytes, preparePhoto, type ImageTools } from "./prepare-photo";
import {
  type AppIntentContext,
  type AppIntentRequest,
  type AttachmentEntry,
  buildNoteDoc,
  type CreateInput,
  type IntentThingRow,
  runAppIntent,
} from "./run-app-intent";

const REQUEST_ID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const THING_ID = "3f2504e04f8911d39a0c0305e82c3301";
const A = "a".repeat(32);
const B = "b".repeat(32);

function row(id: string, title: string, fields: Partial<IntentThingRow> = {}): IntentThingRow {
  return {
    id,
    title,
    kind: "task",
    role: "task",
    deletedAt: null,
    trashPurgedAt: null,
    sourceOrigin: "native",
    attachmentIds: [],
    ...fields,
  };
}

function request(action: string, payload: unknown = {}, requestId = REQUEST_ID): AppIntentRequest {
  return { requestId, action, payload, ownerId: "owner-1", sessionId: "s1" };
}

const PNG = btoa(String.fromCharCode(137, 80, 78, 71, 13, 10, 26, 10, 0));
const JPEG = btoa(String.fromCharCode(255, 216, 255, 224, 0));

function context(overrides: Partial<AppIntentContext> = {}) {
  const rows: IntentThingRow[] = [row(A, "Write Report"), row(B, "Groceries", { kind: "note" })];
  const events: string[] = [];
  const created: CreateInput[] = [];
  const ctx: AppIntentContext = {
    isCurrent: () => true,
    rows: async () => rows,
    row: async (id) => rows.find((held) => held.id === id),
    lists: () => [
      { id: "inbox", title: "收集箱" },
      { id: "c".repeat(32), title: "Work" },
    ],
    preparePhoto: async (photo) => ({
      file: new File(["x"], typeof photo.name === "string" ? photo.name : "p", { type: String(photo.mimeType) }),
    }),
    savePhoto: async (photo, thingId, attachmentId): Promise<AttachmentEntry> => {
      events.push(`save ${attachmentId}`);
      const key = `thing-attachment://${thingId}/${attachmentId}`;
      return {
        id: attachmentId,
        name: photo.file.name,
        type: photo.file.type,
        size: 1,
        url: key,
        storageKey: key,
        source: "local-upload",
      };
    },
    create: async (input) => {
      created.push(input);
      rows.push(
        row(input.externalId, input.title, { kind: input.kind, attachmentIds: input.attachments.map((a) => a.id) }),
      );
    },
    authorizeExecution: async () => {
      events.push("validate");
    },
    flush: async () => true,
    openToday: async () => true,
    openThing: async () => true,
    ...overrides,
  };
  return { ctx, rows, events, created };
}

describe("ids", () => {
  it.each([
    [REQUEST_ID, THING_ID],
    [THING_ID, THING_ID],
    ["not-a-uuid", null],
    ["3f2504e0-4f89-11d3-9a0c-0305e82c330", null],
  ])("thing id of %s", (requestId, id) => {
    expect(thingIdForRequest(requestId)).toBe(id);
  });

  it("photo attachment ids are version 5 UUIDs of '<request id>:<n>' in the URL namespace", async () => {
    expect(await photoAttachmentId("3f2504e0-4f89-11d3-9a0c-0305e82c3301", 0)).toBe("b79b2e8ace9a5c33a7e4843472e137b1");
    expect(await photoAttachmentId("3f2504e0-4f89-11d3-9a0c-0305e82c3301", 1)).toBe("ba4321b11470594ab344a014e29ea276");
    expect(await uuidV5("http://www.example.com/")).toMatch(
      /^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/,
    );
  });
});

describe("the executor", () => {
  it.each([
    ["query_lists with no filter", "query_lists", {}, ["inbox", "c".repeat(32)]],
    ["query_lists by id", "query_lists", { ids: ["inbox"] }, ["inbox"]],
    ["query_things by query, any case", "query_things", { query: "REPORT" }, [A]],
    ["query_things with an empty id list ignores the query", "query_things", { ids: [], query: "Report" }, []],
  ])("%s", async (_name, action, payload, ids) => {
    const { ctx, events } = context();
    const result = await runAppIntent(request(action, payload), ctx);
    expect(result.status).toBe("success");
    expect((result.data as { ownerId: string; entities: { id: string }[] }).entities.map((e) => e.id)).toEqual(ids);
    expect(events).toEqual([]); // queries only read
  });

  it("query results are cut to 50, or 100 with ids, and things are eligible ones only", async () => {
    const { ctx, rows } = context();
    rows.length = 0;
    for (let i = 0; i < 120; i++) rows.push(row(i.toString(16).padStart(32, "0"), `t${i}`));
    rows.push(
      row("d".repeat(32), "t-gone", { deletedAt: "x" }),
      row("e".repeat(32), "t-habit", { role: "habit" }),
      row("f".repeat(32), "t-cal", { sourceOrigin: "calendar" }),
    );
    const count = async (payload: unknown) =>
      ((await runAppIntent(request("query_things", payload), ctx)).data as { entities: unknown[] }).entities.length;
    expect(await count({})).toBe(50);
    expect(await count({ query: "t" })).toBe(50);
    expect(await count({ ids: rows.map((r) => r.id) })).toBe(100);
    const entity = (
      (await runAppIntent(request("query_things", { ids: [rows[0].id] }), ctx)).data as { entities: unknown[] }
    ).entities[0];
    expect(entity).toEqual({ id: rows[0].id, title: "t0", kind: "task", ownerId: "owner-1" });
  });

  const failure = (code: string, data?: unknown) =>
    data === undefined
      ? { status: "error", error: { code, message: code } }
      : { status: "error", data, error: { code, message: code } };

  it.each<[string, AppIntentRequest, Partial<AppIntentContext>, string]>([
    ["not current", request("query_lists"), { isCurrent: () => false }, "SESSION_CHANGED"],
    ["another expected owner", request("query_lists", { expectedOwnerId: "owner-2" }), {}, "SESSION_CHANGED"],
    ["another expected session", request("open_today", { expectedSessionId: "s2" }), {}, "SESSION_CHANGED"],
    ["Today not reached", request("open_today"), { openToday: async () => false }, "NAVIGATION_FAILED"],
    ["open_thing without an id", request("open_thing", {}), {}, "INVALID_ITEM"],
    ["open_thing with a bad id", request("open_thing", { thingId: "ABC" }), {}, "INVALID_ITEM"],
    ["open_thing of no eligible thing", request("open_thing", { thingId: "0".repeat(32) }), {}, "ITEM_UNAVAILABLE"],
    [
      "the item view not reached",
      request("open_thing", { thingId: A }),
      { openThing: async () => false },
      "NAVIGATION_FAILED",
    ],
    ["an unknown action", request("delete_everything"), {}, "UNSUPPORTED_ACTION"],
    ["create with a blank title", request("create_thing", { kind: "task", title: "  " }), {}, "INVALID_INPUT"],
    ["create of another kind", request("create_thing", { kind: "event", title: "x" }), {}, "INVALID_INPUT"],
    ["create with a bad request id", request("create_thing", { kind: "task", title: "x" }, "r-1"), {}, "INVALID_INPUT"],
    [
      "create with six photos",
      request("create_thing", {
        kind: "task",
        title: "x",
        photos: Array(6).fill({ mimeType: "image/png", dataBase64: PNG }),
      }),
      {},
      "INVALID_INPUT",
    ],
    [
      "create in a list that is not eligible",
      request("create_thing", { kind: "task", title: "x", listId: "gone" }),
      {},
      "LIST_UNAVAILABLE",
    ],
    [
      "create with a photo that does not prepare",
      request("create_thing", { kind: "task", title: "x", photos: [{ mimeType: "image/png", dataBase64: PNG }] }),
      { preparePhoto: async () => Promise.reject(new Error("INVALID_PHOTO")) },
      "INVALID_PHOTO",
    ],
  ])("%s", async (_name, req, overrides, code) => {
    const { ctx, created, events } = context(overrides);
    expect(await runAppIntent(req, ctx)).toEqual(failure(code));
    expect(created).toEqual([]);
    if (code === "INVALID_INPUT" || code === "INVALID_PHOTO") expect(events).toEqual([]);
  });

  it("open_today and open_thing validate with the queue first and answer their data", async () => {
    const { ctx, events } = context();
    expect(await runAppIntent(request("open_today"), ctx)).toEqual({ status: "success", data: { ownerId: "owner-1" } });
    expect(await runAppIntent(request("open_thing", { thingId: B }), ctx)).toEqual({
      status: "success",
      data: { id: B, title: "Groceries", kind: "note", ownerId: "owner-1" },
    });
    expect(events).toEqual(["validate", "validate"]);
  });

  it("a refused validation passes the queue's error on (the bridge makes it a result)", async () => {
    const { ctx } = context({ authorizeExecution: () => Promise.reject("INTENT_EXPIRED") });
    await expect(runAppIntent(request("open_today"), ctx)).rejects.toBe("INTENT_EXPIRED");
  });

  it("create_thing makes the thing with its photos, its note body and deterministic ids", async () => {
    const { ctx, created, events } = context();
    const photos = [
      { mimeType: "image/png", dataBase64: PNG, name: "a.png" },
      { mimeType: "image/jpeg", dataBase64: JPEG, name: "b.jpg" },
    ];
    const result = await runAppIntent(
      request("create_thing", { kind: "note", title: " Trip ", body: "line 1\r\n\nline 3", photos }),
      ctx,
    );
    expect(result).toEqual({
      status: "success",
      data: {
        id: THING_ID,
        title: "Trip",
        kind: "note",
        ownerId: "owner-1",
        photosSaved: 2,
        photosFailed: 0,
        persistence: "persisted",
      },
    });
    const ids = [await photoAttachmentId(REQUEST_ID, 0), await photoAttachmentId(REQUEST_ID, 1)];
    expect(events).toEqual(["validate", `save ${ids[0]}`, "validate", `save ${ids[1]}`, "validate"]);
    expect(created[0]).toMatchObject({ externalId: THING_ID, kind: "note", title: " Trip ", listId: "inbox" });
    expect(created[0].noteDoc.content).toEqual([
      { type: "paragraph", content: [{ type: "text", text: "line 1" }] },
      { type: "paragraph" },
      { type: "paragraph", content: [{ type: "text", text: "line 3" }] },
      {
        type: "attachment",
        attrs: {
          kind: "image",
          attachmentId: ids[0],
          state: "ready",
          display: "block",
          fileName: "a.png",
          width: null,
        },
      },
      {
        type: "attachment",
        attrs: {
          kind: "image",
          attachmentId: ids[1],
          state: "ready",
          display: "block",
          fileName: "b.jpg",
          width: null,
        },
      },
    ]);

    // The same request again answers from the thing it made; nothing is made twice.
    const again = await runAppIntent(
      request("create_thing", { kind: "note", title: "Trip", photos: [...photos, photos[0]] }),
      ctx,
    );
    expect(created).toHaveLength(1);
    expect(again).toEqual({
      status: "partial",
      data: {
        id: THING_ID,
        title: " Trip ",
        kind: "note",
        ownerId: "owner-1",
        photosSaved: 2,
        photosFailed: 1,
        persistence: "persisted",
      },
    });
  });

  it("a photo that fails to save makes the result partial; an unconfirmed write is PERSISTENCE_UNKNOWN", async () => {
    const photos = [
      { mimeType: "image/png", dataBase64: PNG },
      { mimeType: "image/png", dataBase64: PNG },
    ];
    let saves = 0;
    const partial = context({
      savePhoto: async (_photo, thingId, id) => {
        if (saves++ === 0) throw new Error("quota");
        return { id, name: "p", type: "image/png", size: 1, url: thingId, storageKey: thingId, source: "local-upload" };
      },
    });
    expect(
      await runAppIntent(request("create_thing", { kind: "task", title: "x", photos }), partial.ctx),
    ).toMatchObject({
      status: "partial",
      data: { photosSaved: 1, photosFailed: 1, persistence: "persisted" },
    });
    const unknown = context({ flush: async () => false });
    const data = {
      id: THING_ID,
      title: "x",
      kind: "task",
      ownerId: "owner-1",
      photosSaved: 0,
      photosFailed: 0,
      persistence: "unknown",
    };
    expect(await runAppIntent(request("create_thing", { kind: "task", title: "x" }), unknown.ctx)).toEqual(
      failure("PERSISTENCE_UNKNOWN", data),
    );
    const rerun = await runAppIntent(request("create_thing", { kind: "task", title: "x" }), unknown.ctx);
    expect(rerun).toMatchObject({
      status: "error",
      data: { persistence: "unknown" },
      error: { code: "PERSISTENCE_UNKNOWN" },
    });
  });

  it("a re-run whose thing is no longer eligible is ITEM_UNAVAILABLE; a session change midway stops the create", async () => {
    const gone = context();
    gone.rows.push(row(THING_ID, "x", { deletedAt: "2026-05-01" }));
    expect(await runAppIntent(request("create_thing", { kind: "task", title: "x" }), gone.ctx)).toEqual(
      failure("ITEM_UNAVAILABLE"),
    );
    let checks = 0;
    const changing = context({ isCurrent: () => checks++ < 1 });
    expect(await runAppIntent(request("create_thing", { kind: "task", title: "x" }), changing.ctx)).toEqual(
      failure("SESSION_CHANGED"),
    );
    expect(changing.created).toEqual([]);
  });

  it("a note body of an empty text has no paragraphs; a non-image attachment is a file block", () => {
    expect(buildNoteDoc("", [])).toEqual({ type: "doc", version: 1, content: [] });
    const entry: AttachmentEntry = {
      id: "x",
      name: "a.pdf",
      type: "application/pdf",
      size: 1,
      url: "",
      storageKey: "",
      source: "local-upload",
    };
    expect((buildNoteDoc("", [entry]).content[0] as { attrs: { kind: string } }).attrs.kind).toBe("file");
  });
});

describe("photo checks", () => {
  const bytes = (values: number[]) => btoa(String.fromCharCode(...values));
  it.each([
    ["a gif type", { mimeType: "image/gif", dataBase64: PNG }],
    ["PNG bytes said to be JPEG", { mimeType: "image/jpeg", dataBase64: PNG }],
    ["JPEG bytes said to be PNG", { mimeType: "image/png", dataBase64: JPEG }],
    ["no bytes", { mimeType: "image/png", dataBase64: "" }],
    ["not Base64", { mimeType: "image/png", dataBase64: "*&^" }],
    ["Base64 text over 14 MiB", { mimeType: "image/png", dataBase64: "A".repeat(14 * 1024 * 1024 + 1) }],
    ["no text", { mimeType: "image/png" }],
    // Every byte of each signature counts.
    ["PNG with a wrong second byte", { mimeType: "image/png", dataBase64: bytes([137, 0, 78, 71, 13, 10, 26, 10]) }],
    ["PNG with a wrong third byte", { mimeType: "image/png", dataBase64: bytes([137, 80, 0, 71, 13, 10, 26, 10]) }],
    ["PNG with a wrong fourth byte", { mimeType: "image/png", dataBase64: bytes([137, 80, 78, 0, 13, 10, 26, 10]) }],
    ["JPEG with a wrong second byte", { mimeType: "image/jpeg", dataBase64: bytes([255, 0, 255, 224]) }],
    ["JPEG with a wrong third byte", { mimeType: "image/jpeg", dataBase64: bytes([255, 216, 0, 224]) }],
  ])("%s is INVALID_PHOTO", (_name, photo) => {
    expect(() => checkedPhotoBytes(photo)).toThrow("INVALID_PHOTO");
  });

  it("accepts the signatures; bytes over 10 MiB are refused", () => {
    expect(checkedPhotoBytes({ mimeType: "image/png", dataBase64: PNG }).bytes.length).toBe(9);
    expect(checkedPhotoBytes({ mimeType: "image/jpeg", dataBase64: bytes([255, 216, 255]) }).mimeType).toBe(
      "image/jpeg",
    );
    const big = new Uint8Array(10 * 1024 * 1024 + 1);
    big.set([137, 80, 78, 71]);
    expect(() => checkedPhotoBytes({ mimeType: "image/png", dataBase64: Buffer.from(big).toString("base64") })).toThrow(
      "INVALID_PHOTO",
    );
  });

  function tools(
    width: number,
    height: number,
    encodedSize: number | null,
    fail = false,
  ): ImageTools & { sizes: number[][] } {
    const sizes: number[][] = [];
    return {
      sizes,
      decode: async () => {
        if (fail) throw new Error("not an image");
        return { width, height, source: {} as CanvasImageSource };
      },
      encode: async (_s, w, h) => {
        sizes.push([w, h]);
        return encodedSize === null ? null : new Blob([new Uint8Array(encodedSize)]);
      },
    };
  }

  it("scales the longer side to 2,048, keeps a smaller re-encoding under the new extension, else the decoded file", async () => {
    const t = tools(4096, 1024, 2);
    const smaller = await preparePhoto({ mimeType: "image/png", dataBase64: PNG, name: "shot.jpeg" }, t);
    expect(t.sizes).toEqual([[2048, 512]]);
    expect([smaller.file.name, smaller.file.type, smaller.file.size]).toEqual(["shot.png", "image/png", 2]);
    const unnamed = await preparePhoto({ mimeType: "image/jpeg", dataBase64: JPEG }, tools(10, 10, 1));
    expect(unnamed.file.name).toBe("image.jpg");
    const larger = await preparePhoto({ mimeType: "image/png", dataBase64: PNG, name: "a.png" }, tools(10, 10, 500));
    expect([larger.file.name, larger.file.size]).toEqual(["a.png", 9]);
    await expect(preparePhoto({ mimeType: "image/png", dataBase64: PNG }, tools(1, 1, 1, true))).rejects.toThrow(
      "INVALID_PHOTO",
    );
  });
});

describe("the bridge session", () => {
  let calls: string[];
  let logs: [string, unknown][];
  let pending: (() => void) | undefined;
  function ipc(answers: { ready?: unknown; pull?: unknown; resolve?: () => Promise<unknown> } = {}): IntentsIpc {
    return {
      ready: async (identity) => {
        calls.push(`ready ${identity.ownerId} ${identity.sessionId}`);
        return answers.ready ?? [];
      },
      pull: async () => {
        calls.push("pull");
        return answers.pull ?? [];
      },
      resolve: async (args) => {
        calls.push(
          `resolve ${args.requestId} ${args.result.status}${args.result.error ? " " + args.result.error.code : ""}`,
        );
        return answers.resolve ? answers.resolve() : null;
      },
      unready: async (sessionId) => {
        calls.push(`unready ${sessionId}`);
        return null;
      },
      listen: async (handler) => {
        pending = handler;
        calls.push("listen");
        return () => calls.push("unlisten");
      },
    };
  }
  beforeEach(() => {
    calls = [];
    logs = [];
    pending = undefined;
  });
  afterEach(() => vi.useRealTimers());
  const req = (requestId: string, ownerId = "owner-1", sessionId = "s1"): AppIntentRequest => ({
    requestId,
    action: "open_today",
    payload: {},
    ownerId,
    sessionId,
  });

  it("runs its own requests once each, in order, skipping other owners and sessions, and resolves each once", async () => {
    const run = vi.fn(async (r: AppIntentRequest) => ({ status: "success" as const, data: { id: r.requestId } }));
    const answer = [req("r1"), req("r2", "owner-2"), req("r3", "owner-1", "s2"), req("r1")];
    const bridge = new AppIntentsBridgeSession({
      ipc: ipc({ ready: answer }),
      ownerId: "owner-1",
      sessionId: "s1",
      isCurrent: () => true,
      run,
      log: (k, d) => logs.push([k, d]),
    });
    await bridge.start();
    expect(calls).toEqual(["listen", "ready owner-1 s1", "resolve r1 success"]);
    expect(run).toHaveBeenCalledTimes(1);
    bridge.stop();
    expect(calls.slice(-2)).toEqual(["unlisten", "unready s1"]);
  });

  it("a failed resolve forgets the id, so a later answer resolves it again with the same result", async () => {
    let failOnce = true;
    const run = vi.fn(async () => ({ status: "success" as const }));
    const bridge = new AppIntentsBridgeSession({
      ipc: ipc({
        ready: [req("r1")],
        pull: [req("r1")],
        resolve: async () => (failOnce ? ((failOnce = false), Promise.reject("gone")) : null),
      }),
      ownerId: "owner-1",
      sessionId: "s1",
      isCurrent: () => true,
      run,
      log: (k, d) => logs.push([k, d]),
    });
    await bridge.start();
    pending!();
    await eventually(() => expect(calls.filter((c) => c.startsWith("resolve"))).toHaveLength(2));
    expect(run).toHaveBeenCalledTimes(1);
    expect(logs).toEqual([["desktop-app-intent.bridge-failed", { error: "gone" }]]);
  });

  it.each([
    ["an error object", new Error("CREATE_REVERTED"), "CREATE_REVERTED"],
    ["a refused validation (not an error object)", "INTENT_EXPIRED", "UNKNOWN"],
  ])("a throw of %s becomes its failure result and is logged", async (_name, thrown, code) => {
    const bridge = new AppIntentsBridgeSession({
      ipc: ipc({ ready: [req("r1")] }),
      ownerId: "owner-1",
      sessionId: "s1",
      isCurrent: () => true,
      run: () => Promise.reject(thrown),
      log: (k, d) => logs.push([k, d]),
    });
    await bridge.start();
    expect(calls).toContain(`resolve r1 error ${code}`);
    expect(logs).toEqual([["desktop-app-intent.failed", { action: "open_today", code }]]);
  });

  it("waits up to 15 s for the data, then DATA_NOT_READY; without an owner, LOGIN_REQUIRED at once", async () => {
    vi.useFakeTimers();
    const base = {
      ipc: ipc({ ready: [req("r1")] }),
      sessionId: "s1",
      isCurrent: () => false,
      run: vi.fn(),
    };
    const waiting = new AppIntentsBridgeSession({ ...base, ownerId: "owner-1" }).start();
    await vi.advanceTimersByTimeAsync(DATA_WAIT_MS - 1);
    expect(calls.filter((call) => call.startsWith("resolve"))).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await waiting;
    expect(calls).toContain("resolve r1 error DATA_NOT_READY");
    calls = [];
    await new AppIntentsBridgeSession({
      ...base,
      ipc: ipc({ ready: [req("r1", null as unknown as string)] }),
      ownerId: null,
    }).start();
    expect(calls).toContain("resolve r1 error LOGIN_REQUIRED");
    expect(vi.getTimerCount()).toBe(0);
    expect(base.run).not.toHaveBeenCalled();
  });

  it("the page's data is ready once the stored owner matches and the local store has loaded", async () => {
    // Only the bridge's timers and clock are fake: the fake database schedules its work by its own,
    // and the page is idle whenever the store's pass asks (its idle moments are not timers here).
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    vi.stubGlobal("requestIdleCallback", (run: () => void) => setImmediate(run));
    localStorage.setItem("korvane-local-kvthings:owner", "owner-1");
    const store = new LocalThingsStore({ factory: new IDBFactory() });
    const run = vi.fn(async () => ({ status: "success" as const }));
    const bridge = new AppIntentsBridgeSession({
      ipc: ipc({ ready: [req("r1")] }),
      ownerId: "owner-1",
      sessionId: "s1",
      isCurrent: () => isIntentDataReady("owner-1", store),
      run,
    });
    const started = bridge.start();
    await vi.advanceTimersByTimeAsync(500);
    expect(run).not.toHaveBeenCalled();
    await store.load();
    await vi.advanceTimersByTimeAsync(DATA_POLL_MS);
    await started;
    expect(run).toHaveBeenCalledTimes(1);
    expect(calls).toContain("resolve r1 success");
    expect(isIntentDataReady("owner-2", store)).toBe(false);
    store.dropMemory();
    expect(isIntentDataReady("owner-1", store)).toBe(false);
    vi.unstubAllGlobals();
  });

  it("a bridge stopped while an execution waits never resolves it", async () => {
    vi.useFakeTimers();
    let current = false;
    const bridge = new AppIntentsBridgeSession({
      ipc: ipc({ ready: [req("r1")] }),
      ownerId: "owner-1",
      sessionId: "s1",
      isCurrent: () => current,
      run: async () => ({ status: "success" as const }),
    });
    const started = bridge.start();
    await eventually(() => expect(vi.getTimerCount()).toBe(1));
    bridge.stop();
    current = true;
    await vi.advanceTimersByTimeAsync(DATA_POLL_MS);
    await started;
    expect(calls.some((c) => c.startsWith("resolve"))).toBe(false);
    expect(calls).toContain("unready s1");
  });

  it("the login session declares no owner, pulls on each event, and withdraws on stop; failures are logged", async () => {
    const failing = ipc();
    failing.unready = () => Promise.reject("closed");
    const session = new AppIntentsLoginSession(failing, "login-s", (k, d) => logs.push([k, d]));
    await session.start();
    expect(calls).toEqual(["listen", "ready null login-s"]);
    pending!();
    session.stop();
    await eventually(() => expect(logs).toEqual([["desktop-app-intent.login-bridge-failed", { error: "closed" }]]));
    expect(calls).toEqual(["listen", "ready null login-s", "pull", "unlisten"]);
  });
});

describe("the sign-in page's bridge", () => {
  it.each([
    ["settled without a user", { isPending: false, data: null, error: null }, true],
    ["refused with 401", { isPending: false, data: null, error: { status: 401 } }, true],
    ["refused with 403", { isPending: false, data: null, error: { status: 403 } }, true],
    ["failed otherwise", { isPending: false, data: null, error: { status: 500 } }, false],
    ["still loading", { isPending: true, data: null, error: null }, false],
    ["signed in", { isPending: false, data: { user: { id: "u" } }, error: null }, false],
  ])("%s: active %s", (_name, session, active) => {
    expect(loginBridgeActive(session)).toBe(active);
  });
});
