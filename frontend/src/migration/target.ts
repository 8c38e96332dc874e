// The migration target page's driver ("/migration-target.js"): in the window
// "offline-migration-target" of the app's own origin it asks the native side which run is staged,
// loads the run's manifest, and either restores it and reports it imported, or, after the restart that
// follows, reads it back, marks this origin activated and reports it verified. Each pass ends in a
// restart of the application. The page shows one status line in Chinese or English.
import type { Invoke } from "../native/commands";
import type { Manifest, MigrationDatabase } from "./database";
import { ACTIVATION_MARKER_KEY } from "./markers";

export type PageLanguage = "zh-CN" | "en";
export type TextKey =
  | "title"
  | "checking"
  | "nativeUnavailable"
  | "restartingToVerify"
  | "savingTarget"
  | "verifyingTarget"
  | "restartingTarget"
  | "targetFailed";

export const TARGET_TEXTS: Record<PageLanguage, Record<TextKey, string>> = {
  "zh-CN": {
    title: "Korvane 升级准备",
    checking: "正在核对本机已有内容…",
    nativeUnavailable: "请在 Korvane 桌面应用中继续升级准备。",
    restartingToVerify: "本机内容已保存，正在重新启动以核验…",
    savingTarget: "正在保存本机任务与文件…",
    verifyingTarget: "正在核验重新启动后的本机内容…",
    restartingTarget: "本机内容已保存，正在重新启动…",
    targetFailed: "升级准备未完成，原有内容仍保留。请退出应用后重试。",
  },
  en: {
    title: "Korvane upgrade preparation",
    checking: "Checking existing content on this computer…",
    nativeUnavailable: "Continue upgrade preparation in the Korvane desktop app.",
    restartingToVerify: "Content has been saved. Restarting to verify it…",
    savingTarget: "Saving tasks and files on this computer…",
    verifyingTarget: "Checking saved content after restart…",
    restartingTarget: "Content has been saved. Restarting…",
    targetFailed: "Upgrade preparation did not finish. Your existing content is preserved. Quit the app and try again.",
  },
};

export const FAILURE_LINE = "[desktop-migration] target preparation failed";
const SETTINGS_KEY = "korvane-calendar-settings";
const LOCALE_COOKIE = "korvane-locale=";

export interface TargetPage {
  invoke: Invoke | undefined;
  library: MigrationDatabase;
  indexedDB: IDBFactory;
  localStorage: Storage;
  document: Document;
  /** The browser's preferred language. */
  language: unknown;
  console: Pick<Console, "error">;
}

function savedLocale(storage: Storage): unknown {
  try {
    const text = storage.getItem(SETTINGS_KEY);
    if (text === null) return null;
    const settings: unknown = JSON.parse(text);
    return settings !== null && typeof settings === "object"
      ? ((settings as { locale?: unknown }).locale ?? null)
      : null;
  } catch {
    return null;
  }
}

function cookieLocale(cookie: string): unknown {
  for (const part of cookie.split(";")) {
    const entry = part.trim();
    if (!entry.startsWith(LOCALE_COOKIE)) continue;
    try {
      return decodeURIComponent(entry.slice(LOCALE_COOKIE.length));
    } catch {
      return null;
    }
  }
  return null;
}

/** Chinese for a missing value or one beginning "zh" in any case; English for everything else. */
export function languageOf(value: unknown): PageLanguage {
  if (typeof value !== "string" || value === "" || value.toLowerCase().startsWith("zh")) return "zh-CN";
  return "en";
}

/** The page language: the saved calendar setting, else the locale cookie, else the browser's. */
export function pageLanguage(storage: Storage, cookie: string, browser: unknown): PageLanguage {
  let value = savedLocale(storage);
  if (value === null || value === undefined) value = cookieLocale(cookie);
  if (value === null || value === undefined) value = browser;
  return languageOf(value);
}

function isNativeUnavailable(error: unknown): boolean {
  return error instanceof Error && error.message === "MIGRATION_NATIVE_UNAVAILABLE";
}

interface Context {
  runId: string;
  phase: string;
  canVerify: boolean;
}

/** One pass of the driver; resolves once the pass has ended (a restart never answers). */
export async function runTargetPage(page: TargetPage): Promise<void> {
  const { document: doc, localStorage: storage, library } = page;
  let language = pageLanguage(storage, doc.cookie, page.language);
  const status = doc.getElementById("status");
  const show = (key: TextKey) => {
    if (status) status.textContent = TARGET_TEXTS[language][key];
  };
  const showLocale = () => {
    doc.documentElement.lang = language;
    doc.title = TARGET_TEXTS[language].title;
  };

  try {
    const invoke = page.invoke;
    if (typeof invoke !== "function") throw new Error("MIGRATION_NATIVE_UNAVAILABLE");
    const context = (await invoke("desktop_migration_target_context", {})) as Context;
    const { runId, phase, canVerify } = context ?? ({} as Context);
    if (phase !== "staged" && phase !== "imported" && phase !== "verified") throw new Error("MIGRATION_PHASE_INVALID");

    const descriptor = await invoke("desktop_migration_read_manifest", { runId });
    const manifest: Manifest = await library.loadManifest(descriptor, (offset, length, into) =>
      invoke("desktop_migration_read_manifest_chunk", { runId, offset, length }, { into }),
    );
    const asked = (manifest as { migrationLocale?: unknown }).migrationLocale;
    if (asked === "en" || asked === "zh-CN") language = asked;
    delete (manifest as { migrationLocale?: unknown }).migrationLocale;
    showLocale();
    show("checking");

    if (phase !== "staged" && canVerify !== true) {
      // The restart between the restore and its verification has not happened yet (only a true from
      // the native side says it has: any other value is not an answer to trust).
      show("restartingToVerify");
      await invoke("desktop_migration_restart", { runId });
      return;
    }
    if (phase === "staged") {
      show("savingTarget");
      const loadChunk = (fileId: number, offset: number, length: number) =>
        invoke("desktop_migration_read_chunk", { runId, fileId, offset, length }, { bytes: true });
      await library.restore(page.indexedDB, storage, manifest, loadChunk, runId);
      await invoke("desktop_migration_imported", { runId });
    } else {
      show("verifyingTarget");
      await library.verify(page.indexedDB, storage, manifest);
      storage.setItem(ACTIVATION_MARKER_KEY, runId);
      await invoke("desktop_migration_verified", { runId });
    }
    show("restartingTarget");
    await invoke("desktop_migration_restart", { runId });
  } catch (error) {
    showLocale();
    show(isNativeUnavailable(error) ? "nativeUnavailable" : "targetFailed");
    page.console.error(FAILURE_LINE);
  }
}
