import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePageApi, settle } from "../../test/fake-page-api";
import { appendLocalLog } from "../host/local-log";
import {
  AUTH_INCIDENT_KEY,
  AUTH_INCIDENT_TTL_MS,
  captureAuthIncident,
  clearAuthIncident,
  getAuthIncident,
  ownerHash,
  recordAuthenticatedSession,
} from "./auth-incident";

beforeEach(() => vi.useFakeTimers({ toFake: ["Date"], now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

describe("authentication incident record", () => {
  it("keeps the first incident; the second capture answers it unchanged", () => {
    recordAuthenticatedSession(500);
    const first = captureAuthIncident({ source: "sync-401", owner: "user-1" })!;
    const second = captureAuthIncident({ source: "session-lost", owner: "user-2" });
    expect(second).toEqual(first);
    expect(first).toMatchObject({
      source: "sync-401",
      windowPath: "/today",
      owner: ownerHash("user-1"),
      lastAuthenticatedAt: 500,
    });
  });

  it("an expired record is removed by the next read and a new capture stores a new one", () => {
    const first = captureAuthIncident({ source: "sync-401", owner: null })!;
    vi.setSystemTime(1_000_000 + AUTH_INCIDENT_TTL_MS + 1);
    expect(getAuthIncident()).toBeNull();
    expect(localStorage.getItem(AUTH_INCIDENT_KEY)).toBeNull();
    expect(captureAuthIncident({ source: "session-lost", owner: null })!.id).not.toBe(first.id);
  });

  it("keeps the last 50 of 80 log entries, oldest first", () => {
    for (let i = 0; i < 80; i++) appendLocalLog(`k${i}`);
    const record = captureAuthIncident({ source: "sync-401", owner: null })!;
    expect(record.precedingEvents.map((e) => e.kind)).toEqual(Array.from({ length: 50 }, (_, i) => `k${i + 30}`));
  });

  it.each([
    [null, null],
    ["h8:0badf00d", "h8:0badf00d"],
    ["user-1", ownerHash("user-1")],
  ])("owner %s is stored as %s", (owner, hash) => {
    expect(ownerHash(owner)).toBe(hash);
    expect(ownerHash("user-1")).toMatch(/^h8:[0-9a-f]{8}$/);
  });

  it("the cookie diagnostics land in the record, but not after it was cleared", async () => {
    let answer: (value: unknown) => void = () => {};
    installFakePageApi({ get_session_cookie_diagnostics: () => new Promise((resolve) => (answer = resolve)) });
    captureAuthIncident({ source: "sync-401", owner: null });
    answer({ present: true, secure: true, expiresAt: null, storeError: null });
    await settle();
    expect(getAuthIncident()!.sessionCookie).toEqual({
      present: true,
      secure: true,
      expiresAt: null,
      storeError: null,
    });
    clearAuthIncident();
    installFakePageApi({ get_session_cookie_diagnostics: () => new Promise((resolve) => (answer = resolve)) });
    captureAuthIncident({ source: "sync-401", owner: null });
    clearAuthIncident();
    answer({ present: false });
    await settle();
    expect(getAuthIncident()).toBeNull();
  });

  it("a late cookie answer never lands in the record that replaced its own", async () => {
    const answers: ((value: unknown) => void)[] = [];
    installFakePageApi({ get_session_cookie_diagnostics: () => new Promise((resolve) => answers.push(resolve)) });
    captureAuthIncident({ source: "sync-401", owner: "user-1" });
    clearAuthIncident();
    const second = captureAuthIncident({ source: "session-lost", owner: "user-1" })!;
    await settle();
    answers[0]({ present: false, secure: false, expiresAt: null, storeError: "first" });
    await settle();
    expect(getAuthIncident()).toMatchObject({ id: second.id, source: "session-lost", sessionCookie: null });
    answers[1]({ present: true, secure: true, expiresAt: null, storeError: null });
    await settle();
    expect(getAuthIncident()).toMatchObject({ id: second.id, sessionCookie: { present: true } });
  });

  it("outside the desktop webview the cookie answer is null", async () => {
    captureAuthIncident({ source: "session-lost", owner: null });
    await settle();
    expect(getAuthIncident()!.sessionCookie).toBeNull();
  });
});
