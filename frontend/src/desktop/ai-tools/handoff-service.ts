// The service's side of connecting this computer's AI tools: the account's connected devices and a
// new device with its key. Procedures of the signed-in account over "/api/trpc".
import { callProcedure } from "../../host/api/procedures";

export interface HandoffDevice {
  id: string;
  name: string;
}

export interface IssuedHandoffDevice {
  deviceId: string;
  deviceKey: string;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** The ids and names of the account's connected devices. */
export async function listHandoffDevices(): Promise<HandoffDevice[]> {
  const answer = await callProcedure<unknown>("aiHandoff.devices", null);
  const devices = isRecord(answer) ? answer.devices : undefined;
  if (!Array.isArray(devices)) throw new Error("DESKTOP_RESPONSE_INVALID");
  return devices.flatMap((device) =>
    isRecord(device) && typeof device.id === "string"
      ? [{ id: device.id, name: typeof device.name === "string" ? device.name : "" }]
      : [],
  );
}

/** A new device of the account named `deviceName`, with the key its hook sends. */
export async function issueHandoffDevice(deviceName: string): Promise<IssuedHandoffDevice> {
  const answer = await callProcedure<unknown>("aiHandoff.createDevice", { deviceName });
  if (!isRecord(answer) || typeof answer.deviceId !== "string" || typeof answer.deviceKey !== "string")
    throw new Error("DESKTOP_RESPONSE_INVALID");
  return { deviceId: answer.deviceId, deviceKey: answer.deviceKey };
}
