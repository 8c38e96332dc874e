// @vitest-environment node
// The download client against a fake of the native download commands (Node's own streams and Response).
import { describe, expect, it } from "vitest";
import { eventually, turn } from "../../../test/eventually";
import { deferred, HARNESS_CONFIG, transferHarness } from "../../../test/transfer-harness";
import { streamDesktopAttachment } from "./attachment-download";
import { createDesktopFetch } from "./runtime";

const KEY = "things/user-1/thing-1/a.png";

function piece(bytes: number[], done: boolean) {
  return { bytes, done };
}

/** A download whose begin answers `begin` and whose reads answer `pieces` in turn. */
function download(begin: unknown, pieces: unknown[]) {
  const harness = transferHarness({
    desktop_attachment_begin: () => begin,
    desktop_attachment_read: () => pieces.shift(),
  });
  const controller = new AbortController();
  const response = streamDesktopAttachment(KEY, harness.invoke, harness.state, controller.signal);
  return { harness, controller, response };
}

async function readAll(response: Response): Promise<number[]> {
  return [...new Uint8Array(await response.arrayBuffer())];
}

function cancels(names: string[]): number {
  return names.filter((name) => name === "desktop_attachment_cancel").length;
}

describe("streamDesktopAttachment", () => {
  it("streams the announced bytes with one content-type header, the ids and generation in every command, no cancel", async () => {
    const { harness, response } = download({ contentType: "image/png", expectedSize: 5 }, [
      piece([1, 2, 3], false),
      piece([4, 5], true),
    ]);
    const answer = await response;
    expect(answer.status).toBe(200);
    expect([...answer.headers]).toEqual([["content-type", "image/png"]]);
    expect(await readAll(answer)).toEqual([1, 2, 3, 4, 5]);
    expect(harness.names()).toEqual(["desktop_attachment_begin", "desktop_attachment_read", "desktop_attachment_read"]);
    const [begin, ...reads] = harness.sent;
    expect(begin.args).toEqual({
      generation: 3,
      downloadId: expect.stringMatching(/^[0-9a-f-]{36}$/),
      storageKey: KEY,
    });
    for (const read of reads) expect(read.args).toEqual({ generation: 3, downloadId: begin.args.downloadId });
  });

  it("asks for each piece as bytes and streams Uint8Array pieces as it streams number[] ones", async () => {
    const reads: unknown[] = [
      { bytes: new Uint8Array([1, 2, 3]), done: false },
      piece([4], false),
      { bytes: new Uint8Array([5]), done: true },
    ];
    const harness = transferHarness({
      desktop_attachment_begin: () => ({ contentType: "image/png", expectedSize: 5 }),
      desktop_attachment_read: () => reads.shift(),
    });
    const options: unknown[] = [];
    const invoke = ((command: string, args: unknown, option?: unknown) => {
      if (command === "desktop_attachment_read") options.push(option);
      return (harness.invoke as (command: string, args: unknown) => Promise<unknown>)(command, args);
    }) as typeof harness.invoke;
    const answer = await streamDesktopAttachment(KEY, invoke, harness.state, new AbortController().signal);
    expect(await readAll(answer)).toEqual([1, 2, 3, 4, 5]);
    expect(options).toEqual([{ bytes: true }, { bytes: true }, { bytes: true }]);
    expect(cancels(harness.names())).toBe(0);
  });

  it("reads nothing ahead of the reader", async () => {
    const { harness, response } = download({ contentType: "text/plain", expectedSize: null }, [
      piece([1], false),
      piece([2], true),
    ]);
    const reader = (await response).body!.getReader();
    await turn();
    expect(harness.names()).toEqual(["desktop_attachment_begin"]);
    expect((await reader.read()).value).toEqual(new Uint8Array([1]));
    expect(harness.names().filter((n) => n === "desktop_attachment_read")).toHaveLength(1);
  });

  it.each([
    [
      "an unknown size takes any total",
      null,
      [piece([1, 2, 3], false), piece([4], false), piece([], true)],
      [1, 2, 3, 4],
    ],
    ["an empty last piece ends the download", 2, [piece([7, 8], false), piece([], true)], [7, 8]],
    [
      "a full piece of 262,144 bytes",
      262_144,
      [piece(new Array<number>(262_144).fill(9), true)],
      new Array<number>(262_144).fill(9),
    ],
  ])("%s", async (_name, expectedSize, pieces, bytes) => {
    const { harness, response } = download({ contentType: "x", expectedSize }, pieces);
    expect(await readAll(await response)).toEqual(bytes);
    expect(cancels(harness.names())).toBe(0);
  });

  it.each([
    [
      "more bytes than announced",
      5,
      [piece([1, 2, 3], false), piece([4, 5, 6], true)],
      "DESKTOP_ATTACHMENT_SIZE_MISMATCH",
    ],
    ["fewer bytes than announced at the end", 5, [piece([1, 2, 3], true)], "DESKTOP_ATTACHMENT_SIZE_MISMATCH"],
    [
      "an empty piece that is not the last",
      null,
      [piece([1], false), piece([], false)],
      "DESKTOP_ATTACHMENT_EMPTY_CHUNK",
    ],
    [
      "a piece of 262,145 bytes",
      null,
      [piece(new Array<number>(262_145).fill(0), false)],
      "DESKTOP_ATTACHMENT_CHUNK_INVALID",
    ],
    [
      "a Uint8Array piece of 262,145 bytes",
      null,
      [{ bytes: new Uint8Array(262_145), done: false }],
      "DESKTOP_ATTACHMENT_CHUNK_INVALID",
    ],
    ["a byte above 255", null, [piece([256], false)], "DESKTOP_ATTACHMENT_CHUNK_INVALID"],
    ["a fractional byte", null, [piece([1.5], false)], "DESKTOP_ATTACHMENT_CHUNK_INVALID"],
    ["done that is not a boolean", null, [{ bytes: [1], done: 1 }], "DESKTOP_ATTACHMENT_CHUNK_INVALID"],
    ["bytes that are not an array", null, [{ bytes: "AQ==", done: true }], "DESKTOP_ATTACHMENT_CHUNK_INVALID"],
    ["no answer", null, [null], "DESKTOP_ATTACHMENT_CHUNK_INVALID"],
  ])("%s errors the stream and sends one cancel", async (_name, expectedSize, pieces, code) => {
    const { harness, response } = download({ contentType: "x", expectedSize }, pieces);
    await expect(readAll(await response)).rejects.toThrow(code);
    expect(cancels(harness.names())).toBe(1);
  });

  it.each([
    ["a content type that is not a string", { contentType: null, expectedSize: 1 }],
    ["a negative size", { contentType: "x", expectedSize: -1 }],
    ["a fractional size", { contentType: "x", expectedSize: 1.5 }],
    ["a size as text", { contentType: "x", expectedSize: "5" }],
    ["a size above 1 GiB", { contentType: "x", expectedSize: 1_073_741_825 }],
    ["a missing size", { contentType: "x" }],
    ["no answer", null],
  ])("a begin answer with %s fails with DESKTOP_ATTACHMENT_METADATA_INVALID and one cancel", async (_name, begin) => {
    const { harness, response } = download(begin, []);
    await expect(response).rejects.toThrow("DESKTOP_ATTACHMENT_METADATA_INVALID");
    expect(harness.names()).toEqual(["desktop_attachment_begin", "desktop_attachment_cancel"]);
  });

  it("takes a size of exactly 1 GiB", async () => {
    const { response } = download({ contentType: "x", expectedSize: 1_073_741_824 }, []);
    await expect(response).resolves.toBeInstanceOf(Response);
  });

  it("raises a native begin failure to the fetch caller as its bare string, after one cancel", async () => {
    const harness = transferHarness({
      desktop_attachment_begin: () => Promise.reject("DESKTOP_DOWNLOAD_BUSY"),
    });
    const failure = await streamDesktopAttachment(
      KEY,
      harness.invoke,
      harness.state,
      new AbortController().signal,
    ).catch((error: unknown) => error);
    expect(failure).toBe("DESKTOP_DOWNLOAD_BUSY");
    expect(harness.names()).toEqual(["desktop_attachment_begin", "desktop_attachment_cancel"]);
  });

  it.each([
    ["offline", (h: ReturnType<typeof transferHarness>) => h.state.setAppOffline(true)],
    ["disposed", (h: ReturnType<typeof transferHarness>) => h.state.dispose()],
    ["rejected", (h: ReturnType<typeof transferHarness>) => h.state.setRemoteAuth("rejected")],
    ["unavailable", (h: ReturnType<typeof transferHarness>) => h.state.setRemoteAuth("unavailable")],
  ])("a runtime %s at the start fails with DESKTOP_REMOTE_AUTH_REQUIRED and sends nothing", async (_name, change) => {
    const harness = transferHarness();
    change(harness);
    await expect(
      streamDesktopAttachment(KEY, harness.invoke, harness.state, new AbortController().signal),
    ).rejects.toThrow("DESKTOP_REMOTE_AUTH_REQUIRED");
    expect(harness.sent).toEqual([]);
  });

  it("an aborted signal at the start fails with the abort error and sends nothing", async () => {
    const harness = transferHarness();
    const controller = new AbortController();
    controller.abort();
    const failure = await streamDesktopAttachment(KEY, harness.invoke, harness.state, controller.signal).catch(
      (e: unknown) => e,
    );
    expect(failure).toMatchObject({ name: "AbortError", message: "The request was aborted" });
    expect(harness.sent).toEqual([]);
  });

  it.each([
    [
      "the runtime state leaving verified",
      "DESKTOP_REMOTE_AUTH_REQUIRED",
      (h: ReturnType<typeof transferHarness>) => h.state.setRemoteAuth("unavailable"),
    ],
    [
      "the app going offline",
      "DESKTOP_REMOTE_AUTH_REQUIRED",
      (h: ReturnType<typeof transferHarness>) => h.state.setAppOffline(true),
    ],
    [
      "the fetch's signal aborting",
      "The request was aborted",
      (_h: ReturnType<typeof transferHarness>, c: AbortController) => c.abort(),
    ],
  ])(
    "%s with a read pending errors the stream at once, sends one cancel and ignores the late answer",
    async (_name, message, change) => {
      const read = deferred();
      const { harness, controller, response } = download({ contentType: "x", expectedSize: null }, []);
      harness.handle("desktop_attachment_read", () => read.promise);
      const reader = (await response).body!.getReader();
      const first = reader.read();
      await eventually(() => expect(harness.names()).toContain("desktop_attachment_read"));
      change(harness, controller);
      await expect(first).rejects.toThrow(message);
      read.resolve(piece([1], true));
      await turn();
      expect(cancels(harness.names())).toBe(1);
      expect(harness.sent.at(-1)!.args).toEqual({ generation: 3, downloadId: harness.sent[0].args.downloadId });
    },
  );

  it("DESKTOP_REMOTE_AUTH_REJECTED from a read sets remoteAuth to rejected and errors the stream with the native code", async () => {
    const { harness, response } = download({ contentType: "x", expectedSize: null }, []);
    harness.handle("desktop_attachment_read", () => Promise.reject("DESKTOP_REMOTE_AUTH_REJECTED"));
    const failure = await readAll(await response).catch((error: unknown) => error);
    expect(failure).toBe("DESKTOP_REMOTE_AUTH_REJECTED");
    expect(harness.state.getSnapshot().remoteAuth).toBe("rejected");
    expect(cancels(harness.names())).toBe(1);
  });

  it("a reader that cancels sends one cancel and nothing errors", async () => {
    const { harness, response } = download({ contentType: "x", expectedSize: null }, [
      piece([1], false),
      piece([2], false),
    ]);
    const reader = (await response).body!.getReader();
    await reader.read();
    await reader.cancel();
    harness.state.setRemoteAuth("unavailable");
    expect(cancels(harness.names())).toBe(1);
  });

  it("is what the desktop fetch answers for /api/attachments/view", async () => {
    const harness = transferHarness({
      desktop_attachment_begin: () => ({ contentType: "image/png", expectedSize: 2 }),
      desktop_attachment_read: () => piece([137, 80], true),
    });
    const desktopFetch = createDesktopFetch(HARNESS_CONFIG, harness.invoke, fetch, harness.state);
    const answer = await desktopFetch(`https://api.korvane.test/api/attachments/view?key=${encodeURIComponent(KEY)}`);
    expect(await readAll(answer)).toEqual([137, 80]);
    expect(harness.sent[0].args.storageKey).toBe(KEY);
  });
});
