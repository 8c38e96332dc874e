// @vitest-environment node
// The desktop fetch against a fake command invocation (Node's own Request and Response).
import { afterEach, describe, expect, it, vi } from "vitest";
import { eventually } from "../../../test/eventually";
import type { Commands, Invoke } from "../../native/commands";
import { REQUEST_BODY_LIMIT, RESPONSE_BODY_LIMIT, createDesktopFetch, installDesktopRuntime } from "./runtime";
import {
  createDesktopRuntimeState,
  getDesktopApiUrl,
  getDesktopRuntimeTransport,
  isDesktopHostQualified,
  type DesktopRuntimeConfig,
} from "./runtime-state";

const config: DesktopRuntimeConfig = { ownerId: "user-1", generation: 7, apiOrigin: "https://api.korvane.test" };

type HttpArgs = Commands["desktop_http_request"]["args"];
type Sent =
  | { command: "desktop_http_request"; args: HttpArgs }
  | { command: "desktop_http_cancel"; args: Commands["desktop_http_cancel"]["args"] };

type Answer = { status: number; headers: [string, string][]; body: number[] };

function bytesOf(text: string): number[] {
  return [...new TextEncoder().encode(text)];
}

function harness(
  answer: (request: HttpArgs["request"]) => Answer | Promise<Answer> = () => ({ status: 200, headers: [], body: [] }),
) {
  const sent: Sent[] = [];
  const invoke = (async (command: Sent["command"], args: Sent["args"]) => {
    sent.push({ command, args } as Sent);
    if (command === "desktop_http_request") return answer((args as HttpArgs).request);
    return null;
  }) as unknown as Invoke;
  const passThrough = vi.fn(async () => new Response("outside"));
  const state = createDesktopRuntimeState(config);
  const desktopFetch = createDesktopFetch(config, invoke, passThrough as unknown as typeof fetch, state);
  return {
    sent,
    state,
    passThrough,
    desktopFetch,
    requests: () => sent.flatMap((s) => (s.command === "desktop_http_request" ? [s] : [])),
  };
}

describe("runtime state", () => {
  it("notifies in subscription order, once per listener, and keeps signed-out until disposal", () => {
    const state = createDesktopRuntimeState(config);
    const seen: string[] = [];
    const a = () => seen.push("a");
    state.subscribe(a);
    state.subscribe(a);
    state.subscribe(() => seen.push("b"));
    state.setRemoteAuth("verified");
    state.setRemoteAuth("verified");
    expect(seen).toEqual(["a", "b"]);
    state.setRemoteAuth("signed-out");
    state.setRemoteAuth("verified");
    expect(state.getSnapshot().remoteAuth).toBe("signed-out");
    state.dispose();
    expect(state.getSnapshot()).toMatchObject({ disposed: true, remoteAuth: "signed-out" });
  });

  it.each([
    ["unknown", "unavailable"],
    ["verified", "unavailable"],
    ["rejected", "rejected"],
  ] as const)("going offline moves %s to %s", (before, after) => {
    const state = createDesktopRuntimeState(config);
    state.setRemoteAuth(before);
    state.setAppOffline(true);
    expect(state.getSnapshot()).toMatchObject({ appOffline: true, remoteAuth: after });
  });
});

describe("installDesktopRuntime", () => {
  let uninstall: (() => void) | undefined;
  afterEach(() => {
    uninstall?.();
    uninstall = undefined;
  });

  it.each([
    ["a trailing slash", { apiOrigin: "https://api.korvane.test/" }],
    ["a path", { apiOrigin: "https://api.korvane.test/x" }],
    ["an empty owner", { ownerId: "" }],
    ["generation 0", { generation: 0 }],
    ["an ftp origin", { apiOrigin: "ftp://api.korvane.test" }],
  ])("refuses %s with DESKTOP_RUNTIME_CONFIG_INVALID", (_name, change) => {
    expect(() => installDesktopRuntime({ ...config, ...change }, (async () => null) as unknown as Invoke)).toThrow(
      "DESKTOP_RUNTIME_CONFIG_INVALID",
    );
    expect(getDesktopRuntimeTransport()).toBeNull();
  });

  it("installs once, replaces the global fetch, and puts everything back", () => {
    const before = globalThis.fetch;
    uninstall = installDesktopRuntime(config, (async () => null) as unknown as Invoke);
    expect(globalThis.fetch).not.toBe(before);
    expect(() => installDesktopRuntime(config, (async () => null) as unknown as Invoke)).toThrow(
      "DESKTOP_RUNTIME_ALREADY_INSTALLED",
    );
    expect(isDesktopHostQualified("user-1")).toBe(true);
    expect(isDesktopHostQualified("user-2")).toBe(false);
    expect(getDesktopApiUrl("/api/trpc/x")).toBe("https://api.korvane.test/api/trpc/x");
    const state = getDesktopRuntimeTransport()!.state;
    uninstall();
    uninstall = undefined;
    expect(globalThis.fetch).toBe(before);
    expect(state.getSnapshot().disposed).toBe(true);
    expect(getDesktopRuntimeTransport()).toBeNull();
    expect(getDesktopApiUrl("/api/x")).toBe("/api/x");
  });
});

describe("request resolution", () => {
  it.each([
    ["a bare path", "/api/trpc/things.list", "/api/trpc/things.list"],
    ["the API origin", "https://api.korvane.test/api/trpc?batch=1", "/api/trpc?batch=1"],
    ["the app's own origin", "korvane://localhost/api/auth/get-session?x=1", "/api/auth/get-session?x=1"],
  ])("bridges %s", async (_name, url, path) => {
    const h = harness(() => ({ status: 200, headers: [], body: bytesOf("{}") }));
    await h.desktopFetch(url);
    expect(h.requests()[0].args.request.path).toBe(path);
    expect(h.passThrough).not.toHaveBeenCalled();
  });

  it.each([
    ["an external URL", "https://example.test/api/x"],
    ["a path outside /api/ on the API origin", "https://api.korvane.test/assets/x.png"],
    ["the app's own origin with a port", "korvane://localhost:8/api/x"],
  ])("passes %s through untouched, even offline or disposed", async (_name, url) => {
    const h = harness();
    h.state.setAppOffline(true);
    h.state.dispose();
    await expect((await h.desktopFetch(url)).text()).resolves.toBe("outside");
    expect(h.passThrough).toHaveBeenCalledTimes(1);
    expect(h.sent).toEqual([]);
  });

  it.each([
    ["a backslash off the API", "https://example.test\\x"],
    ["a fragment", "/api/trpc#x"],
    ["an empty fragment", "/api/trpc#"],
    ["credentials", "https://a:b@api.korvane.test/api/trpc"],
  ])("refuses %s with DESKTOP_PATH_DENIED", async (_name, url) => {
    const h = harness();
    await expect(h.desktopFetch(url)).rejects.toThrow("DESKTOP_PATH_DENIED");
    expect(h.sent).toEqual([]);
  });
});

describe("paths × methods", () => {
  const cases: [string, string, string | null][] = [
    ["/api/trpc", "POST", null],
    ["/api/trpc/things.list", "GET", null],
    ["/api/trpc/things.list", "HEAD", null],
    ["/api/trpcx", "GET", "DESKTOP_PATH_DENIED"],
    ["/api/auth/get-session", "POST", null],
    ["/api/auth/sign-in/email", "POST", "DESKTOP_PATH_DENIED"],
    ["/api/auth/sign-out", "PUT", "DESKTOP_METHOD_DENIED"],
    ["/api/trpc/x", "DELETE", "DESKTOP_METHOD_DENIED"],
    ["/api/billing/membership", "GET", null],
    ["/api/billing/catalog", "POST", "DESKTOP_METHOD_DENIED"],
    ["/api/billing/orders/ab_C-9/detail", "GET", null],
    ["/api/billing/orders/ab_C-9/detail", "POST", "DESKTOP_METHOD_DENIED"],
    ["/api/billing/orders/a.b/detail", "GET", "DESKTOP_PATH_DENIED"],
    ["/api/billing/orders//detail", "GET", "DESKTOP_PATH_DENIED"],
    ["/api/sync/events", "GET", "DESKTOP_PATH_DENIED"],
  ];
  it.each(cases)("%s %s", async (path, method, code) => {
    const h = harness(() => ({ status: 200, headers: [], body: bytesOf("null") }));
    const outcome = h.desktopFetch(path, { method, body: method === "POST" || method === "PUT" ? "{}" : undefined });
    if (code) {
      await expect(outcome).rejects.toThrow(code);
      expect(h.sent).toEqual([]);
    } else {
      await expect(outcome).resolves.toBeInstanceOf(Response);
      expect(h.requests()[0].args.request).toMatchObject({ method, generation: 7 });
    }
  });
});

describe("headers", () => {
  it("passes the allowed headers in any case, in the request's order, lower-cased", async () => {
    const h = harness();
    await h.desktopFetch("/api/trpc/x", {
      method: "POST",
      body: "{}",
      headers: { ACCEPT: "application/json", "Content-Type": "application/json", "x-trpc-source": "desktop" },
    });
    expect(h.requests()[0].args.request.headers).toEqual([
      ["accept", "application/json"],
      ["content-type", "application/json"],
      ["x-trpc-source", "desktop"],
    ]);
  });

  it("refuses any other header before anything is sent", async () => {
    const h = harness();
    await expect(h.desktopFetch("/api/trpc/x", { headers: { Authorization: "Bearer x" } })).rejects.toThrow(
      "DESKTOP_FORBIDDEN_HEADER",
    );
    expect(h.sent).toEqual([]);
  });
});

describe("bodies", () => {
  it("sends 33,554,432 bytes and refuses one more before any invoke", async () => {
    const h = harness();
    const limit = new Uint8Array(REQUEST_BODY_LIMIT);
    limit[REQUEST_BODY_LIMIT - 1] = 255;
    await h.desktopFetch("/api/trpc/x", { method: "POST", body: limit });
    const sentBody = h.requests()[0].args.request.body as number[];
    expect(sentBody.length).toBe(REQUEST_BODY_LIMIT);
    expect(sentBody[REQUEST_BODY_LIMIT - 1]).toBe(255);
    const over = harness();
    await expect(
      over.desktopFetch("/api/trpc/x", { method: "POST", body: new Uint8Array(REQUEST_BODY_LIMIT + 1) }),
    ).rejects.toThrow("DESKTOP_REQUEST_TOO_LARGE");
    expect(over.sent).toEqual([]);
  }, 60_000);

  it("refuses a streamed body", async () => {
    const h = harness();
    const body = new ReadableStream({ start: (c) => c.close() });
    await expect(
      h.desktopFetch("/api/trpc/x", { method: "POST", body, duplex: "half" } as RequestInit),
    ).rejects.toThrow("DESKTOP_STREAMING_UPLOAD_UNSUPPORTED");
  });

  it.each([
    ["a stream", () => new ReadableStream({ start: (c) => c.close() })],
    ["text (to the page its body is a stream all the same)", () => "{}"],
  ])("refuses a Request object whose body was made from %s, before anything is sent", async (_name, body) => {
    const h = harness();
    const request = new Request("https://api.korvane.test/api/trpc/x", {
      method: "POST",
      body: body(),
      duplex: "half",
    } as RequestInit);
    await expect(h.desktopFetch(request)).rejects.toThrow("DESKTOP_STREAMING_UPLOAD_UNSUPPORTED");
    await expect(h.desktopFetch(request, { body: null })).rejects.toThrow("DESKTOP_STREAMING_UPLOAD_UNSUPPORTED");
    expect(h.sent).toEqual([]);
  });

  it("sends a Request object without a body, or with the body its options give", async () => {
    const h = harness();
    await h.desktopFetch(new Request("https://api.korvane.test/api/trpc/x"));
    const withBody = new Request("https://api.korvane.test/api/trpc/y", { method: "POST", body: "old" });
    await h.desktopFetch(withBody, { body: "new" });
    expect(h.requests().map((r) => [r.args.request.path, r.args.request.body])).toEqual([
      ["/api/trpc/x", null],
      ["/api/trpc/y", bytesOf("new")],
    ]);
  });

  it("sends null for no body", async () => {
    const h = harness();
    await h.desktopFetch("/api/trpc/x");
    expect(h.requests()[0].args.request.body).toBeNull();
  });
});

describe("answers × statuses", () => {
  it.each([
    [204, "GET", ""],
    [205, "GET", ""],
    [304, "GET", ""],
    [200, "HEAD", ""],
    [200, "GET", "hello"],
    [500, "GET", "hello"],
  ])("status %i for %s gives the body %j", async (status, method, text) => {
    const h = harness(() => ({ status, headers: [["content-type", "text/plain"]], body: bytesOf("hello") }));
    const response = await h.desktopFetch("/api/trpc/x", { method });
    expect(response.status).toBe(status);
    expect(await response.text()).toBe(text);
    expect(response.headers.get("content-type")).toBe("text/plain");
  });

  it.each([
    [{ status: 199, headers: [], body: [] }, "DESKTOP_RESPONSE_INVALID"],
    [{ status: 600, headers: [], body: [] }, "DESKTOP_RESPONSE_INVALID"],
    [{ status: 200.5, headers: [], body: [] }, "DESKTOP_RESPONSE_INVALID"],
    [{ status: 200, headers: [], body: [256] }, "DESKTOP_RESPONSE_INVALID"],
    [{ status: 200, headers: [], body: "x" }, "DESKTOP_RESPONSE_INVALID"],
    [{ status: 200, headers: [["Set-Cookie", "a=1"]], body: [] }, "DESKTOP_RESPONSE_HEADER_DENIED"],
  ])("%j fails with %s and makes the state unavailable", async (answer, code) => {
    const h = harness(() => answer as Answer);
    await expect(h.desktopFetch("/api/trpc/x")).rejects.toThrow(code);
    expect(h.state.getSnapshot().remoteAuth).toBe("unavailable");
  });

  it("refuses an answer body over 67,108,864 bytes before reading any byte of it", async () => {
    // An array as the bridge hands it over, of any length, whose bytes are counted as they are read.
    const body = (length: number) => {
      let reads = 0;
      const proxy = new Proxy([] as number[], {
        get(target, key, receiver) {
          if (key === "length") return length;
          if (typeof key === "string" && /^\d+$/.test(key)) {
            // Reading a body this long would take minutes: stop early so a missing check fails fast.
            if (++reads > 16) throw new Error("the body was read");
            return 65;
          }
          return Reflect.get(target, key, receiver) as unknown;
        },
      });
      return { proxy, reads: () => reads };
    };
    const over = body(RESPONSE_BODY_LIMIT + 1);
    const refused = harness(() => ({ status: 200, headers: [], body: over.proxy }));
    await expect(refused.desktopFetch("/api/trpc/x")).rejects.toThrow("DESKTOP_RESPONSE_INVALID");
    expect(over.reads()).toBe(0);
    const small = body(3);
    const taken = harness(() => ({ status: 200, headers: [], body: small.proxy }));
    expect(await (await taken.desktopFetch("/api/trpc/x")).text()).toBe("AAA");
    expect(small.reads()).toBe(3);
  });

  it.each([
    [401, "rejected"],
    [403, "rejected"],
    [500, "unknown"],
  ])("status %i leaves the state %s and still answers", async (status, auth) => {
    const h = harness(() => ({ status, headers: [], body: [] }));
    expect((await h.desktopFetch("/api/trpc/x")).status).toBe(status);
    expect(h.state.getSnapshot().remoteAuth).toBe(auth);
  });

  it.each([
    ['{"user":{"id":"user-1"},"session":{}}', "verified", null],
    ["null", "rejected", null],
    ['{"session":null,"user":null}', "rejected", null],
    ['{"user":{"id":"user-2"}}', "rejected", "DESKTOP_OWNER_MISMATCH"],
  ])("get-session answering %s: %s", async (body, auth, code) => {
    const h = harness(() => ({ status: 200, headers: [["content-type", "application/json"]], body: bytesOf(body) }));
    const outcome = h.desktopFetch("/api/auth/get-session");
    if (code) await expect(outcome).rejects.toThrow(code);
    else expect(await (await outcome).text()).toBe(body);
    expect(h.state.getSnapshot().remoteAuth).toBe(auth);
  });

  it("keeps signed-out after a sign-out whatever later answers say", async () => {
    const h = harness((request) =>
      request.path === "/api/auth/sign-out"
        ? { status: 200, headers: [], body: bytesOf('{"success":true}') }
        : { status: 200, headers: [], body: bytesOf('{"user":{"id":"user-1"}}') },
    );
    await h.desktopFetch("/api/auth/sign-out", { method: "POST" });
    await h.desktopFetch("/api/auth/get-session");
    expect(h.state.getSnapshot().remoteAuth).toBe("signed-out");
  });

  it.each([
    ["DESKTOP_REMOTE_AUTH_REJECTED", "rejected"],
    ["DESKTOP_OWNER_MISMATCH", "rejected"],
    ["DESKTOP_NETWORK_FAILED", "unavailable"],
    ["DESKTOP_GENERATION_CHANGED", "unavailable"],
  ])("a native refusal %s reaches the caller as itself and makes the state %s", async (code, auth) => {
    const h = harness(() => {
      throw code;
    });
    await expect(h.desktopFetch("/api/trpc/x")).rejects.toThrow(new Error(code));
    expect(h.state.getSnapshot().remoteAuth).toBe(auth);
  });

  it("turns a refusal that is neither an exception nor text into DESKTOP_NETWORK_FAILED", async () => {
    const h = harness(() => {
      throw 42;
    });
    await expect(h.desktopFetch("/api/trpc/x")).rejects.toThrow("DESKTOP_NETWORK_FAILED");
  });
});

describe("the verified watermark", () => {
  it("request 3 verifies; request 2 failing keeps verified; request 4 failing makes it unavailable", async () => {
    const pending = new Map<number, { resolve: (a: Answer) => void; reject: (e: unknown) => void }>();
    const h = harness(
      (request) =>
        new Promise<Answer>((resolve, reject) =>
          pending.set(Number(String(request.requestId).split(":").at(-1)), { resolve, reject }),
        ),
    );
    const results = [
      h.desktopFetch("/api/trpc/a").catch((e: Error) => e.message),
      h.desktopFetch("/api/trpc/b").catch((e: Error) => e.message),
      h.desktopFetch("/api/auth/get-session"),
      h.desktopFetch("/api/trpc/d").catch((e: Error) => e.message),
    ];
    await eventually(() => expect(pending.size).toBe(4));
    pending.get(3)!.resolve({ status: 200, headers: [], body: bytesOf('{"user":{"id":"user-1"}}') });
    await results[2];
    expect(h.state.getSnapshot().remoteAuth).toBe("verified");
    pending.get(2)!.reject("DESKTOP_NETWORK_FAILED");
    expect(await results[1]).toBe("DESKTOP_NETWORK_FAILED");
    expect(h.state.getSnapshot().remoteAuth).toBe("verified");
    pending.get(4)!.reject("DESKTOP_NETWORK_FAILED");
    expect(await results[3]).toBe("DESKTOP_NETWORK_FAILED");
    expect(h.state.getSnapshot().remoteAuth).toBe("unavailable");
    pending.get(1)!.resolve({ status: 200, headers: [], body: [] });
    await results[0];
  });
});

describe("abort", () => {
  it("rejects at once, sends exactly one cancel with the same id and generation, and leaves the state", async () => {
    const h = harness(() => new Promise<Answer>(() => {}));
    const controller = new AbortController();
    const outcome = h.desktopFetch("/api/trpc/x", { signal: controller.signal });
    await eventually(() => expect(h.requests().length).toBe(1));
    controller.abort();
    await expect(outcome).rejects.toMatchObject({ name: "AbortError", message: "The request was aborted" });
    const cancels = h.sent.filter((s) => s.command === "desktop_http_cancel");
    expect(cancels).toEqual([
      { command: "desktop_http_cancel", args: { requestId: h.requests()[0].args.request.requestId, generation: 7 } },
    ]);
    expect(h.state.getSnapshot().remoteAuth).toBe("unknown");
  });

  it("an already aborted signal fails before anything is sent; ids count only requests that were sent", async () => {
    const h = harness();
    await expect(h.desktopFetch("/api/trpc/x", { signal: AbortSignal.abort() })).rejects.toMatchObject({
      name: "AbortError",
    });
    await h.desktopFetch("/api/trpc/x");
    expect(h.requests()[0].args.request.requestId).toMatch(/^[0-9a-f-]{36}:1$/);
  });

  it.each([
    ["disposed", (h: ReturnType<typeof harness>) => h.state.dispose(), "DESKTOP_RUNTIME_DISPOSED"],
    ["offline", (h: ReturnType<typeof harness>) => h.state.setAppOffline(true), "DESKTOP_APP_OFFLINE"],
  ])("a %s runtime refuses before sending", async (_name, change, code) => {
    const h = harness();
    change(h);
    await expect(h.desktopFetch("/api/trpc/x")).rejects.toThrow(code);
    expect(h.sent).toEqual([]);
  });
});

describe("attachment views", () => {
  it.each([
    ["/api/attachments/view", "DESKTOP_ATTACHMENT_KEY_DENIED"],
    ["/api/attachments/view?key=", "DESKTOP_ATTACHMENT_KEY_DENIED"],
    ["/api/attachments/view?key=a&key=b", "DESKTOP_ATTACHMENT_KEY_DENIED"],
    ["/api/attachments/view?key=a&size=1", "DESKTOP_ATTACHMENT_KEY_DENIED"],
    // A valid view reaches the download client, which needs a verified identity.
    ["/api/attachments/view?key=things/u/a&download=1", "DESKTOP_REMOTE_AUTH_REQUIRED"],
  ])("%s: %s", async (url, code) => {
    const h = harness();
    await expect(h.desktopFetch(url)).rejects.toThrow(code);
    expect(h.requests()).toEqual([]);
  });

  it("refuses POST", async () => {
    const h = harness();
    await expect(h.desktopFetch("/api/attachments/view?key=a", { method: "POST", body: "x" })).rejects.toThrow(
      "DESKTOP_METHOD_DENIED",
    );
  });
});
