// The page-wide states the update components share: the pending update offer, the update badge, and
// the dialog's phase with its download progress. One per page (each window has its own); React views
// read them through the hooks. The phase lives here rather than in the dialog, so that nothing that
// happens while a download runs (a new check, a remount) can put the dialog back to idle.
import { useSyncExternalStore } from "react";
import {
  type DesktopUpdate,
  type DesktopUpdateProgress,
  downloadAndInstallDesktopUpdate,
  INITIAL_PROGRESS,
} from "./desktop-update";

export interface DesktopUpdateOffer {
  version: string;
  notes: string | null;
  /** Downloads and installs this update, handing each progress event of the updater's channel on. */
  install(onEvent: (message: unknown) => void): Promise<void>;
}

export type DesktopUpdatePhase = "idle" | "downloading" | "restarting";

let offer: DesktopUpdateOffer | null = null;
let badge = false;
let phase: DesktopUpdatePhase = "idle";
let progress: DesktopUpdateProgress = INITIAL_PROGRESS;
const listeners = new Set<() => void>();

function changed(): void {
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function getDesktopUpdateOffer(): DesktopUpdateOffer | null {
  return offer;
}

export function getDesktopUpdateBadge(): boolean {
  return badge;
}

export function getDesktopUpdatePhase(): DesktopUpdatePhase {
  return phase;
}

export function getDesktopUpdateProgress(): DesktopUpdateProgress {
  return progress;
}

/** The dialog's phase and progress (the progress is reset with every new phase unless given). */
export function setDesktopUpdatePhase(next: DesktopUpdatePhase, nextProgress: DesktopUpdateProgress = progress): void {
  if (phase === next && progress === nextProgress) return;
  phase = next;
  progress = nextProgress;
  changed();
}

/**
 * Makes `update` the pending offer; an offer that becomes pending clears the badge. While the dialog
 * downloads or restarts, the offer in hand stays (false): the new one would open an idle dialog over
 * the running install.
 */
export function offerDesktopUpdate(update: DesktopUpdate): boolean {
  if (phase !== "idle") return false;
  offer = {
    version: update.version,
    notes: typeof update.body === "string" && update.body !== "" ? update.body : null,
    install: (onEvent) => downloadAndInstallDesktopUpdate(update, onEvent),
  };
  badge = false;
  changed();
  return true;
}

/** "Later": the offer stays withdrawn until the next check (a download under way then restarts nothing). */
export function withdrawDesktopUpdateOffer(): void {
  if (offer === null) return;
  offer = null;
  changed();
}

export function setDesktopUpdateBadge(value: boolean): void {
  if (badge === value) return;
  badge = value;
  changed();
}

export function useDesktopUpdateOffer(): DesktopUpdateOffer | null {
  return useSyncExternalStore(subscribe, getDesktopUpdateOffer, getDesktopUpdateOffer);
}

export function useDesktopUpdateBadge(): boolean {
  return useSyncExternalStore(subscribe, getDesktopUpdateBadge, getDesktopUpdateBadge);
}

export function useDesktopUpdatePhase(): DesktopUpdatePhase {
  return useSyncExternalStore(subscribe, getDesktopUpdatePhase, getDesktopUpdatePhase);
}

export function useDesktopUpdateProgress(): DesktopUpdateProgress {
  return useSyncExternalStore(subscribe, getDesktopUpdateProgress, getDesktopUpdateProgress);
}

/** Tests: back to no offer, no badge and an idle dialog. */
export function resetDesktopUpdateStateForTesting(): void {
  offer = null;
  badge = false;
  phase = "idle";
  progress = INITIAL_PROGRESS;
  changed();
}
