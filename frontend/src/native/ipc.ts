// The desktop IPC module: the one module of the front end that touches the page API the shell injects
// (`window.__KORVANE__`, docs/page-api.md). Everything else reaches the native side through it, so
// tests give it a fake page API and every operation is harmless outside the desktop.
import type { Channel, CommandName, Commands, Invoke, InvokeOptions } from "./commands";

/** An event as the page API hands it to a listener. */
export interface PageApiEvent {
  event: string;
  payload: unknown;
}

/**
 * The page API's shape, as the shell injects it. Its `invoke` takes any name (the shell answers one it
 * does not serve "Command … not found"); the front end calls it only as the typed `Invoke`
 * (commandInvocation).
 */
export interface PageApi {
  invoke(command: string, args?: unknown, options?: InvokeOptions): Promise<unknown>;
  event: {
    listen(name: string, handler: (event: PageApiEvent) => void): Promise<() => void>;
    emit(name: string, payload?: unknown): Promise<unknown>;
    emitTo?(target: string, name: string, payload?: unknown): Promise<unknown>;
  };
  Channel: new () => Channel;
  window?: { hide?(): Promise<unknown> };
}

export type { Invoke };

function pageApi(): PageApi | undefined {
  if (typeof window === "undefined") return undefined;
  const api = (window as unknown as { __KORVANE__?: PageApi }).__KORVANE__;
  return api && typeof api.invoke === "function" ? api : undefined;
}

/** True when the page runs in a desktop window: the framework's IPC interface is present. */
export function inDesktopShell(): boolean {
  return pageApi() !== undefined;
}

/**
 * The page API's `invoke`, typed by the generated declarations: every call of the front end goes
 * through it. Handed to the desktop runtime at install; null outside the desktop.
 */
export function commandInvocation(): Invoke | null {
  const api = pageApi();
  if (!api) return null;
  // The one place where the declarations meet the untyped page API: the shell answers each command
  // as the table it generates them from says. The options (byte answers as Uint8Arrays,
  // docs/page-api.md) pass through; the generated type names the answer they give.
  return ((command: CommandName, args: unknown, options?: InvokeOptions) =>
    options === undefined ? api.invoke(command, args) : api.invoke(command, args, options)) as Invoke;
}

/** The framework's and plugins' commands: "plugin:<namespace>|<command>". */
export type FrameworkCommandName = Extract<CommandName, `plugin:${string}`>;

/** Invokes a framework or plugin command; rejects outside the desktop. */
export function invokeFramework<K extends FrameworkCommandName>(
  command: K,
  args: Commands[K]["args"],
): Promise<Commands[K]["answer"]> {
  const invoke = commandInvocation();
  if (!invoke) return Promise.reject(new Error("DESKTOP_SHELL_UNAVAILABLE"));
  return invoke(command, args);
}

/** Outside the desktop answers null without invoking; inside passes the answer or the error through. */
export async function invokeDesktop<K extends CommandName>(
  command: K,
  args: Commands[K]["args"],
): Promise<Commands[K]["answer"] | null> {
  const invoke = commandInvocation();
  if (!invoke) return null;
  return invoke(command, args);
}

/** Emits a framework event to every window; a failure is logged as a warning, never thrown. */
export async function emitDesktopEvent(name: string, payload: unknown): Promise<void> {
  const api = pageApi();
  if (!api) return;
  try {
    await api.event.emit(name, payload);
  } catch (error) {
    console.warn(`[desktop-ipc] emit ${name} failed`, error);
  }
}

/**
 * Subscribes `handler` to a framework event, called with the payload only. Answers the unsubscribe
 * function (one that does nothing outside the desktop); a refused subscription rejects.
 */
export async function listenDesktopEvent(name: string, handler: (payload: unknown) => void): Promise<() => void> {
  const api = pageApi();
  if (!api) return () => {};
  return api.event.listen(name, (event) => handler(event.payload));
}

/** The current quick-add showing's number; nothing when null, failed, or outside the desktop. */
export async function getQuickAddSession(): Promise<number | undefined> {
  try {
    const session = await invokeDesktop("get_quick_add_session", {});
    return typeof session === "number" ? session : undefined;
  } catch {
    return undefined;
  }
}

/** Hides the current window: the window interface, else "plugin:window|hide"; a final failure is logged. */
export async function hideCurrentWindow(): Promise<void> {
  const api = pageApi();
  if (!api) return;
  let first: unknown;
  try {
    if (!api.window?.hide) throw new Error("the page API has no window interface");
    await api.window.hide();
    return;
  } catch (error) {
    first = error;
  }
  try {
    await invokeFramework("plugin:window|hide", {});
  } catch {
    console.warn("[desktop-ipc] hiding the window failed", first);
  }
}

/** Asks the native side to hide the quick-add window of `session` (it keeps a newer showing). */
export async function hideQuickAdd(session?: number): Promise<void> {
  if (!pageApi()) return;
  try {
    await invokeDesktop("hide_quick_add", session === undefined ? {} : { session });
  } catch {
    if (session === undefined) await hideCurrentWindow();
  }
}

/** A new IPC channel whose messages go to `onmessage`; null outside the desktop. */
export function createChannel(onmessage: (message: unknown) => void): Channel | null {
  const api = pageApi();
  if (!api) return null;
  const channel = new api.Channel();
  channel.onmessage = onmessage;
  return channel;
}

/**
 * Bytes as the commands' `number[]` arguments: a preallocated loop (Array.from is several times
 * slower on tens of MiB).
 */
export function toByteArray(bytes: Uint8Array): number[] {
  const out = new Array<number>(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes[i]!;
  return out;
}
