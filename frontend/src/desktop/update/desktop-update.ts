// The page's side of the shell's self-updater: the shell's version, version comparison, the decision
// whether an offered update is shown, hinted at or ignored, progress folding, and the three framework
// operations (check, download and install, restart). The framework checks the package's signature and
// installs it; every decision about what the user sees is taken here.
import type { Commands } from "../../native/commands";
import { createChannel, inDesktopShell, invokeFramework } from "../../native/ipc";

/** An update as the self-updater's check answers it (`rawJson` is the whole manifest). */
export type DesktopUpdate = NonNullable<Commands["plugin:updater|check"]["answer"]>;

export type DesktopUpdateDecision = "none" | "prompt" | "badge";

export interface DesktopUpdateProgress {
  downloaded: number;
  total: number | null;
  percent: number | null;
}

export const INITIAL_PROGRESS: DesktopUpdateProgress = { downloaded: 0, total: null, percent: null };

/** The shell's version from the page-start script's attribute; none when missing or blank. */
export function desktopShellVersion(): string | null {
  const value = document.documentElement.getAttribute("data-desktop-version")?.trim();
  return value ? value : null;
}

const VERSION = /^v?(\d+)\.(\d+)\.(\d+)/;

/** -1, 0 or 1 by major, minor and patch; null when either is not "[v]major.minor.patch…". */
export function compareDesktopVersions(a: string, b: string): -1 | 0 | 1 | null {
  const left = VERSION.exec(a.trim());
  const right = VERSION.exec(b.trim());
  if (!left || !right) return null;
  for (let i = 1; i <= 3; i++) {
    const x = Number(left[i]);
    const y = Number(right[i]);
    if (x !== y) return x < y ? -1 : 1;
  }
  return 0;
}

export function decideDesktopUpdate(
  hasUpdate: boolean,
  manifest: Record<string, unknown> | null | undefined,
  shellVersion: string | null,
): DesktopUpdateDecision {
  if (!hasUpdate) return "none";
  const minVersion = manifest?.minVersion;
  if (
    shellVersion !== null &&
    typeof minVersion === "string" &&
    compareDesktopVersions(shellVersion, minVersion) === -1
  )
    return "prompt";
  const urgency = manifest?.urgency;
  if (urgency === "critical") return "prompt";
  if (urgency === "silent") return "none";
  return "badge";
}

/** One progress event of the updater's channel folded into the record. */
export function foldDesktopUpdateProgress(progress: DesktopUpdateProgress, message: unknown): DesktopUpdateProgress {
  if (!message || typeof message !== "object") return progress;
  const { event, data } = message as { event?: unknown; data?: Record<string, unknown> };
  switch (event) {
    case "Started": {
      const length = data?.contentLength;
      const total = typeof length === "number" && length > 0 ? length : null;
      return { downloaded: 0, total, percent: total === null ? null : 0 };
    }
    case "Progress": {
      const chunk = data?.chunkLength;
      const downloaded = progress.downloaded + (typeof chunk === "number" ? chunk : 0);
      const { total } = progress;
      // Math.round takes a half up.
      return {
        downloaded,
        total,
        percent: total === null ? null : Math.min(100, Math.round((downloaded / total) * 100)),
      };
    }
    case "Finished":
      return progress.total === null
        ? { ...progress, percent: null }
        : { downloaded: progress.total, total: progress.total, percent: 100 };
    default:
      return progress;
  }
}

/** The self-updater's check: null without an update (or outside the desktop shell). */
export async function checkForDesktopUpdate(): Promise<DesktopUpdate | null> {
  if (!inDesktopShell()) return null;
  return invokeFramework("plugin:updater|check", {});
}

/** Downloads and installs `update`, reporting each channel event; resolves once installed. */
export async function downloadAndInstallDesktopUpdate(
  update: DesktopUpdate,
  onEvent: (message: unknown) => void,
): Promise<void> {
  const channel = createChannel(onEvent);
  if (!channel) throw new Error("DESKTOP_SHELL_UNAVAILABLE");
  await invokeFramework("plugin:updater|download_and_install", { rid: update.rid, onEvent: channel });
}

/** Restarts the program (a successful restart never answers). */
export async function restartDesktopApp(): Promise<void> {
  await invokeFramework("plugin:process|restart", {});
}
