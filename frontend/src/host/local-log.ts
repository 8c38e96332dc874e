// The pages' shared diagnostic log: a JSON array under localStorage "korvane.localLog.v1" holding the
// 500 newest entries {ts, owner, kind, detail}. Appending never throws.
export const LOCAL_LOG_KEY = "korvane.localLog.v1";
export const LOCAL_LOG_LIMIT = 500;

export interface LocalLogEntry {
  ts: number;
  owner: string | null;
  kind: string;
  detail: unknown;
}

function storage(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

/** Every entry, oldest first; an unreadable log reads as empty. */
export function readLocalLog(): LocalLogEntry[] {
  try {
    const parsed: unknown = JSON.parse(storage()?.getItem(LOCAL_LOG_KEY) ?? "[]");
    return Array.isArray(parsed) ? (parsed as LocalLogEntry[]) : [];
  } catch {
    return [];
  }
}

/** Appends one entry, dropping the oldest beyond 500. */
export function appendLocalLog(kind: string, detail: unknown = null, owner: string | null = null): void {
  try {
    const entries = readLocalLog();
    entries.push({ ts: Date.now(), owner, kind, detail });
    storage()?.setItem(LOCAL_LOG_KEY, JSON.stringify(entries.slice(-LOCAL_LOG_LIMIT)));
  } catch {
    // A full or missing storage loses the entry; the log must never break its caller.
  }
}
