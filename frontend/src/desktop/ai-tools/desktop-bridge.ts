// The page's wrappers of the AI-tool hook commands. The reading wrappers answer the command's value or
// null (a missing command is silent, any other failure a console warning); the acting wrappers answer
// null outside the desktop or without the command, {ok: true} on success and {ok: false, reason}.
import type { CommandName, Commands } from "../../native/commands";
import { inDesktopShell, invokeDesktop } from "../../native/ipc";

export type HookKindName = "claude" | "codex" | "workbuddy";
export type ActionResult = { ok: true } | { ok: false; reason: string } | null;

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

function missing(command: string, error: unknown): boolean {
  const text = errorText(error).toLowerCase();
  return text.includes(command.toLowerCase()) && text.includes("not found");
}

async function read<K extends CommandName>(
  command: K,
  args: Commands[K]["args"],
): Promise<Commands[K]["answer"] | null> {
  try {
    return await invokeDesktop(command, args);
  } catch (error) {
    if (!missing(command, error)) console.warn(`[ai-handoff] ${command} 失败`, error);
    return null;
  }
}

async function act<K extends CommandName>(command: K, args: Commands[K]["args"]): Promise<ActionResult> {
  if (!inDesktopShell()) return null;
  try {
    await invokeDesktop(command, args);
    return { ok: true };
  } catch (error) {
    if (missing(command, error)) return null;
    return { ok: false, reason: errorText(error) };
  }
}

export const probeAiApps = () => read("ai_handoff_probe_apps", {});
export const aiHandoffLocalStatus = () => read("ai_handoff_local_status", {});
export const planAiHookInstall = (hooks: HookKindName[]) => read("ai_handoff_plan_install", { hooks });
export const aiHandoffDeviceName = () => read("ai_handoff_device_name", {});
export const aiHandoffMachineId = () => read("ai_handoff_machine_id", {});

export const openAiToolLink = (url: string) => act("ai_handoff_open", { url });
export const installAiHooks = (args: {
  hooks: HookKindName[];
  deviceId: string;
  deviceName: string;
  deviceKey: string;
  apiBase: string;
}) => act("ai_handoff_install", args);
export const uninstallAiHooks = (args: { hooks: HookKindName[]; removeKey: boolean }) =>
  act("ai_handoff_uninstall", args);
