// Mounts the reminder notifications' bootstrap once the page is idle (at the latest after 1,800 ms,
// or after 800 ms where idle callbacks do not exist), loading its code only then.
import { type ComponentType, useEffect, useState } from "react";
import { whenIdle } from "../when-idle";

export function LazyReminderNotificationsBootstrap() {
  const [Bootstrap, setBootstrap] = useState<ComponentType | null>(null);
  useEffect(() => {
    let live = true;
    const cancel = whenIdle(
      () => {
        import("./reminder-notifications-bootstrap").then(
          (module) => live && setBootstrap(() => module.ReminderNotificationsBootstrap),
          (error) => console.warn("[reminders] loading failed", error),
        );
      },
      1_800,
      800,
    );
    return () => {
      live = false;
      cancel();
    };
  }, []);
  return Bootstrap ? <Bootstrap /> : null;
}
