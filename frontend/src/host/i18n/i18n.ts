// The message dictionary in use: Chinese ("zh-CN", the default) or English. The entry selects it once
// from the saved display settings before anything renders; views read it through useMessages().
import { useSyncExternalStore } from "react";
import { enMessages } from "./messages-en";
import { type Messages, zhMessages } from "./messages-zh";

export type Locale = "zh-CN" | "en";
export type { Messages };

/** The saved display settings' key; only its `locale` matters here. */
export const CALENDAR_SETTINGS_KEY = "korvane-calendar-settings";

let current: Locale = "zh-CN";
const listeners = new Set<() => void>();

/**
 * The entry's rule, and only the entry's: English only for a stored locale that begins with "en" in
 * any case; any other value, or none, is Chinese. (The migration target page has the opposite rule of
 * its own and must not use this.)
 */
export function entryLocaleFromSettings(stored: string | null): Locale {
  let locale: unknown = "zh-CN";
  if (stored !== null) {
    try {
      const parsed: unknown = JSON.parse(stored);
      if (parsed && typeof parsed === "object" && "locale" in parsed) locale = (parsed as { locale: unknown }).locale;
    } catch {
      locale = "zh-CN";
    }
  }
  return typeof locale === "string" && locale.toLowerCase().startsWith("en") ? "en" : "zh-CN";
}

/** Selects the dictionary; `notify` false changes it without telling subscribers (before any render). */
export function setLocale(locale: Locale, notify = true): void {
  if (current === locale) return;
  current = locale;
  if (notify) for (const listener of [...listeners]) listener();
}

export function getLocale(): Locale {
  return current;
}

export function messages(): Messages {
  return current === "en" ? enMessages : zhMessages;
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function useMessages(): Messages {
  useSyncExternalStore(subscribe, getLocale, getLocale);
  return messages();
}
