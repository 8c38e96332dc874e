// The client of the shell's preference commands, with the last answer cached for the page. A write
// counter lets a write win over a read that overlaps it: a slow `desktop_get_preferences` that
// started before a tray change must not put the old setting back.
import type { Commands } from "../../native/commands";
import { invokeDesktop } from "../../native/ipc";

export type DesktopPreferences = Commands["desktop_get_preferences"]["answer"];

let cached: DesktopPreferences | null = null;
let writes = 0;

export function getCachedDesktopPreferences(): DesktopPreferences | null {
  return cached;
}

const UNSUPPORTED = /unknown command|command .* not found|not found.*command|does not exist/i;

/** Whether an error says the shell has no such command (an older client). */
export function isUnsupportedDesktopCommand(error: unknown): boolean {
  const text = error instanceof Error ? error.message : String(error);
  return UNSUPPORTED.test(text);
}

export async function loadDesktopPreferences(): Promise<DesktopPreferences | null> {
  const counter = writes;
  const answer = await invokeDesktop("desktop_get_preferences", {});
  if (counter !== writes) return cached;
  cached = answer;
  return answer;
}

async function write(run: () => Promise<DesktopPreferences | null>): Promise<DesktopPreferences> {
  writes++;
  const answer = await run();
  if (answer === null || answer === undefined) throw new Error("Desktop settings unavailable");
  writes++;
  cached = answer;
  return answer;
}

export function setDesktopTrayVisible(visible: boolean): Promise<DesktopPreferences> {
  return write(() => invokeDesktop("desktop_set_tray_visible", { visible }));
}

export function setDesktopAutostart(enabled: boolean): Promise<DesktopPreferences> {
  return write(() => invokeDesktop("desktop_set_autostart", { enabled }));
}

/** Tests: a fresh page's client. */
export function resetDesktopSettingsForTesting(): void {
  cached = null;
  writes = 0;
}
