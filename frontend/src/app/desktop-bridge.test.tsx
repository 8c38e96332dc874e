// The other-container hook is loaded when the page is idle; a window whose bridge has gone by the time
// it arrives does nothing with it (after a test's page is torn down there is no window to ask).
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { reactRootPerTest } from "../../test/react-root";
import { applyContainerVibrancy } from "./container-vibrancy";
import { DesktopBridge } from "./desktop-bridge";

vi.mock("../native/ipc", () => ({
  inDesktopShell: () => true,
  listenDesktopEvent: () => Promise.resolve(() => {}),
}));
// The idle moment comes at once.
vi.mock("../desktop/when-idle", () => ({
  whenIdle: (work: () => void) => {
    work();
    return () => {};
  },
}));
vi.mock("./container-vibrancy", () => ({ applyContainerVibrancy: vi.fn(() => false) }));

const page = reactRootPerTest();

describe("the container hook", () => {
  it("is applied once it has loaded, and not when the bridge went first", async () => {
    act(() => page.root.render(<DesktopBridge />));
    await vi.dynamicImportSettled();
    expect(applyContainerVibrancy).toHaveBeenCalledTimes(1);

    page.remount();
    act(() => page.root.render(<DesktopBridge />));
    page.remount(); // gone before the hook's code arrived
    await vi.dynamicImportSettled();
    expect(applyContainerVibrancy).toHaveBeenCalledTimes(1);
  });
});
