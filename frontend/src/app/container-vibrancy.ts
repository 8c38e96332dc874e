// Loaded when the page is idle: a page running inside another desktop container that injects its own
// client object asks it for the window vibrancy "fullscreen-ui" on macOS. In this program's windows
// no such object exists and nothing happens.
interface ContainerClient {
  /** May answer a promise. */
  setWindowVibrancy?(material: string): unknown;
}

export function applyContainerVibrancy(): boolean {
  const client = (window as unknown as { desktopContainer?: ContainerClient }).desktopContainer;
  const mac = /Mac/i.test(navigator.platform ?? "");
  if (!mac || !client || typeof client.setWindowVibrancy !== "function") return false;
  try {
    void Promise.resolve(client.setWindowVibrancy("fullscreen-ui")).catch(() => {
      // The container's own failure changes nothing here: the window keeps its look.
    });
  } catch {
    // Thrown instead of rejected: the same.
  }
  return true;
}
