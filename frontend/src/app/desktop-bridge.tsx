// The desktop bridge every window renders: merges the things another window created (quick add) into
// this window's local things, marks the root element as desktop, loads the hook for another desktop
// container when the page is idle, and on "/login" announces the app-intents session without a user.
import { useEffect } from "react";
import { DesktopAppIntentsLoginBridge } from "../desktop/intents/login-bridge";
import { usePathname } from "../desktop/navigation";
import { whenIdle } from "../desktop/when-idle";
import { getLocalThingsStore, type LocalThing, type LocalThingsStore } from "../host/store/local-things";
import { localThingShapeFault } from "../host/store/thing-record";
import { inDesktopShell, listenDesktopEvent } from "../native/ipc";
import { LOCAL_THING_UPSERT_EVENT } from "./quick-add-controller";

/**
 * Merges one upsert payload: a well-formed local thing, kept only when newer than the held one. Any
 * other payload is refused with a console line: merged, it would break every view that shows it.
 */
export function mergeLocalThingUpsert(store: LocalThingsStore, payload: unknown): boolean {
  const fault = localThingShapeFault(payload);
  if (fault !== null) {
    console.warn(`[desktop-bridge] refused a local thing from another window: ${fault}`);
    return false;
  }
  return store.mergePeerRecord(payload as LocalThing);
}

export function DesktopBridge() {
  const path = usePathname();
  const desktop = inDesktopShell();
  useEffect(() => {
    if (!desktop) return;
    let live = true;
    let unlisten: (() => void) | undefined;
    listenDesktopEvent(LOCAL_THING_UPSERT_EVENT, (payload) =>
      mergeLocalThingUpsert(getLocalThingsStore(), payload),
    ).then(
      (stop) => (live ? (unlisten = stop) : stop()),
      (error) => console.warn("[desktop-bridge] listening for local things failed", error),
    );
    document.documentElement.setAttribute("data-desktop", "");
    const cancelIdle = whenIdle(
      () => {
        // A bridge that went while the code loaded (its window's page left or was torn down) leaves
        // the window alone.
        import("./container-vibrancy").then(
          (module) => live && module.applyContainerVibrancy(),
          (error) => console.warn("[desktop-bridge] loading the container vibrancy failed", error),
        );
      },
      2_000,
      500,
    );
    return () => {
      live = false;
      unlisten?.();
      cancelIdle();
    };
  }, [desktop]);
  return desktop && path === "/login" ? <DesktopAppIntentsLoginBridge /> : null;
}
