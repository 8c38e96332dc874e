// Ids of app intents: the thing id a create request makes (its request id without hyphens, lower
// case) and the attachment id of its photo n, a name-based UUID (version 5, SHA-1) of
// "<request id>:<n>" in the URL namespace, so that running a request again yields the same ids.

export const THING_ID = /^[0-9a-f]{32}$/;

export function isThingId(value: unknown): value is string {
  return typeof value === "string" && THING_ID.test(value);
}

/** The thing id of a create request, or null when the request id does not give one. */
export function thingIdForRequest(requestId: string): string | null {
  const id = requestId.replace(/-/g, "").toLowerCase();
  return isThingId(id) ? id : null;
}

const URL_NAMESPACE = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";

function hexBytes(uuid: string): Uint8Array {
  const hex = uuid.replace(/-/g, "");
  const bytes = new Uint8Array(16);
  for (let i = 0; i < 16; i++) bytes[i] = parseInt(hex.slice(i * 2, i * 2 + 2), 16);
  return bytes;
}

/** RFC 4122 version 5 UUID of `name` in `namespace`, with its hyphens. */
export async function uuidV5(name: string, namespace: string = URL_NAMESPACE): Promise<string> {
  const ns = hexBytes(namespace);
  const text = new TextEncoder().encode(name);
  const input = new Uint8Array(ns.length + text.length);
  input.set(ns);
  input.set(text, ns.length);
  const hash = new Uint8Array(await crypto.subtle.digest("SHA-1", input)).slice(0, 16);
  hash[6] = (hash[6] & 0x0f) | 0x50;
  hash[8] = (hash[8] & 0x3f) | 0x80;
  const hex = Array.from(hash, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export async function photoAttachmentId(requestId: string, index: number): Promise<string> {
  return (await uuidV5(`${requestId}:${index}`)).replace(/-/g, "");
}
