// The authentication incident record: when the pages lose their session unexpectedly, one record of
// what happened just before (time, place, owner hash, last good marks, the last 50 diagnostic log
// entries and the native side's view of the session cookie), kept for the feedback form.
import { inDesktopShell, invokeDesktop } from "../native/ipc";
import { appendLocalLog, readLocalLog, type LocalLogEntry } from "../host/local-log";
import { fnv1aHex } from "../host/owner-hash";
import { readStored, writeStored } from "../host/store/storage-keys";

export const AUTH_INCIDENT_KEY = "korvane.authIncident.v1";
export const AUTH_HEALTH_KEY = "korvane.authHealth.v1";
export const AUTH_INCIDENT_TTL_MS = 1_209_600_000;
export const APP_VERSION_LABEL = "desktop-local-1";

export interface AuthIncident {
  id: string;
  occurredAt: number;
  source: "sync-401" | "session-lost";
  windowPath: string | null;
  appVersion: string;
  owner: string | null;
  lastAuthenticatedAt: number | null;
  lastSuccessfulSyncAt: number | null;
  precedingEvents: LocalLogEntry[];
  sessionCookie: unknown;
}

interface HealthMarks {
  lastAuthenticatedAt: number | null;
  lastSuccessfulSyncAt: number | null;
}

/** "h8:" and the FNV-1a hash; a value already hashed stays; null stays null. */
export function ownerHash(owner: string | null | undefined): string | null {
  if (owner === null || owner === undefined) return null;
  if (owner.startsWith("h8:")) return owner;
  return `h8:${fnv1aHex(owner)}`;
}

function readJson(key: string): unknown {
  try {
    return JSON.parse(readStored(key) ?? "null");
  } catch {
    return null;
  }
}

function readHealth(): HealthMarks {
  const value = readJson(AUTH_HEALTH_KEY) as Partial<HealthMarks> | null;
  const mark = (x: unknown) => (typeof x === "number" ? x : null);
  return {
    lastAuthenticatedAt: mark(value?.lastAuthenticatedAt),
    lastSuccessfulSyncAt: mark(value?.lastSuccessfulSyncAt),
  };
}

function writeHealth(change: Partial<HealthMarks>): void {
  writeStored(AUTH_HEALTH_KEY, JSON.stringify({ ...readHealth(), ...change }));
}

export function recordAuthenticatedSession(time: number = Date.now()): void {
  writeHealth({ lastAuthenticatedAt: time });
}

export function recordSuccessfulSync(time: number): void {
  writeHealth({ lastSuccessfulSyncAt: time });
}

function readRecord(): AuthIncident | null {
  const value = readJson(AUTH_INCIDENT_KEY) as AuthIncident | null;
  return value && typeof value === "object" && typeof value.occurredAt === "number" ? value : null;
}

/** The live record, owners as hashes; an expired one is removed. */
export function getAuthIncident(): AuthIncident | null {
  const record = readRecord();
  if (!record) return null;
  if (Date.now() - record.occurredAt > AUTH_INCIDENT_TTL_MS) {
    writeStored(AUTH_INCIDENT_KEY, null);
    return null;
  }
  return {
    ...record,
    owner: ownerHash(record.owner ?? null),
    precedingEvents: (Array.isArray(record.precedingEvents) ? record.precedingEvents : []).map((entry) => ({
      ...entry,
      owner: ownerHash(entry.owner ?? null),
    })),
  };
}

export function clearAuthIncident(): void {
  writeStored(AUTH_INCIDENT_KEY, null);
}

export function captureAuthIncident(input: {
  source: AuthIncident["source"];
  owner: string | null;
}): AuthIncident | null {
  if (typeof window === "undefined") return null;
  const live = getAuthIncident();
  if (live) return live;
  const health = readHealth();
  const record: AuthIncident = {
    id: globalThis.crypto?.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(36).slice(2)}`,
    occurredAt: Date.now(),
    source: input.source,
    windowPath: typeof location !== "undefined" ? location.pathname : null,
    appVersion: APP_VERSION_LABEL,
    owner: ownerHash(input.owner),
    lastAuthenticatedAt: health.lastAuthenticatedAt,
    lastSuccessfulSyncAt: health.lastSuccessfulSyncAt,
    precedingEvents: readLocalLog().slice(-50),
    sessionCookie: null,
  };
  writeStored(AUTH_INCIDENT_KEY, JSON.stringify(record));
  appendLocalLog("auth.incident.captured", { source: input.source }, input.owner);
  const cookie: Promise<unknown> = inDesktopShell()
    ? invokeDesktop("get_session_cookie_diagnostics", {}).catch(() => null)
    : Promise.resolve(null);
  void cookie.then((answer) => {
    const stored = readRecord();
    if (stored?.id !== record.id) return;
    writeStored(AUTH_INCIDENT_KEY, JSON.stringify({ ...stored, sessionCookie: answer ?? null }));
  });
  return record;
}
