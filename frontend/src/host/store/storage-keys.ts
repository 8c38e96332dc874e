// The local-storage keys of the planner's local data layer (their names are shared with the migration
// and the account switch).
export const OWNER_KEY = "korvane-local-kvthings:owner";
export const WIPE_PENDING_KEY = "korvane-local-kvthings:wipe-pending";
export const WIPE_GUARD_UNTIL_KEY = "korvane-local-kvthings:wipe-guard-until";
export const THINGS_CACHE_KEY = "korvane-local-kvthings:v1";
export const PENDING_DELETES_KEY = "korvane-local-kvthings:pending-deletes:v1";
export const PENDING_POSITIONS_KEY = "korvane-local-kvthings:pending-positions:v1";
export const PENDING_PURGE_PREFIX = "korvane-local-kvthings:pending-purge:";
export const SYNC_CURSOR_KEY = "korvane-local-kvthings:sync-cursor:v1";
export const LAST_FULL_RECONCILE_KEY = "korvane-local-kvthings:last-full-reconcile:v1";
export const INTEGRITY_PROBE_KEY = "korvane-local-kvthings:integrity-probe:v1";
export const LIST_PREFERENCES_KEY = "korvane-list-preferences";
export const TASK_CREATION_PREFERENCES_KEY = "korvane-task-creation-preferences";
export const ACTIVE_LIST_SECTION_KEY = "korvane-sidebar:active-list-section:v1";
export const ACTIVE_LIST_ID_KEY = "korvane-sidebar:active-list-id:v1";
export const LISTS_SNAPSHOT_KEY = "korvane-sidebar:lists-snapshot:v1";
export const NAV_USER_COMPACT_KEY = "korvane-nav-user-compact:v1";
export const DEMO_SEED_KEY = "korvane-demo-seed:v1";
export const CALENDAR_PERF_SEED_KEY = "korvane-calendar-perf-seed:v1";
export const DISMISSED_BUILTIN_LISTS_KEY = "korvane-dismissed-builtin-lists:v1";
export const AUTHENTICATED_KEY = "korvane-authenticated";
export const ENTERED_APP_KEY = "korvane-entered-app";
export const QUERY_CACHE_KEY = "korvane-query-cache:v1";
export const FRESH_ENVIRONMENT_KEY = "korvane-entry:fresh-environment";

/** localStorage, or nothing where the page has none or refuses it. */
export function localStore(): Storage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function readStored(key: string): string | null {
  try {
    return localStore()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes a key; false when the storage refuses. */
export function writeStored(key: string, value: string | null): boolean {
  try {
    const storage = localStore();
    if (!storage) return false;
    if (value === null) storage.removeItem(key);
    else storage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}
