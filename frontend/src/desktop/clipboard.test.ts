import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakePageApi } from "../../test/fake-page-api";
import {
  createDesktopClipboardPaste,
  filterAcceptedImages,
  notePasteAction,
  type PasteEditor,
} from "./editor/desktop-clipboard-paste";
import { CLIPBOARD_IMAGE_NAME, readDesktopClipboardSnapshot } from "./clipboard";

const encode = async () => new Blob([new Uint8Array([137, 80, 78, 71])], { type: "image/png" });

function clipboard(text: string | null, size: { width: number; height: number }) {
  return installFakePageApi({
    "plugin:clipboard-manager|read_text": () => {
      if (text === null) throw "empty";
      return text;
    },
    "plugin:clipboard-manager|read_image": () => 7,
    "plugin:image|size": () => size,
    "plugin:image|rgba": () => new Array<number>(size.width * size.height * 4).fill(0),
    "plugin:resources|close": () => null,
  });
}

describe("readDesktopClipboardSnapshot", () => {
  it("reads text (CR LF as LF) and the image as a PNG file, and closes the resource", async () => {
    const api = clipboard("a\r\nb", { width: 2, height: 1 });
    const snapshot = await readDesktopClipboardSnapshot(encode);
    expect(snapshot!.text).toBe("a\nb");
    expect(snapshot!.files.map((f) => [f.name, f.type])).toEqual([[CLIPBOARD_IMAGE_NAME, "image/png"]]);
    expect(api.calls.map((c) => c.command)).toContain("plugin:resources|close");
  });

  it("an image of width 0 and no text gives null", async () => {
    clipboard(null, { width: 0, height: 4 });
    expect(await readDesktopClipboardSnapshot(encode)).toBeNull();
  });

  it("outside the desktop webview it is always null", async () => {
    expect(await readDesktopClipboardSnapshot(encode)).toBeNull();
  });
});

describe("the paste extension", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function pasteEvent(data: { text?: string; html?: string; files?: File[] }): ClipboardEvent {
    const transfer = {
      files: data.files ?? [],
      items: (data.files ?? []).map(() => ({ kind: "file" })),
      getData: (type: string) => (type === "text/html" ? (data.html ?? "") : (data.text ?? "")),
    };
    return { clipboardData: transfer } as unknown as ClipboardEvent;
  }

  const png = new File([new Uint8Array([1])], CLIPBOARD_IMAGE_NAME, { type: "image/png" });

  it.each([
    ["plain text", { text: "hi" }, true],
    ["HTML", { text: "hi", html: "<b>hi</b>" }, false],
    ["files", { text: "", files: [png] }, false],
  ])("%s: asks the desktop clipboard %s, never handling the event itself", async (_name, data, asks) => {
    const read = vi.fn(async () => ({ text: "hi", files: [png, new File(["x"], "a.txt", { type: "text/plain" })] }));
    const onPaste = vi.fn();
    const extension = createDesktopClipboardPaste<PasteEditor>({
      onPaste,
      readClipboardSnapshot: read,
      filterFiles: filterAcceptedImages,
    });
    expect(extension).toMatchObject({ name: "desktopClipboardPaste", priority: 950 });
    expect(extension.handlePaste({ isDestroyed: () => false }, pasteEvent(data))).toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(read).toHaveBeenCalledTimes(asks ? 1 : 0);
    if (asks) expect(onPaste.mock.calls[0][1]).toEqual({ browserText: "hi", snapshot: { text: "hi", files: [png] } });
  });

  it.each([
    ["the same text up to CR LF", "a\nb", "a\r\nb", "files"],
    ["a differing text beside the browser's", "typed", "copied", "files"],
    ["a text where the browser had none", "", "copied", "mixed"],
    ["no text", "typed", "", "files"],
  ])("%s: %s", (_name, browserText, text, kind) => {
    expect(notePasteAction({ browserText, snapshot: { text, files: [png] } }).kind).toBe(kind);
  });
});
