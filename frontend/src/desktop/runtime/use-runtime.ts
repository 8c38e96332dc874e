// The installed runtime's snapshot for React views (null without a runtime).
import { useSyncExternalStore } from "react";
import { getDesktopRuntimeState, type DesktopRuntimeSnapshot } from "./runtime-state";

const noSubscription = () => () => {};
const nothing = () => null;

export function useDesktopRuntimeSnapshot(): DesktopRuntimeSnapshot | null {
  const state = getDesktopRuntimeState();
  return useSyncExternalStore(
    state ? (listener) => state.subscribe(listener) : noSubscription,
    state ? () => state.getSnapshot() : nothing,
    state ? () => state.getSnapshot() : nothing,
  );
}
