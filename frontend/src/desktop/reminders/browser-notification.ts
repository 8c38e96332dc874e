// The browser's notification interface, for pages outside the desktop shell.
export type BrowserPermission = "default" | "granted" | "denied" | "unsupported";

function api(): typeof Notification | undefined {
  return typeof Notification === "undefined" ? undefined : Notification;
}

export function browserNotificationPermission(): BrowserPermission {
  const n = api();
  if (!n) return "unsupported";
  const p = n.permission;
  return p === "granted" || p === "denied" ? p : "default";
}

/** Asks the browser; "unsupported" (without asking) where there is no interface. */
export async function requestBrowserNotificationPermission(): Promise<BrowserPermission> {
  const n = api();
  if (!n) return "unsupported";
  const answer = await n.requestPermission();
  return answer === "granted" || answer === "denied" ? answer : "default";
}

/** Shows a notification tagged `id`; a click focuses the window and calls `onClick`. */
export function showBrowserNotification(
  id: string,
  title: string,
  body: string | undefined,
  onClick?: () => void,
): void {
  const n = api();
  let shown: Notification;
  try {
    if (!n) throw new Error("no notification interface");
    shown = new n(title, body ? { tag: id, body } : { tag: id });
  } catch {
    throw new Error("Browser notification delivery failed");
  }
  shown.onclick = () => {
    window.focus();
    onClick?.();
  };
}
