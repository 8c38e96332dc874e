// The offline banner at the top of the main window's page: shown while the app counts as offline (the
// page reports no network, or the native offline switch is on) and gone once it is online again, so
// that things waiting to sync and requests that fail are not a mystery.
import { useSyncExternalStore } from "react";
import { useMessages } from "../host/i18n/i18n";
import { getDesktopRuntimeState } from "./runtime/runtime-state";
import { isDesktopAppOnline } from "./runtime/offline-mode";

function subscribe(listener: () => void): () => void {
  // The native switch is told to the page as these window events too (offline-mode.ts); the runtime's
  // own state is watched as well, for a switch applied before this view subscribed.
  window.addEventListener("online", listener);
  window.addEventListener("offline", listener);
  const unsubscribe = getDesktopRuntimeState()?.subscribe(listener);
  return () => {
    window.removeEventListener("online", listener);
    window.removeEventListener("offline", listener);
    unsubscribe?.();
  };
}

export function useDesktopAppOnline(): boolean {
  return useSyncExternalStore(subscribe, isDesktopAppOnline, isDesktopAppOnline);
}

export function OfflineBanner() {
  const text = useMessages().offlineBanner;
  if (useDesktopAppOnline()) return null;
  return (
    <div role="status" className="offline-banner">
      <strong>{text.title}</strong>
      <span>{text.description}</span>
    </div>
  );
}
