// Sends due reminders as notifications every 30 s (and on focus and on becoming visible) while the
// permission is granted, and opens the thing of a clicked notification. No output of its own.
import { useEffect, useMemo } from "react";
import { useAppSession } from "../session/app-session-provider";
import { getLocalThingsStore, type ThingQuery } from "../../host/store/local-things";
import { useThingQuery } from "../views/things";
import { inDesktopShell, listenDesktopEvent } from "../../native/ipc";
import { openThingInView } from "./open-thing";
import {
  acknowledgeNotificationClick,
  deliverNotification,
  readPendingNotificationClick,
} from "./notification-service";
import { createClickConsumer, OwnerMarker, ReminderTicker, TICK_INTERVAL_MS } from "./reminder-ticker";
import { reminderInput } from "./thing-reminders";
import { useNotificationPermission } from "./use-notification-permission";

export const NOTIFICATION_CLICK_EVENT = "korvane:notification-click";

// The store keeps in memory only what somebody reads: the ticker reads the rows with reminder rules,
// read again whenever the store forgets them (an account switch), so the next account's reminders
// are kept as they arrive. Nothing on screen waits for them: they are read in the background.
export const REMINDER_ROWS: ThingQuery = {
  key: "reminders",
  match: (thing) => thing.reminderRules.length > 0,
  background: true,
};

export function ReminderNotificationsBootstrap() {
  const userId = useAppSession().data?.user.id ?? null;
  const loaded = useThingQuery(REMINDER_ROWS);
  const { permission } = useNotificationPermission((error) => {
    console.warn("[reminders] permission query failed", error);
    return "unsupported";
  });
  const marker = useMemo(() => (userId ? new OwnerMarker(userId) : null), [userId]);
  useEffect(() => () => marker?.retire(), [marker]);
  const ticker = useMemo(
    () =>
      new ReminderTicker({
        now: Date.now,
        things: () => getLocalThingsStore().things().map(reminderInput),
        deliver: (candidate, onClick) =>
          deliverNotification(candidate.key, candidate.title, undefined, candidate.thingId, onClick),
        openThing: openThingInView,
        warn: (message, error) => console.warn(message, error),
      }),
    [],
  );
  useEffect(() => ticker.resetForUser(), [ticker, userId]);

  // Ticks: at once on any change of user, permission or load state, then every 30 s, on focus and
  // when the page becomes visible.
  useEffect(() => {
    if (!marker || permission !== "granted" || !loaded) return;
    ticker.resetPreviousTick();
    const tick = () => void ticker.tick(marker);
    tick();
    const timer = setInterval(tick, TICK_INTERVAL_MS);
    const onVisible = () => document.visibilityState === "visible" && tick();
    window.addEventListener("focus", tick);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", tick);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [marker, permission, loaded, ticker]);

  // Clicks on notifications (the native side shows the main window and tells this page).
  useEffect(() => {
    if (!inDesktopShell() || !marker || !loaded) return;
    let mounted = true;
    let unlisten: (() => void) | undefined;
    const consume = createClickConsumer({
      readPending: readPendingNotificationClick,
      acknowledge: acknowledgeNotificationClick,
      openThing: (thingId) => openThingInView(thingId),
      live: () => mounted && marker.active(),
      warn: (message, error) => console.warn(message, error),
    });
    listenDesktopEvent(NOTIFICATION_CLICK_EVENT, () => void consume()).then(
      (stop) => {
        if (!mounted) {
          stop();
          return;
        }
        unlisten = stop;
        void consume();
      },
      (error) => console.warn("[reminders] notification click listener failed", error),
    );
    const onFocus = () => void consume();
    window.addEventListener("focus", onFocus);
    return () => {
      mounted = false;
      unlisten?.();
      window.removeEventListener("focus", onFocus);
    };
  }, [marker, loaded]);
  return null;
}
