// The reminders tab of the settings dialog: the notification permission with the one action that
// fits it (enable, send a test, open the system settings, retry).
import { useEffect, useState } from "react";
import { useMessages } from "../../host/i18n/i18n";
import { failureReason, toast } from "../../host/ui/toaster";
import { inDesktopShell } from "../../native/ipc";
import {
  cachedNotificationPermission,
  type NotificationPermissionValue,
  openNotificationSettings,
  reportsMissingCommand,
  requestNotificationPermission,
  sendTestNotification,
} from "./notification-service";
import { useNotificationPermission } from "./use-notification-permission";

export type RemindersTabState = NotificationPermissionValue | "loading" | "error";

export function RemindersTab() {
  const text = useMessages().notifications;
  const desktop = inDesktopShell();
  const [mounted, setMounted] = useState(false);
  useEffect(() => setMounted(true), []);
  const { permission, read } = useNotificationPermission(
    (error) => (desktop && reportsMissingCommand(error) ? "unsupported" : ("error" as NotificationPermissionValue)),
    cachedNotificationPermission() ?? "loading",
  );
  const [override, setOverride] = useState<RemindersTabState | null>(null);
  useEffect(() => setOverride(null), [permission]);
  const state: RemindersTabState = !mounted ? "loading" : (override ?? (permission as RemindersTabState));

  const fail = (error: unknown, message: string) => {
    if (desktop && reportsMissingCommand(error)) {
      setOverride("unsupported");
      return;
    }
    toast.error(message, failureReason(error));
    read();
  };
  const act = async () => {
    try {
      if (state === "default") {
        setOverride(await requestNotificationPermission());
      } else if (state === "granted") {
        await sendTestNotification();
        toast.success(text.testSent);
      } else if (state === "denied") {
        await openNotificationSettings();
      } else if (state === "error") {
        read();
      }
    } catch (error) {
      fail(
        error,
        state === "granted" ? text.sendFailed : state === "default" ? text.requestFailed : text.permissionFailed,
      );
    }
  };
  const openSettings = () =>
    openNotificationSettings().catch((error) => {
      if (desktop && reportsMissingCommand(error)) setOverride("unsupported");
      else toast.error(text.permissionFailed, failureReason(error));
    });

  const status: Record<RemindersTabState, string> = {
    loading: text.loading,
    default: text.default,
    granted: text.granted,
    denied: desktop ? text.denied : text.browserDenied,
    unsupported: desktop ? text.unsupported : text.browserUnsupported,
    error: text.permissionFailed,
  };
  const action: Partial<Record<RemindersTabState, string>> = {
    default: text.enable,
    granted: text.test,
    error: text.retry,
    ...(desktop ? { denied: text.openSettings } : {}),
  };
  return (
    <section className="reminders-tab" aria-label={text.title}>
      <h3>{text.permissionTitle}</h3>
      <div className="notification-status">
        <span role="status" data-permission={state}>
          {status[state]}
        </span>
        {action[state] && (
          <button type="button" className="button small" onClick={() => void act()}>
            {action[state]}
          </button>
        )}
        {desktop && state === "granted" && (
          <button type="button" className="button small" onClick={() => void openSettings()}>
            {text.openSettings}
          </button>
        )}
      </div>
    </section>
  );
}
