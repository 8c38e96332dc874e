// Connecting this computer's AI tools from the settings page: the hook is installed with the stored
// connection (an empty key) while this computer's stored device is still one of the account's
// devices, and otherwise with a device and key the service issues now. A device issued for an
// install that failed before it stored the credentials is removed again (one whose credentials were
// stored is this computer's stored device, which the next try re-uses), so failed tries leave at
// most one device on the account. Disconnecting removes the hooks, and the stored key with them once
// no tool keeps one.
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
import { issueHandoffDevice, listHandoffDevices, removeHandoffDevice } from "./handoff-service";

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
  const installed = await installAiHooks({ hooks, deviceName, apiBase, ...issued });
  if (installed === null || !installed.ok) await dropUnstoredDevice(issued.deviceId);
  return settled(installed, false);
}

/**
 * After an install with the device `deviceId` failed: unless the install got as far as storing its
 * credentials (then it is this computer's stored device, which the next try re-uses), nothing on
 * this computer knows the device's key, and the service removes it.
 */
async function dropUnstoredDevice(deviceId: string): Promise<void> {
  const status = await aiHandoffLocalStatus();
  // Unreadable credentials: whether they hold the device is unknown, and removing it could break them.
  if (status === null || status.deviceId === deviceId) return;
  try {
    await removeHandoffDevice(deviceId);
  } catch (error) {
    console.warn("[ai-handoff] removing the device of a failed connection failed", error);
  }
}

/** Removes the hooks of `hooks`; the stored key goes too when no other tool keeps its hook. */
export async function disconnectAiTools(
  hooks: HookKindName[],
  connected: Record<HookKindName, boolean>,
): Promise<ConnectResult> {
  const removeKey = HOOK_KINDS.every((kind) => !connected[kind] || hooks.includes(kind));
  return settled(await uninstallAiHooks({ hooks, removeKey }), false);
}
