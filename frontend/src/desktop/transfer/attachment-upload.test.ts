// @vitest-environment node
// The upload client against a fake of the native upload commands.
import { describe, expect, it } from "vitest";
import { eventually, turn } from "../../../test/eventually";
import { uploadDesktopAttachment, type UploadFile } from "./attachment-upload";
import { deferred, patternBytes, transferHarness, type TransferHarness } from "../../../test/transfer-harness";

const FINISHED_KEY = "things/user-1/thing-1/att-1";

function fileOf(size: number, name = "photo.png", type = "image/png"): UploadFile {
  const blob = new Blob([patternBytes(size)]);
  return { name, type, size, slice: (start, end) => blob.slice(start, end) };
}

function harness(): TransferHarness {
  return transferHarness({ desktop_attachment_upload_finish: () => FINISHED_KEY });
}

function upload(h: TransferHarness, file: UploadFile, assertCanContinue?: () => void) {
  return uploadDesktopAttachment(
    { thingId: "thing-1", attachmentId: "att-1", file, assertCanContinue },
    h.invoke,
    h.state,
  );
}

const cancels = (h: TransferHarness) => h.names().filter((n) => n === "desktop_attachment_upload_cancel").length;

describe("uploadDesktopAttachment", () => {
  it("sends 600,000 bytes as writes at 0, 262,144 and 524,288 (the last 75,712 bytes) and answers the key", async () => {
    const h = harness();
    await expect(upload(h, fileOf(600_000))).resolves.toBe(FINISHED_KEY);
    expect(h.names()).toEqual([
      "desktop_attachment_upload_begin",
      "desktop_attachment_upload_write",
      "desktop_attachment_upload_write",
      "desktop_attachment_upload_write",
      "desktop_attachment_upload_finish",
    ]);
    const [begin, ...rest] = h.sent;
    const uploadId = begin.args.uploadId;
    expect(uploadId).toMatch(/^[0-9a-f-]{36}$/);
    expect(begin.args).toEqual({
      generation: 3,
      uploadId,
      metadata: {
        thingId: "thing-1",
        attachmentId: "att-1",
        fileName: "photo.png",
        contentType: "image/png",
        size: 600_000,
      },
    });
    const writes = rest
      .slice(0, 3)
      .map((s) => s.args as { offset: number; bytes: Uint8Array; generation: number; uploadId: string });
    expect(writes.map((w) => [w.offset, w.bytes.length])).toEqual([
      [0, 262_144],
      [262_144, 262_144],
      [524_288, 75_712],
    ]);
    const whole = patternBytes(600_000);
    for (const write of writes) {
      expect(write).toMatchObject({ generation: 3, uploadId });
      const expected = whole.subarray(write.offset, write.offset + write.bytes.length);
      expect(Buffer.from(write.bytes).equals(Buffer.from(expected))).toBe(true);
    }
    expect(h.sent.at(-1)!.args).toEqual({ generation: 3, uploadId });
  });

  it("sends begin and finish only for 0 bytes", async () => {
    const h = harness();
    await upload(h, fileOf(0));
    expect(h.names()).toEqual(["desktop_attachment_upload_begin", "desktop_attachment_upload_finish"]);
  });

  it("names a file without a type application/octet-stream and one without a name by the attachment id", async () => {
    const h = harness();
    await upload(h, fileOf(1, "", ""));
    expect(h.sent[0].args.metadata).toMatchObject({ fileName: "att-1", contentType: "application/octet-stream" });
  });

  it.each([
    ["another owner's folder", "things/user-2/thing-1/att-1"],
    ["a key outside things/", "other/user-1/att-1"],
    ["the owner id as a prefix only", "things/user-10/att-1"],
    ["no text", 42],
  ])("a finish answer naming %s fails with DESKTOP_UPLOAD_RESPONSE_INVALID and one cancel", async (_name, key) => {
    const h = harness();
    h.handle("desktop_attachment_upload_finish", () => key);
    await expect(upload(h, fileOf(10))).rejects.toThrow("DESKTOP_UPLOAD_RESPONSE_INVALID");
    expect(cancels(h)).toBe(1);
    expect(h.sent.at(-1)).toMatchObject({ command: "desktop_attachment_upload_cancel", args: { generation: 3 } });
  });

  it.each([
    ["a size above 1 GiB", 1_073_741_825],
    ["a negative size", -1],
    ["a fractional size", 1.5],
    ["no number", Number.NaN],
  ])("%s fails with DESKTOP_UPLOAD_METADATA_INVALID before any command", async (_name, size) => {
    const h = harness();
    await expect(upload(h, { ...fileOf(0), size })).rejects.toThrow("DESKTOP_UPLOAD_METADATA_INVALID");
    expect(h.sent).toEqual([]);
  });

  it.each([
    ["offline", (h: TransferHarness) => h.state.setAppOffline(true)],
    ["disposed", (h: TransferHarness) => h.state.dispose()],
    ["not verified", (h: TransferHarness) => h.state.setRemoteAuth("rejected")],
  ])("a runtime %s at the start fails with DESKTOP_REMOTE_AUTH_REQUIRED before any command", async (_name, change) => {
    const h = harness();
    change(h);
    await expect(upload(h, fileOf(10))).rejects.toThrow("DESKTOP_REMOTE_AUTH_REQUIRED");
    expect(h.sent).toEqual([]);
  });

  it("passes the caller's exception through, at the start without a command and later with one cancel", async () => {
    const h = harness();
    const gone = new Error("NOT_WANTED");
    await expect(
      upload(h, fileOf(10), () => {
        throw gone;
      }),
    ).rejects.toBe(gone);
    expect(h.sent).toEqual([]);

    let wanted = true;
    h.handle("desktop_attachment_upload_begin", () => {
      wanted = false;
      return null;
    });
    await expect(
      upload(h, fileOf(10), () => {
        if (!wanted) throw gone;
      }),
    ).rejects.toBe(gone);
    expect(h.names()).toEqual(["desktop_attachment_upload_begin", "desktop_attachment_upload_cancel"]);
  });

  it("a state change with a write pending cancels at once and ignores the write's late answer", async () => {
    const h = harness();
    const write = deferred();
    h.handle("desktop_attachment_upload_write", () => write.promise);
    const running = upload(h, fileOf(300_000));
    await eventually(() => expect(h.names()).toContain("desktop_attachment_upload_write"));
    h.state.setRemoteAuth("unavailable");
    await expect(running).rejects.toThrow("DESKTOP_REMOTE_AUTH_REQUIRED");
    write.resolve(null);
    await turn();
    expect(h.names()).toEqual([
      "desktop_attachment_upload_begin",
      "desktop_attachment_upload_write",
      "desktop_attachment_upload_cancel",
    ]);
  });

  it.each([
    ["a bare text", "DESKTOP_UPLOAD_BUSY", { message: "DESKTOP_UPLOAD_BUSY" }],
    [
      "a JSON object's text with message and data",
      JSON.stringify({ message: "QUOTA", data: { limit: 5 } }),
      { message: "QUOTA", data: { limit: 5 } },
    ],
    ["a JSON text without a message", '{"code":1}', { message: '{"code":1}' }],
    ["neither an exception nor a text", 17, { message: "DESKTOP_UPLOAD_FAILED" }],
  ])("a native failure as %s becomes an exception, after one cancel", async (_name, failure, exception) => {
    const h = harness();
    h.handle("desktop_attachment_upload_write", () => Promise.reject(failure));
    const error = await upload(h, fileOf(10)).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(Error);
    expect(error).toMatchObject(exception);
    expect(cancels(h)).toBe(1);
  });

  it("DESKTOP_REMOTE_AUTH_REJECTED sets remoteAuth to rejected, after one cancel", async () => {
    const h = harness();
    h.handle("desktop_attachment_upload_begin", () => Promise.reject("DESKTOP_REMOTE_AUTH_REJECTED"));
    await expect(upload(h, fileOf(10))).rejects.toThrow("DESKTOP_REMOTE_AUTH_REJECTED");
    expect(h.state.getSnapshot().remoteAuth).toBe("rejected");
    expect(h.names()).toEqual(["desktop_attachment_upload_begin", "desktop_attachment_upload_cancel"]);
  });

  it("leaves the runtime state without its subscription at the end", async () => {
    const h = harness();
    await upload(h, fileOf(10));
    h.state.setRemoteAuth("unavailable");
    expect(cancels(h)).toBe(0);
  });
});
