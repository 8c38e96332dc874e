// The page's notification service: the six native notification commands with their answers checked,
// and the browser's notification interface outside the desktop shell.
import { inDesktopShell, invokeDesktop } from "../../native/ipc";
import { messages } from "../../host/i18n/i18n";
import {
  browserNotificationPermission,
  requestBrowserNotificationPermission,
  showBrowserNotification,
} from "./browser-notification";

export type NotificationPermissionValue = "default" | "granted" | "denied" | "unsupported";

export const PERMISSION_CHANGED_EVENT = "korvane:notification-permission-changed";

let cachedNative: NotificationPermissionValue | undefined;

function nativePermission(answer: unknown): NotificationPermissionValue {
  if (answer === "default" || answer === "granted" || answer === "denied") return answer;
  throw new Error("Invalid native notification permission response");
}

export async function readNotificationPermission(): Promise<NotificationPermissionValue> {
  if (!inDesktopShell()) return browserNotificationPermission();
  const permission = nativePermission(await invokeDesktop("desktop_notification_permission", {}));
  cachedNative = permission;
  return permission;
}

export function cachedNotificationPermission(): NotificationPermissionValue | undefined {
  if (!inDesktopShell()) return browserNotificationPermission();
  return cachedNative;
}

export async function requestNotificationPermission(): Promise<NotificationPermissionValue> {
  if (!inDesktopShell()) {
    const answer = await requestBrowserNotificationPermission();
    if (answer !== "unsupported") window.dispatchEvent(new Event(PERMISSION_CHANGED_EVENT));
    return answer;
  }
  const permission = nativePermission(await invokeDesktop("desktop_request_notification_permission", {}));
  cachedNative = permission;
  window.dispatchEvent(new Event(PERMISSION_CHANGED_EVENT));
  return permission;
}

export async function openNotificationSettings(): Promise<void> {
  if (!inDesktopShell()) throw new Error("Native notification settings unavailable");
  await invokeDesktop("desktop_open_notification_settings", {});
}

export async function deliverNotification(
  id: string,
  title: string,
  body: string | undefined,
  thingId: string | undefined,
  onClick?: () => void,
): Promise<void> {
  if (!inDesktopShell()) {
    showBrowserNotification(id, title, body, onClick);
    return;
  }
  const args: { id: string; title: string; body: string; thingId?: string } = { id, title, body: body ?? "" };
  if (thingId !== undefined) args.thingId = thingId;
  const answer = await invokeDesktop("desktop_send_notification", args);
  // false: the native side showed this id already in this process; it counts as delivered.
  if (typeof answer !== "boolean") throw new Error("Invalid native notification delivery response");
}

export async function sendTestNotification(): Promise<void> {
  const permission = await readNotificationPermission();
  if (permission !== "granted") throw new Error("Notification permission not granted");
  const text = messages().notifications;
  await deliverNotification(`test:${crypto.randomUUID()}`, text.testTitle, text.testBody, undefined);
}

export interface PendingNotificationClick {
  token: number;
  thingId: string;
}

export async function readPendingNotificationClick(): Promise<PendingNotificationClick | null> {
  if (!inDesktopShell()) return null;
  const answer: unknown = await invokeDesktop("desktop_notification_ready", {});
  if (answer === null || answer === undefined) return null;
  const click = answer as { token?: unknown; thingId?: unknown };
  if (!Number.isSafeInteger(click.token) || typeof click.thingId !== "string")
    throw new Error("Invalid pending notification click");
  return { token: click.token as number, thingId: click.thingId };
}

export async function acknowledgeNotificationClick(token: number): Promise<void> {
  if (!inDesktopShell()) return;
  await invokeDesktop("desktop_notification_acknowledge", { token });
}

/** A missing native command, as the framework words it. */
export const MISSING_COMMAND = /unknown command|command .* not found|not found.*command|does not exist/i;

export function reportsMissingCommand(error: unknown): boolean {
  return MISSING_COMMAND.test(error instanceof Error ? error.message : String(error));
}

/** Tests: forget the cached permission. */
export function resetNotificationServiceForTesting(): void {
  cachedNative = undefined;
}
