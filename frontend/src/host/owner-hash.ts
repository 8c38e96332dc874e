// The 32-bit FNV-1a hash of a text's UTF-16 code units (offset basis 2166136261, prime 16777619),
// as 8 lowercase hex digits: how an owner id appears in diagnostics and hints without being stored.
export function fnv1aHex(text: string): string {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    hash ^= text.charCodeAt(i);
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash.toString(16).padStart(8, "0");
}
