// The notification permission as views track it: read on mount, on window focus, on a permission
// change and when the page becomes visible; only the latest read's answer is applied.
import { useEffect, useMemo, useRef, useState } from "react";
import {
  type NotificationPermissionValue,
  PERMISSION_CHANGED_EVENT,
  readNotificationPermission,
} from "./notification-service";

/** The permission, read on mount, focus, a permission change and becoming visible; latest read wins. */
export function useNotificationPermission(
  onFailure: (error: unknown) => NotificationPermissionValue | null,
  initial: NotificationPermissionValue | "loading" = "unsupported",
) {
  const [permission, setPermission] = useState<NotificationPermissionValue | "loading">(initial);
  const failure = useRef(onFailure);
  failure.current = onFailure;
  const reads = useRef(0);
  const read = useMemo(
    () => () => {
      const mine = ++reads.current;
      readNotificationPermission().then(
        (answer) => mine === reads.current && setPermission(answer),
        (error) => {
          if (mine !== reads.current) return;
          const next = failure.current(error);
          if (next) setPermission(next);
        },
      );
    },
    [],
  );
  useEffect(() => {
    read();
    const onVisible = () => document.visibilityState === "visible" && read();
    window.addEventListener("focus", read);
    window.addEventListener(PERMISSION_CHANGED_EVENT, read);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", read);
      window.removeEventListener(PERMISSION_CHANGED_EVENT, read);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [read]);
  return { permission, read };
}
