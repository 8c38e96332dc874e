// The desktop runtime: the page side of the native HTTP bridge. Once installed, the page's global
// fetch sends every request aimed at the service's API to `desktop_http_request` (and cancels it with
// `desktop_http_cancel` on abort), turns the answer back into a standard Response, and keeps the
// page's view of whether the service still accepts the bound identity (`remoteAuth`) in the
// runtime's state (runtime-state.ts), which every other runtime client (sync, transfers, recovery,
// offline mode, login, the identity boundary) reads and writes.
//
// One runtime per page: the entry installs it once after accepting the bootstrap record and never
// uninstalls it; a new identity means a new page load with a new generation.
import type { Invoke } from "../../native/commands";
import { inDesktopShell, toByteArray } from "../../native/ipc";
import { streamDesktopAttachment } from "./attachment-download";
import { installDesktopAuthRecovery } from "./auth-recovery";
import { registerDesktopAuthTransport } from "./auth-client-options";
import {
  abortError,
  createDesktopRuntimeState,
  type DesktopRuntimeConfig,
  type DesktopRuntimeState,
  type DesktopRuntimeTransport,
  getDesktopRuntimeTransport,
  isLocalAppUrl,
  setDesktopRuntimeTransport,
} from "./runtime-state";

export const REQUEST_BODY_LIMIT = 33_554_432;
export const RESPONSE_BODY_LIMIT = 67_108_864;

const REQUEST_HEADERS = new Set([
  "accept",
  "accept-language",
  "content-type",
  "cache-control",
  "trpc-accept",
  "x-trpc-source",
  "x-request-id",
]);
const RESPONSE_HEADERS = new Set(["content-type", "cache-control", "retry-after"]);
const BILLING_PATHS = new Set(["/api/billing/membership", "/api/billing/catalog", "/api/billing/orders"]);
const BILLING_ORDER_DETAIL = /^\/api\/billing\/orders\/[A-Za-z0-9_-]+\/detail$/;
const GET_SESSION_PATH = "/api/auth/get-session";
const SIGN_OUT_PATH = "/api/auth/sign-out";
const ATTACHMENT_VIEW_PATH = "/api/attachments/view";

function fail(code: string): never {
  throw new Error(code);
}

function isValidConfig(config: DesktopRuntimeConfig, parsed: URL): boolean {
  return (
    typeof config.ownerId === "string" &&
    config.ownerId !== "" &&
    Number.isSafeInteger(config.generation) &&
    config.generation >= 1 &&
    (parsed.protocol === "http:" || parsed.protocol === "https:") &&
    parsed.origin === config.apiOrigin
  );
}

function requestIdPrefix(generation: number): string {
  if (typeof globalThis.crypto?.randomUUID === "function") return globalThis.crypto.randomUUID();
  return `${generation}-${Math.random().toString(36).slice(2)}`;
}

/** The methods a bridged path allows, or null for a path outside the allow-list. */
function allowedMethods(pathname: string): readonly string[] | null {
  if (BILLING_PATHS.has(pathname) || BILLING_ORDER_DETAIL.test(pathname)) return ["GET"];
  if (pathname === "/api/trpc" || pathname.startsWith("/api/trpc/")) return ["GET", "POST", "HEAD"];
  if (pathname === GET_SESSION_PATH || pathname === SIGN_OUT_PATH) return ["GET", "POST", "HEAD"];
  if (pathname === ATTACHMENT_VIEW_PATH) return ["GET"];
  return null;
}

function inputText(input: RequestInfo | URL): string {
  if (typeof Request !== "undefined" && input instanceof Request) return input.url;
  if (input instanceof URL) return input.href;
  // Any other object becomes its text, as fetch itself makes it: a Request of another realm reads
  // "[object Request]", which no bridged path matches.
  // eslint-disable-next-line @typescript-eslint/no-base-to-string
  return String(input);
}

function isReadableStream(body: unknown): boolean {
  return typeof ReadableStream !== "undefined" && body instanceof ReadableStream;
}

/**
 * Whether a `Request` input brings a body of its own that the options do not replace. To the page
 * such a body is a stream whatever it was made from (the engines give no standard way to tell a
 * streamed one from text), so it is refused like a stream given in the options rather than read to
 * its end; the front end's callers pass their bodies in the options.
 */
function carriesRequestBody(input: RequestInfo | URL, init: RequestInit | undefined): boolean {
  return (
    typeof Request !== "undefined" && input instanceof Request && input.body !== null && (init?.body ?? null) === null
  );
}

function checkUsable(state: DesktopRuntimeState): void {
  const snapshot = state.getSnapshot();
  if (snapshot.disposed) fail("DESKTOP_RUNTIME_DISPOSED");
  if (snapshot.appOffline) fail("DESKTOP_APP_OFFLINE");
}

/** Reads a body to bytes, failing with the abort error when `signal` aborts first. */
async function readBody(request: Request, signal: AbortSignal): Promise<Uint8Array | null> {
  if (request.body === null) return null;
  const read = request.arrayBuffer();
  let onAbort: (() => void) | undefined;
  const aborted = new Promise<never>((_, reject) => {
    onAbort = () => reject(abortError());
    signal.addEventListener("abort", onAbort, { once: true });
  });
  try {
    return new Uint8Array(await Promise.race([read, aborted]));
  } finally {
    signal.removeEventListener("abort", onAbort!);
  }
}

interface BridgeAnswer {
  status: number;
  headers: [string, string][];
  body: Uint8Array<ArrayBuffer>;
}

/** Checks the native answer's shape; the body comes back as bytes. */
function validateAnswer(answer: unknown): BridgeAnswer {
  if (!answer || typeof answer !== "object") fail("DESKTOP_RESPONSE_INVALID");
  const { status, headers, body } = answer as { status: unknown; headers: unknown; body: unknown };
  if (typeof status !== "number" || !Number.isInteger(status) || status < 200 || status > 599)
    fail("DESKTOP_RESPONSE_INVALID");
  if (!Array.isArray(body) || body.length > RESPONSE_BODY_LIMIT) fail("DESKTOP_RESPONSE_INVALID");
  const bytes = new Uint8Array(body.length);
  for (let i = 0; i < body.length; i++) {
    const value: unknown = body[i];
    if (typeof value !== "number" || !Number.isInteger(value) || value < 0 || value > 255)
      fail("DESKTOP_RESPONSE_INVALID");
    bytes[i] = value;
  }
  if (!Array.isArray(headers)) fail("DESKTOP_RESPONSE_INVALID");
  const pairs: [string, string][] = [];
  for (const pair of headers as unknown[]) {
    if (!Array.isArray(pair) || pair.length !== 2 || typeof pair[0] !== "string" || typeof pair[1] !== "string")
      fail("DESKTOP_RESPONSE_INVALID");
    if (!RESPONSE_HEADERS.has(pair[0].toLowerCase())) fail("DESKTOP_RESPONSE_HEADER_DENIED");
    pairs.push([pair[0], pair[1]]);
  }
  return { status, headers: pairs, body: bytes };
}

/** The user id of a get-session body: where it is an object with a `user` object that has an `id`. */
function sessionUserId(body: unknown): { found: false } | { found: true; id: unknown } {
  if (!body || typeof body !== "object") return { found: false };
  const user = (body as { user?: unknown }).user;
  if (!user || typeof user !== "object" || !("id" in user)) return { found: false };
  return { found: true, id: (user as { id: unknown }).id };
}

/**
 * The desktop fetch: requests aimed at the API origin's "/api/" go through the bridge; every other
 * request goes to `passThrough` unchanged.
 */
export function createDesktopFetch(
  config: DesktopRuntimeConfig,
  invoke: Invoke,
  passThrough: typeof fetch,
  state: DesktopRuntimeState,
): typeof fetch {
  const prefix = requestIdPrefix(config.generation);
  let counter = 0;
  let watermark = 0;

  async function bridged(input: RequestInfo | URL, init: RequestInit | undefined, url: URL): Promise<Response> {
    checkUsable(state);
    const methods = allowedMethods(url.pathname);
    if (!methods) fail("DESKTOP_PATH_DENIED");
    if (isReadableStream(init?.body) || carriesRequestBody(input, init)) fail("DESKTOP_STREAMING_UPLOAD_UNSUPPORTED");
    const request =
      typeof Request !== "undefined" && input instanceof Request
        ? new Request(input, init)
        : new Request(url.href, init);
    if (request.signal.aborted) throw abortError();

    const method = request.method.toUpperCase();
    const billing = BILLING_PATHS.has(url.pathname) || BILLING_ORDER_DETAIL.test(url.pathname);
    if ((billing && method !== "GET") || !["GET", "POST", "HEAD"].includes(method)) fail("DESKTOP_METHOD_DENIED");
    const headers: [string, string][] = [];
    for (const [name, value] of request.headers) {
      if (!REQUEST_HEADERS.has(name.toLowerCase())) fail("DESKTOP_FORBIDDEN_HEADER");
      headers.push([name.toLowerCase(), value]);
    }

    if (url.pathname === ATTACHMENT_VIEW_PATH) {
      if (method !== "GET" || request.body !== null) fail("DESKTOP_METHOD_DENIED");
      const keys = [...url.searchParams.keys()];
      const storageKeys = url.searchParams.getAll("key");
      if (
        storageKeys.length !== 1 ||
        storageKeys[0] === "" ||
        keys.some((name) => name !== "key" && name !== "download")
      )
        fail("DESKTOP_ATTACHMENT_KEY_DENIED");
      return streamDesktopAttachment(storageKeys[0], invoke, state, request.signal);
    }

    const body = await readBody(request, request.signal);
    if (body && body.length > REQUEST_BODY_LIMIT) fail("DESKTOP_REQUEST_TOO_LARGE");
    if (request.signal.aborted) throw abortError();

    const n = ++counter;
    const requestId = `${prefix}:${n}`;
    const generation = config.generation;
    let aborted = false;
    let rejectAbort: (error: unknown) => void = () => {};
    const abortRace = new Promise<never>((_, reject) => {
      rejectAbort = reject;
    });
    abortRace.catch(() => {
      // An abort that nobody races yet is not unhandled: the race below reports it.
    });
    const onAbort = () => {
      aborted = true;
      rejectAbort(abortError());
      invoke("desktop_http_cancel", { requestId, generation }).catch(() => {
        // The fetch has already failed with the abort: a request the native side still runs
        // (another generation, swept there, or no room to remember the id) answers to nobody.
      });
    };
    request.signal.addEventListener("abort", onAbort, { once: true });
    try {
      const answer = await Promise.race([
        invoke("desktop_http_request", {
          request: {
            requestId,
            generation,
            path: url.pathname + url.search,
            method,
            headers,
            body: body ? toByteArray(body) : null,
          },
        }),
        abortRace,
      ]);
      if (aborted) throw abortError();
      checkUsable(state);
      const checked = validateAnswer(answer);
      const empty = checked.status === 204 || checked.status === 205 || checked.status === 304 || method === "HEAD";
      const response = new Response(empty ? null : checked.body, {
        status: checked.status,
        headers: checked.headers,
      });
      if (checked.status === 401 || checked.status === 403) state.setRemoteAuth("rejected");
      const ok = checked.status >= 200 && checked.status <= 299;
      if (url.pathname === GET_SESSION_PATH && ok) {
        const parsed: unknown = JSON.parse(await response.clone().text());
        if (aborted) throw abortError();
        checkUsable(state);
        const user = sessionUserId(parsed);
        if (user.found && user.id !== config.ownerId) {
          state.setRemoteAuth("rejected");
          fail("DESKTOP_OWNER_MISMATCH");
        } else if (user.found) {
          watermark = Math.max(watermark, n);
          state.setRemoteAuth("verified");
        } else {
          state.setRemoteAuth("rejected");
        }
      } else if (url.pathname === SIGN_OUT_PATH && ok) {
        state.setRemoteAuth("signed-out");
      }
      checkUsable(state);
      if (aborted) throw abortError();
      return response;
    } catch (error) {
      const message = error instanceof Error ? error.message : typeof error === "string" ? error : "";
      if (!aborted && (message === "DESKTOP_OWNER_MISMATCH" || message === "DESKTOP_REMOTE_AUTH_REJECTED"))
        state.setRemoteAuth("rejected");
      const snapshot = state.getSnapshot();
      const superseded = n < watermark && snapshot.remoteAuth === "verified";
      if (!aborted && !snapshot.disposed && snapshot.remoteAuth !== "rejected" && !superseded)
        state.setRemoteAuth("unavailable");
      if (error !== null && typeof error === "object") throw error;
      if (typeof error === "string") throw new Error(error);
      throw new Error("DESKTOP_NETWORK_FAILED");
    } finally {
      request.signal.removeEventListener("abort", onAbort);
    }
  }

  return async function desktopFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
    const text = inputText(input);
    if (text.includes("\\")) fail("DESKTOP_PATH_DENIED");
    let url = new URL(text, config.apiOrigin);
    if (isLocalAppUrl(url)) url = new URL(url.pathname + url.search + url.hash, config.apiOrigin);
    if (url.origin !== config.apiOrigin || !url.pathname.startsWith("/api/")) return passThrough(input, init);
    if (url.username || url.password || url.href.includes("#")) fail("DESKTOP_PATH_DENIED");
    return bridged(input, init, url);
  } as typeof fetch;
}

/**
 * Installs the runtime: the desktop fetch becomes the global fetch, authentication recovery runs, and
 * inside the framework's webview offline mode and the login-completion listener load in the
 * background. Answers the uninstall function.
 */
export function installDesktopRuntime(config: DesktopRuntimeConfig, invoke: Invoke): () => void {
  const parsed = new URL(config.apiOrigin);
  if (!isValidConfig(config, parsed)) fail("DESKTOP_RUNTIME_CONFIG_INVALID");
  if (getDesktopRuntimeTransport()) fail("DESKTOP_RUNTIME_ALREADY_INSTALLED");

  const kept = globalThis.fetch;
  const state = createDesktopRuntimeState(config);
  const desktopFetch = createDesktopFetch(config, invoke, kept, state);
  const transport: DesktopRuntimeTransport = { state, invoke };
  setDesktopRuntimeTransport(transport);
  globalThis.fetch = desktopFetch;

  const unregisterTransport = registerDesktopAuthTransport(desktopFetch);
  const releaseRecovery = installDesktopAuthRecovery(state);

  let stopOffline: (() => void) | undefined;
  let stopLogin: (() => void) | undefined;
  if (inDesktopShell()) {
    import("./offline-mode")
      .then((module) => module.installDesktopOfflineMode(state, invoke))
      .then((stop) => {
        if (state.getSnapshot().disposed) stop();
        else stopOffline = stop;
      })
      .catch(() => console.warn("[desktop-offline] Native offline status unavailable"));
    import("./login")
      .then((module) => module.installDesktopLoginCompletionListener(state))
      .then((stop) => {
        if (state.getSnapshot().disposed) stop();
        else stopLogin = stop;
      })
      .catch(() => console.warn("[desktop-login] Completion listener unavailable"));
  }

  const uninstall = () => {
    releaseRecovery();
    state.dispose();
    unregisterTransport();
    stopLogin?.();
    stopOffline?.();
    if (globalThis.fetch === desktopFetch) globalThis.fetch = kept;
    if (getDesktopRuntimeTransport()?.state === state) setDesktopRuntimeTransport(null);
    if (uninstallInstalled === uninstall) uninstallInstalled = null;
  };
  uninstallInstalled = uninstall;
  return uninstall;
}

let uninstallInstalled: (() => void) | null = null;

/** Tests: ends the runtime an entry installed (the entry itself never uninstalls it). */
export function uninstallDesktopRuntimeForTesting(): void {
  uninstallInstalled?.();
}
