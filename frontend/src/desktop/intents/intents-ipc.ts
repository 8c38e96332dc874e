// The app-intents commands and event through the desktop IPC module.
import { invokeDesktop, listenDesktopEvent } from "../../native/ipc";
import { APP_INTENT_PENDING_EVENT, type IntentsIpc } from "./intents-bridge-core";

export const desktopIntentsIpc: IntentsIpc = {
  ready: (identity) => invokeDesktop("desktop_intents_ready", identity),
  pull: (identity) => invokeDesktop("desktop_intents_pull", identity),
  resolve: (args) => invokeDesktop("desktop_intents_resolve", args),
  unready: (sessionId) => invokeDesktop("desktop_intents_unready", { sessionId }),
  listen: (handler) => listenDesktopEvent(APP_INTENT_PENDING_EVENT, () => handler()),
};
