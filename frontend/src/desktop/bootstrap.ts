// The bootstrap record of the identity bound to this machine, as `desktop_offline_bootstrap_v1`
// answers it, and its strict check. The entry is the only reader.
export interface LocalSession {
  user: { id: string; [field: string]: unknown };
  session: Record<string, unknown>;
}

export interface DesktopBootstrap {
  schemaVersion: 1;
  ownerId: string;
  migrationState: "verified";
  hostQualified: true;
  apiOrigin: string;
  generation: number;
  localSession: LocalSession;
  [field: string]: unknown;
}

/**
 * The record as a DesktopBootstrap, or an exception. The checks run in this order, and a record that
 * fails several is told the first one's message: not an object at all; then every field (schema,
 * migration, host, owner and its session's user, generation, an origin's scheme, a session without
 * a token); only then the origin's exact form, parsed once it is known to be text with an http or
 * https scheme (an upper-case scheme is told the fields' message, not the origin's).
 */
export function validateDesktopBootstrap(value: unknown): DesktopBootstrap {
  if (!value || typeof value !== "object") throw new Error("本机离线身份尚未准备");
  const record = value as Record<string, unknown>;
  const local = record.localSession as { user?: { id?: unknown }; session?: unknown } | null | undefined;
  const apiOrigin = record.apiOrigin;
  if (!(
    record.schemaVersion === 1 &&
    record.migrationState === "verified" &&
    record.hostQualified === true &&
    typeof record.ownerId === "string" &&
    record.ownerId !== "" &&
    local?.user?.id === record.ownerId &&
    Number.isSafeInteger(record.generation) &&
    (record.generation as number) >= 1 &&
    typeof apiOrigin === "string" &&
    (apiOrigin.startsWith("https://") || apiOrigin.startsWith("http://")) &&
    local.session &&
    // A primitive session makes this test throw the platform's TypeError, which ends start-up too.
    !("token" in (local.session as object))
  ))
    throw new Error("本机离线身份或数据迁移尚未核验");
  const parsed = new URL(apiOrigin);
  if (parsed.origin !== apiOrigin || parsed.username !== "" || parsed.password !== "")
    throw new Error("离线服务地址无效");
  return record as DesktopBootstrap;
}

/** The window's page, by its path (without query or fragment). */
export type WindowPage = "quick-add" | "tray" | "main";

export function windowPageForPath(pathname: string): WindowPage {
  if (pathname === "/desktop/quick-add") return "quick-add";
  if (pathname === "/desktop/tray") return "tray";
  return "main";
}
