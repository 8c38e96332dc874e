// What the three attachment transfer clients share: the piece size and size bound the native side
// enforces too, the transfer ids, the text of a failure, and the race of a pending command against
// the transfer's end.

/** Reads, writes and exports move at most this many bytes per command; the last piece may be shorter. */
export const TRANSFER_PIECE_BYTES = 262_144;
/** The largest attachment a download or upload accepts (1 GiB). */
export const MAX_ATTACHMENT_BYTES = 1_073_741_824;

/** A random UUID for a download or upload id (the native side keys its sessions by it). */
export function newTransferId(): string {
  const crypto = globalThis.crypto;
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  // Secure contexts have randomUUID; this keeps a version-4 UUID where a test engine lacks it.
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

/** The text a code is looked for in: an exception's message, a rejection text as it is. */
export function failureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  if (failure && typeof failure === "object" && typeof (failure as { message?: unknown }).message === "string")
    return (failure as { message: string }).message;
  return String(failure);
}

/**
 * Bytes for a command argument that the declarations type as `number[]`: the page API sends a typed
 * array beside the JSON text and the command reads it as the same array of numbers, without the
 * page writing a quarter of a million numbers into text per piece.
 */
export function commandBytes(bytes: Uint8Array): number[] {
  return bytes as unknown as number[];
}

/**
 * The end of a transfer as a race partner for its pending commands: `race` settles with the command,
 * or rejects as soon as `end` is called (with its reason, or with `ended` when there is none), so a
 * command's late answer after the end is never used.
 */
export interface TransferEnd {
  race<T>(command: Promise<T>): Promise<T>;
  end(reason?: unknown): void;
  readonly ended: boolean;
}

/** What a pending command rejects with when its transfer ended without a reason (a reader's cancel). */
export const ENDED_WITHOUT_REASON: unique symbol = Symbol("transfer ended");

export function createTransferEnd(): TransferEnd {
  let ended = false;
  let reject: (reason: unknown) => void = () => {};
  const ending = new Promise<never>((_, fail) => {
    reject = fail;
  });
  ending.catch(() => {
    // Nobody need be racing when the transfer ends: each race reports the end to its own caller.
  });
  return {
    race: (command) => Promise.race([command, ending]),
    end(reason) {
      if (ended) return;
      ended = true;
      reject(reason === undefined ? ENDED_WITHOUT_REASON : reason);
    },
    get ended() {
      return ended;
    },
  };
}
