// A fake of the page API the shell injects (`window.__KORVANE__`): commands answered by handlers,
// events that a test emits, and channels the test can feed.
import type { PageApiEvent } from "../src/native/ipc";
import { turn } from "./eventually";

export type Handler = (args: unknown) => unknown;

export interface FakePageApi {
  calls: { command: string; args: unknown }[];
  handle(command: string, handler: Handler): void;
  emit(name: string, payload?: unknown): void;
  listening(name: string): number;
  channels: { onmessage: (message: unknown) => void }[];
  uninstall(): void;
}

export function installFakePageApi(handlers: Record<string, Handler> = {}): FakePageApi {
  const table = new Map(Object.entries(handlers));
  const listeners = new Map<string, Set<(event: PageApiEvent) => void>>();
  const calls: FakePageApi["calls"] = [];
  const channels: FakePageApi["channels"] = [];
  class Channel {
    onmessage: (message: unknown) => void = () => {};
    constructor() {
      channels.push(this);
    }
  }
  const api = {
    invoke: async (command: string, args?: unknown) => {
      calls.push({ command, args });
      const handler = table.get(command);
      if (!handler) throw `Command ${command} not found`;
      return handler(args);
    },
    event: {
      listen: async (name: string, handler: (event: PageApiEvent) => void) => {
        const set = listeners.get(name) ?? new Set();
        set.add(handler);
        listeners.set(name, set);
        return () => set.delete(handler);
      },
      emit: async () => null,
    },
    Channel,
  };
  (window as unknown as { __KORVANE__: unknown }).__KORVANE__ = api;
  return {
    calls,
    channels,
    handle: (command, handler) => table.set(command, handler),
    emit: (name, payload = null) => {
      for (const handler of [...(listeners.get(name) ?? [])]) handler({ event: name, payload });
    },
    listening: (name) => listeners.get(name)?.size ?? 0,
    uninstall: () => {
      delete (window as unknown as { __KORVANE__?: unknown }).__KORVANE__;
    },
  };
}

/**
 * Resolves after `rounds` turns of the event loop: the answers of the fake commands and the work they
 * start have run. A count of turns, never a time: a check that waits for something the code reaches
 * later uses `eventually` (test/eventually.ts).
 */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await turn();
}
