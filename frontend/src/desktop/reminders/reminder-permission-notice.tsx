// The permission notice of a thing's reminder menu: while notifications are not granted (or the last
// read failed) it says why reminders will not pop up, with a button that fixes what can be fixed.
import { useEffect, useRef, useState } from "react";
import { useMessages } from "../../host/i18n/i18n";
import { inDesktopShell } from "../../native/ipc";
import {
  type NotificationPermissionValue,
  openNotificationSettings,
  PERMISSION_CHANGED_EVENT,
  readNotificationPermission,
  reportsMissingCommand,
  requestNotificationPermission,
} from "./notification-service";

type NoticeError = "unsupported" | "permissionFailed" | "requestFailed";

export function ReminderPermissionNotice() {
  const text = useMessages();
  const desktop = inDesktopShell();
  const [permission, setPermission] = useState<NotificationPermissionValue>("unsupported");
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<NoticeError | null>(null);
  const [working, setWorking] = useState(false);
  const reads = useRef(0);
  const read = useRef(() => {});
  read.current = () => {
    const mine = ++reads.current;
    readNotificationPermission().then(
      (answer) => {
        if (mine !== reads.current) return;
        setPermission(answer);
        setLoading(false);
      },
      (failure) => {
        if (mine !== reads.current) return;
        setError(reportsMissingCommand(failure) ? "unsupported" : "permissionFailed");
        setLoading(false);
      },
    );
  };
  useEffect(() => {
    const again = () => read.current();
    const onVisible = () => document.visibilityState === "visible" && again();
    again();
    window.addEventListener("focus", again);
    window.addEventListener(PERMISSION_CHANGED_EVENT, again);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", again);
      window.removeEventListener(PERMISSION_CHANGED_EVENT, again);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, []);

  if (permission === "granted" && error === null) return null;
  const notice = text.scheduleNotifications;
  const message =
    error !== null
      ? text.notifications[error]
      : loading
        ? text.notifications.loading
        : permission === "denied"
          ? notice.blocked
          : permission === "default"
            ? notice.enableHint
            : notice.unsupported;
  const showButton = !loading && (error !== null || permission === "default" || (permission === "denied" && desktop));
  const label = working
    ? notice.requesting
    : error !== null
      ? text.notifications.retry
      : permission === "denied"
        ? text.notifications.openSettings
        : notice.enable;
  const press = async () => {
    setWorking(true);
    try {
      if (error !== null) read.current();
      else if (permission === "denied" && desktop) await openNotificationSettings();
      else setPermission(await requestNotificationPermission());
      setError(null);
    } catch (failure) {
      setError(reportsMissingCommand(failure) ? "unsupported" : "requestFailed");
    } finally {
      setWorking(false);
    }
  };
  return (
    <div className="reminder-permission-notice" role="note">
      <span>{message}</span>
      {showButton && (
        <button type="button" className="button small" disabled={working} onClick={() => void press()}>
          {label}
        </button>
      )}
    </div>
  );
}
