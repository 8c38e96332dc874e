// Tests' fake of the native transfer commands: a command invocation that records every call and
// answers from a handler per command (a missing handler answers null), over a verified runtime state.
import type { Invoke } from "../src/native/commands";
import { createDesktopRuntimeState, type DesktopRuntimeState } from "../src/desktop/runtime/runtime-state";

export { deferred } from "./deferred";

export interface SentCommand {
  command: string;
  args: Record<string, unknown>;
}

export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface TransferHarness {
  invoke: Invoke;
  state: DesktopRuntimeState;
  sent: SentCommand[];
  names(): string[];
  handle(command: string, handler: CommandHandler): void;
}

export const HARNESS_CONFIG = { ownerId: "user-1", generation: 3, apiOrigin: "https://api.korvane.test" };

export function transferHarness(handlers: Record<string, CommandHandler> = {}): TransferHarness {
  const table = new Map(Object.entries(handlers));
  const sent: SentCommand[] = [];
  const invoke = (async (command: string, args: Record<string, unknown>) => {
    sent.push({ command, args });
    const handler = table.get(command);
    return handler ? handler(args) : null;
  }) as unknown as Invoke;
  const state = createDesktopRuntimeState(HARNESS_CONFIG);
  state.setRemoteAuth("verified");
  return {
    invoke,
    state,
    sent,
    names: () => sent.map((s) => s.command),
    handle: (command, handler) => table.set(command, handler),
  };
}

/** Bytes 0, 1, 2, … (mod 251, so slices at 256 KiB boundaries differ) as a Blob-like file. */
export function patternBytes(size: number): Uint8Array<ArrayBuffer> {
  const bytes = new Uint8Array(size);
  for (let i = 0; i < size; i++) bytes[i] = i % 251;
  return bytes;
}
