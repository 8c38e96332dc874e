// Offline mode: mirrors the native app-offline switch (`desktop_get_app_offline` and the event
// "desktop:app-offline") into the runtime's `appOffline`, and tells the page as a network change.
import type { Invoke } from "../../native/commands";
import { listenDesktopEvent } from "../../native/ipc";
import { getDesktopRuntimeState, type DesktopRuntimeState } from "./runtime-state";

export type DesktopEventListen = (name: string, handler: (payload: unknown) => void) => Promise<() => void>;

const COMMAND_MISSING = /unknown command|command .* not found|not found.*command|does not exist/i;

function applyStatus(state: DesktopRuntimeState, status: unknown): void {
  if (state.getSnapshot().disposed || !status || typeof status !== "object") return;
  const { enabled, available } = status as { enabled?: unknown; available?: unknown };
  if (typeof enabled !== "boolean" || typeof available !== "boolean") return;
  const before = state.getSnapshot().appOffline;
  state.setAppOffline(enabled && available);
  const after = state.getSnapshot().appOffline;
  if (after !== before && typeof window !== "undefined") window.dispatchEvent(new Event(after ? "offline" : "online"));
}

export async function installDesktopOfflineMode(
  state: DesktopRuntimeState,
  invoke: Invoke,
  listen: DesktopEventListen = listenDesktopEvent,
): Promise<() => void> {
  let events = 0;
  const unlisten = await listen("desktop:app-offline", (payload) => {
    events++;
    applyStatus(state, payload);
  });
  const before = events;
  try {
    const status = await invoke("desktop_get_app_offline", {});
    if (events === before) applyStatus(state, status);
  } catch (error) {
    unlisten();
    const text = error instanceof Error ? error.message : String(error);
    if (COMMAND_MISSING.test(text)) return () => {};
    throw error;
  }
  return unlisten;
}

/** The page reports no network loss and the installed runtime, if any, is not offline. */
export function isDesktopAppOnline(): boolean {
  if (typeof navigator !== "undefined" && navigator.onLine === false) return false;
  return !(getDesktopRuntimeState()?.getSnapshot().appOffline ?? false);
}
