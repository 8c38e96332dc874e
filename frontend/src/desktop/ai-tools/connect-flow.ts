// Connecting this computer's AI tools from the settings page: the hook is installed with the stored
// connection (an empty key) while this computer's stored device is still one of the account's
// devices, and otherwise with a device and key the service issues now. A try whose install fails
// after it stored the credentials leaves this computer's stored device, which the next try re-uses.
// Disconnecting removes the hooks, and the stored key with them once no tool keeps one.
import { messages } from "../../host/i18n/i18n";
import { failureReason } from "../../host/ui/failure-reason";
import { getDesktopRuntimeState } from "../runtime/runtime-state";
import {
  type ActionResult,
  aiHandoffDeviceName,
  aiHandoffLocalStatus,
  type HookKindName,
  installAiHooks,
  uninstallAiHooks,
} from "./desktop-bridge";
import { issueHandoffDevice, listHandoffDevices } from "./handoff-service";

export const HOOK_KINDS: readonly HookKindName[] = ["claude", "codex", "workbuddy"];

/** The device name when this computer does not tell its own. */
export const FALLBACK_DEVICE_NAME = "Mac";

/** The native install's refusal of a stored connection it cannot re-use. */
const STORED_CONNECTION_UNUSABLE = "本机没有可用的 Korvane 连接，请重新连接";

export type ConnectResult = { ok: true; reused: boolean } | { ok: false; reason: string };

function unavailable(): ConnectResult {
  return { ok: false, reason: messages().aiTools.unavailable };
}

function settled(result: ActionResult, reused: boolean): ConnectResult {
  if (result === null) return unavailable();
  return result.ok ? { ok: true, reused } : result;
}

export async function connectAiTools(hooks: HookKindName[]): Promise<ConnectResult> {
  const apiBase = getDesktopRuntimeState()?.getSnapshot().apiOrigin;
  if (!apiBase) return unavailable();
  const [status, name] = await Promise.all([aiHandoffLocalStatus(), aiHandoffDeviceName()]);
  const deviceName = name?.trim() ? name : FALLBACK_DEVICE_NAME;
  let devices;
  try {
    devices = await listHandoffDevices();
  } catch (error) {
    return { ok: false, reason: failureReason(error) };
  }
  const stored = status?.deviceId ?? null;
  if (stored !== null && devices.some((device) => device.id === stored)) {
    const reused = await installAiHooks({ hooks, deviceId: stored, deviceName, deviceKey: "", apiBase });
    // A stored key that no longer holds gets a new device from the service, as without one.
    if (reused === null || reused.ok || reused.reason !== STORED_CONNECTION_UNUSABLE) return settled(reused, true);
  }
  let issued;
  try {
    issued = await issueHandoffDevice(deviceName);
  } catch (error) {
    return { ok: false, reason: failureReason(error) };
  }
  return settled(await installAiHooks({ hooks, deviceName, apiBase, ...issued }), false);
}

/** Removes the hooks of `hooks`; the stored key goes too when no other tool keeps its hook. */
export async function disconnectAiTools(
  hooks: HookKindName[],
  connected: Record<HookKindName, boolean>,
): Promise<ConnectResult> {
  const removeKey = HOOK_KINDS.every((kind) => !connected[kind] || hooks.includes(kind));
  return settled(await uninstallAiHooks({ hooks, removeKey }), false);
}
