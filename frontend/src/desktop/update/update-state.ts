// The two page-wide states the update components share: the pending update offer and the update
// badge. One per page (each window has its own); React views read them through the hooks.
import { useSyncExternalStore } from "react";
import { type DesktopUpdate, downloadAndInstallDesktopUpdate } from "./desktop-update";

export interface DesktopUpdateOffer {
  version: string;
  notes: string | null;
  /** Downloads and installs this update, handing each progress event of the updater's channel on. */
  install(onEvent: (message: unknown) => void): Promise<void>;
}

let offer: DesktopUpdateOffer | null = null;
let badge = false;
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

/** Makes `update` the pending offer; an offer that becomes pending clears the badge. */
export function offerDesktopUpdate(update: DesktopUpdate): void {
  offer = {
    version: update.version,
    notes: typeof update.body === "string" && update.body !== "" ? update.body : null,
    install: (onEvent) => downloadAndInstallDesktopUpdate(update, onEvent),
  };
  badge = false;
  changed();
}

/** "Later": the offer stays withdrawn until the next check. */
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

/** Tests: back to no offer and no badge. */
export function resetDesktopUpdateStateForTesting(): void {
  offer = null;
  badge = false;
  changed();
}
