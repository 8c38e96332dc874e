// Why something failed, in the user's words: the failure toasts carry it under their own text. Known
// codes of the desktop bridge, the local store and the service are said plainly; anything else is
// its own message, or for a bare code "unexpected error (CODE)".
import { messages } from "../i18n/i18n";

const MAX_REASON = 200;

function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string")
    return (error as { message: string }).message;
  return String(error);
}

function statusOf(error: unknown): number | null {
  const status = error && typeof error === "object" ? (error as { status?: unknown }).status : undefined;
  return typeof status === "number" && Number.isInteger(status) && status > 0 ? status : null;
}

function codeOf(error: unknown): string | null {
  const code = error && typeof error === "object" ? (error as { code?: unknown }).code : undefined;
  return typeof code === "string" ? code : null;
}

const NETWORK = new Set(["DESKTOP_NETWORK_FAILED", "DESKTOP_HTTP_UNAVAILABLE", "DESKTOP_APP_OFFLINE"]);
const SESSION = new Set(["DESKTOP_REMOTE_AUTH_REQUIRED", "DESKTOP_REMOTE_AUTH_REJECTED", "UNAUTHORIZED"]);
const LOCAL_STORE = new Set(["LOCAL_PERSIST_FAILED", "LOCAL_DB_UNAVAILABLE", "LOCAL_DB_BLOCKED"]);
const BUSY = new Set(["DESKTOP_UPLOAD_BUSY", "DESKTOP_DOWNLOAD_BUSY", "DESKTOP_LOCAL_FILE_BUSY", "DESKTOP_SYNC_BUSY"]);
const TOO_LARGE = new Set(["DESKTOP_LOCAL_FILE_TOO_LARGE", "DESKTOP_REQUEST_TOO_LARGE"]);

/** A failed fetch (the engine's own words differ): the request never got an answer. */
function isFetchFailure(error: unknown, text: string): boolean {
  return error instanceof TypeError && /fetch|load failed|network/i.test(text);
}

function clip(text: string): string {
  const chars = [...text.trim()];
  return chars.length > MAX_REASON ? `${chars.slice(0, MAX_REASON).join("")}…` : chars.join("");
}

/** The reason of `error` in the current language, for a failure toast's second line. */
export function failureReason(error: unknown): string {
  const words = messages().failureReason;
  const text = errorText(error);
  const code = codeOf(error) ?? (/^[A-Z][A-Z0-9_]*$/.test(text) ? text : null);
  const status = statusOf(error);
  const offline = typeof navigator !== "undefined" && navigator.onLine === false;
  if ((code !== null && NETWORK.has(code)) || isFetchFailure(error, text))
    return offline || code === "DESKTOP_APP_OFFLINE" ? words.offline : words.network;
  if ((code !== null && SESSION.has(code)) || status === 401) return words.session;
  if (code === "FORBIDDEN" || status === 403) return words.forbidden;
  if (code !== null && LOCAL_STORE.has(code)) return words.localStore;
  if (code !== null && BUSY.has(code)) return words.busy;
  if (code !== null && TOO_LARGE.has(code)) return words.tooLarge;
  if (code === "DESKTOP_LOCAL_FILE_NOT_FOUND") return words.notFound;
  if (status !== null && status >= 500) return words.server.replace("{status}", String(status));
  if (code !== null && code === text) return words.unexpected.replace("{code}", code);
  if (text.trim() === "" || text === "[object Object]")
    return status !== null ? words.refused.replace("{status}", String(status)) : words.unknown;
  return clip(text);
}
