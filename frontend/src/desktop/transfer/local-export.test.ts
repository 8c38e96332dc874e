// @vitest-environment node
// The local export client with an installed runtime over a fake of the native export commands.
import { afterEach, describe, expect, it, vi } from "vitest";
import { installDesktopRuntime, uninstallDesktopRuntimeForTesting } from "../runtime/runtime";
import { getDesktopRuntimeState } from "../runtime/runtime-state";
import { settle } from "../../../test/fake-page-api";
import { AttachmentError, exportDesktopLocalAttachment } from "./local-export";
import { TRANSFER_PIECE_BYTES } from "./transfer-common";
import {
  deferred,
  HARNESS_CONFIG,
  patternBytes,
  transferHarness,
  type TransferHarness,
} from "../../../test/transfer-harness";

afterEach(() => uninstallDesktopRuntimeForTesting());

function installed(): TransferHarness {
  const h = transferHarness({ desktop_local_attachment_begin: () => ({ id: "export-1", path: "/ignored" }) });
  installDesktopRuntime(HARNESS_CONFIG, h.invoke);
  return h;
}

const exports = (h: TransferHarness) => h.sent.filter((s) => s.command.startsWith("desktop_local_attachment_"));
const names = (h: TransferHarness) => exports(h).map((s) => s.command.replace("desktop_local_attachment_", ""));

describe("exportDesktopLocalAttachment", () => {
  it("answers false and sends nothing without a desktop runtime", async () => {
    expect(await exportDesktopLocalAttachment(new Blob([patternBytes(3)]), "a.txt", true)).toBe(false);
  });

  it("sends the file in 256 KiB pieces under the answered id and answers true", async () => {
    const h = installed();
    const bytes = patternBytes(300_000);
    expect(await exportDesktopLocalAttachment(new Blob([bytes]), "photo.png", true)).toBe(true);
    expect(names(h)).toEqual(["begin", "write", "write", "finish"]);
    const [begin, first, second, finish] = exports(h);
    expect(begin.args).toEqual({ generation: 3, name: "photo.png", size: 300_000, download: true });
    expect(first.args).toMatchObject({ generation: 3, id: "export-1", offset: 0 });
    expect(second.args).toMatchObject({ generation: 3, id: "export-1", offset: 262_144 });
    const sent = Buffer.concat([first.args.bytes as Uint8Array, second.args.bytes as Uint8Array]);
    expect(sent.equals(Buffer.from(bytes))).toBe(true);
    expect(finish.args).toEqual({ generation: 3, id: "export-1" });
  });

  it("sends the pieces in order with four awaiting answers; a failing one is raised and ends the writes", async () => {
    const h = installed();
    const answers: ReturnType<typeof deferred>[] = [];
    h.handle("desktop_local_attachment_write", () => {
      answers.push(deferred());
      return answers[answers.length - 1].promise;
    });
    const writes = () => exports(h).filter((s) => s.command === "desktop_local_attachment_write");
    const exporting = exportDesktopLocalAttachment(
      new Blob([patternBytes(7 * TRANSFER_PIECE_BYTES)]),
      "big.bin",
      true,
    ).catch((e: unknown) => e);
    await settle();
    expect(names(h)).toEqual(["begin", "write", "write", "write", "write"]);
    answers[0].resolve(null);
    await settle();
    expect(writes()).toHaveLength(5);
    // The native side answers in order: the second piece fails, and it has dropped the export, so the
    // pieces sent after it are refused.
    answers[1].reject("DESKTOP_LOCAL_FILE_WRITE_FAILED");
    for (const later of answers.slice(2)) later.reject("DESKTOP_LOCAL_FILE_MISSING");
    expect(await exporting).toBe("DESKTOP_LOCAL_FILE_WRITE_FAILED");
    expect(writes().map((s) => s.args.offset)).toEqual([0, 1, 2, 3, 4].map((i) => i * TRANSFER_PIECE_BYTES));
    expect(names(h).slice(-1)).toEqual(["cancel"]);
    expect(names(h)).not.toContain("finish");
  });

  it("runs while the app is offline and the service is unreachable, and opens with download false", async () => {
    const h = installed();
    getDesktopRuntimeState()!.setAppOffline(true);
    expect(await exportDesktopLocalAttachment(new Blob([]), "empty.txt", false)).toBe(true);
    expect(names(h)).toEqual(["begin", "finish"]);
    expect(exports(h)[0].args.download).toBe(false);
  });

  it("fails with ATTACHMENT_CHANGED when the runtime is replaced during the export, after one awaited cancel", async () => {
    const h = installed();
    h.handle("desktop_local_attachment_write", () => {
      uninstallDesktopRuntimeForTesting();
      installDesktopRuntime(HARNESS_CONFIG, h.invoke);
      return null;
    });
    const failure = await exportDesktopLocalAttachment(new Blob([patternBytes(10)]), "a", true).catch(
      (e: unknown) => e,
    );
    expect(failure).toBeInstanceOf(AttachmentError);
    expect(failure).toMatchObject({ reason: "changed", message: "ATTACHMENT_CHANGED" });
    expect(names(h)).toEqual(["begin", "write", "cancel"]);
    expect(exports(h)[2].args).toEqual({ generation: 3, id: "export-1" });
  });

  it.each([
    ["disposed", () => getDesktopRuntimeState()!.dispose()],
    ["signed out", () => getDesktopRuntimeState()!.setRemoteAuth("signed-out")],
  ])("a runtime %s before the begin fails with ATTACHMENT_CHANGED and sends nothing", async (_name, change) => {
    const h = installed();
    change();
    await expect(exportDesktopLocalAttachment(new Blob([]), "a", true)).rejects.toThrow("ATTACHMENT_CHANGED");
    expect(exports(h)).toEqual([]);
  });

  it("passes the caller's current-check exception through and cancels a begun export", async () => {
    const h = installed();
    let calls = 0;
    const stale = new Error("STALE");
    const current = () => {
      if (++calls > 1) throw stale;
    };
    await expect(exportDesktopLocalAttachment(new Blob([patternBytes(1)]), "a", true, current)).rejects.toBe(stale);
    expect(names(h)).toEqual(["begin", "cancel"]);
  });

  it("raises a native failure as its bare string; a begin failure sends no cancel, a finish failure one", async () => {
    const h = installed();
    h.handle("desktop_local_attachment_begin", () => Promise.reject("DESKTOP_LOCAL_FILE_BUSY"));
    expect(await exportDesktopLocalAttachment(new Blob([]), "a", true).catch((e: unknown) => e)).toBe(
      "DESKTOP_LOCAL_FILE_BUSY",
    );
    expect(names(h)).toEqual(["begin"]);

    h.handle("desktop_local_attachment_begin", () => ({ id: "export-2" }));
    h.handle("desktop_local_attachment_finish", () => Promise.reject("DESKTOP_LOCAL_FILE_TOO_LARGE"));
    expect(await exportDesktopLocalAttachment(new Blob([]), "a", true).catch((e: unknown) => e)).toBe(
      "DESKTOP_LOCAL_FILE_TOO_LARGE",
    );
    expect(names(h)).toEqual(["begin", "begin", "finish", "cancel"]);
  });

  it("warns when the cancel fails too and still raises the first failure", async () => {
    const h = installed();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    h.handle("desktop_local_attachment_write", () => Promise.reject("DESKTOP_LOCAL_FILE_NOT_FOUND"));
    h.handle("desktop_local_attachment_cancel", () => Promise.reject("DESKTOP_STATE_UNAVAILABLE"));
    expect(await exportDesktopLocalAttachment(new Blob([patternBytes(1)]), "a", true).catch((e: unknown) => e)).toBe(
      "DESKTOP_LOCAL_FILE_NOT_FOUND",
    );
    expect(warn).toHaveBeenCalledWith(
      "[desktop-local-file] cleanup deferred to native revocation",
      "DESKTOP_STATE_UNAVAILABLE",
    );
  });
});
