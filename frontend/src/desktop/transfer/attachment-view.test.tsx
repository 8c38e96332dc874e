// The note's attachment blocks with an installed runtime over a fake of the native transfer
// commands: an image read through the chunked download, the upload's progress, the export actions.
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { File as NodeFile } from "node:buffer";
import { IDBFactory } from "fake-indexeddb";
import { eventually, turn } from "../../../test/eventually";
import { reactRootPerTest } from "../../../test/react-root";
import { setLocale } from "../../host/i18n/i18n";
import { LocalThingsStore, setLocalThingsStoreForTesting } from "../../host/store/local-things";
import { currentToasts, dismiss } from "../../host/ui/toaster";
import { installDesktopRuntime, uninstallDesktopRuntimeForTesting } from "../runtime/runtime";
import { getDesktopRuntimeState } from "../runtime/runtime-state";
import { AddAttachmentButton, AttachmentBlockView, type AttachmentSummary, uploadAttachment } from "./attachment-view";
import { backgroundUploadState, startBackgroundUploads } from "./background-upload";
import { keepAttachmentLocally } from "./local-attachments";
import {
  deferred,
  HARNESS_CONFIG,
  patternBytes,
  transferHarness,
  type TransferHarness,
} from "../../../test/transfer-harness";

const PNG = [137, 80, 78, 71, 13, 10, 26, 10];
const image: AttachmentSummary = {
  attachmentId: "att-1",
  storageKey: "things/user-1/thing-1/att-1",
  fileName: "photo.png",
  contentType: "image/png",
  size: PNG.length,
};

let h: TransferHarness;
let kept: typeof fetch;
beforeEach(() => {
  kept = globalThis.fetch;
  setLocale("en", false);
  for (const t of currentToasts()) dismiss(t.id);
  h = transferHarness({
    desktop_attachment_begin: () => ({ contentType: "image/png", expectedSize: PNG.length }),
    desktop_attachment_read: () => ({ bytes: PNG, done: true }),
    desktop_attachment_upload_finish: () => "things/user-1/thing-1/att-2",
    desktop_local_attachment_begin: () => ({ id: "export-1" }),
  });
  installDesktopRuntime(HARNESS_CONFIG, h.invoke);
  getDesktopRuntimeState()!.setRemoteAuth("verified");
});
afterEach(() => {
  uninstallDesktopRuntimeForTesting();
  globalThis.fetch = kept;
  setLocale("zh-CN", false);
});
const rendered = reactRootPerTest();

async function settle() {
  for (let i = 0; i < 10; i++) await act(turn);
}
const names = () => h.names().filter((n) => !n.startsWith("desktop_http"));

describe("attachment blocks", () => {
  it("render an image from the chunked download of /api/attachments/view", async () => {
    const created = vi.spyOn(URL, "createObjectURL");
    await act(async () => rendered.root.render(<AttachmentBlockView block={image} />));
    await settle();
    expect(names()).toEqual(["desktop_attachment_begin", "desktop_attachment_read"]);
    expect(h.sent.find((s) => s.command === "desktop_attachment_begin")!.args.storageKey).toBe(image.storageKey);
    const blob = created.mock.calls[0][0] as Blob;
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual(PNG);
    const img = rendered.container.querySelector("img")!;
    expect(img.getAttribute("alt")).toBe("photo.png");
    expect(img.getAttribute("src")).toBe(created.mock.results[0].value);
  });

  it("say the image is unavailable when the download fails", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    h.handle("desktop_attachment_begin", () => Promise.reject("DESKTOP_ATTACHMENT_AUTHORIZATION_FAILED"));
    await act(async () => rendered.root.render(<AttachmentBlockView block={image} />));
    await settle();
    expect(rendered.container.querySelector(".attachment-unavailable")!.textContent).toBe("Attachment unavailable");
  });

  it("read before the session is verified (just after a page load), the image comes once it is", async () => {
    getDesktopRuntimeState()!.setRemoteAuth("unavailable");
    await act(async () => rendered.root.render(<AttachmentBlockView block={image} />));
    await settle();
    expect(names()).toEqual([]);
    expect(rendered.container.querySelector(".attachment-unavailable")).toBeNull();
    expect(rendered.container.querySelector("img")).toBeNull();
    act(() => getDesktopRuntimeState()!.setRemoteAuth("verified"));
    await settle();
    expect(names()).toEqual(["desktop_attachment_begin", "desktop_attachment_read"]);
    expect(rendered.container.querySelector("img")).not.toBeNull();
  });

  it.each([
    ["Download", true],
    ["Open", false],
  ])("%s exports the attachment's bytes through the local export", async (label, download) => {
    await act(async () =>
      rendered.root.render(<AttachmentBlockView block={{ ...image, contentType: "application/pdf" }} />),
    );
    const button = [...rendered.container.querySelectorAll("button")].find((b) => b.textContent === label)!;
    act(() => button.click());
    await settle();
    expect(names()).toEqual([
      "desktop_attachment_begin",
      "desktop_attachment_read",
      "desktop_local_attachment_begin",
      "desktop_local_attachment_write",
      "desktop_local_attachment_finish",
    ]);
    expect(h.sent.find((s) => s.command === "desktop_local_attachment_begin")!.args).toEqual({
      generation: 3,
      name: "photo.png",
      size: PNG.length,
      download,
    });
    expect([...(h.sent.find((s) => s.command === "desktop_local_attachment_write")!.args.bytes as Uint8Array)]).toEqual(
      PNG,
    );
  });

  it.each([
    ["Download", "Couldn't download the attachment. Try again."],
    ["Open", "Couldn't open the attachment. Try again."],
  ])("%s tells a failed export, but not one of a changed runtime", async (label, notice) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    h.handle("desktop_local_attachment_begin", () => Promise.reject("DESKTOP_LOCAL_FILE_BUSY"));
    await act(async () =>
      rendered.root.render(<AttachmentBlockView block={{ ...image, contentType: "text/plain" }} />),
    );
    const button = () => [...rendered.container.querySelectorAll("button")].find((b) => b.textContent === label)!;
    act(() => button().click());
    await settle();
    expect(currentToasts().map((t) => t.text)).toEqual([notice]);

    h.handle("desktop_local_attachment_begin", () => {
      getDesktopRuntimeState()!.setRemoteAuth("signed-out");
      return { id: "export-2" };
    });
    act(() => button().click());
    await settle();
    expect(currentToasts().map((t) => t.text)).toEqual([notice]);
  });

  it("show an upload's progress and its failure", async () => {
    await act(async () =>
      rendered.root.render(<AttachmentBlockView block={{ ...image, storageKey: null }} uploading={43} />),
    );
    expect(rendered.container.querySelector('[role="progressbar"]')!.textContent).toBe("Uploading 43%");
    expect(rendered.container.querySelectorAll("button")).toHaveLength(0);
    await act(async () =>
      rendered.root.render(<AttachmentBlockView block={{ ...image, storageKey: null }} uploading="failed" />),
    );
    expect(rendered.container.querySelector(".attachment-unavailable")!.textContent).toBe(
      "Couldn't upload the attachment. Try again.",
    );
  });
});

describe("a block kept on this computer", () => {
  afterEach(() => setLocalThingsStoreForTesting(undefined));

  it("shows the kept image, exports the kept bytes and shows the background upload's progress", async () => {
    const store = new LocalThingsStore({ factory: new IDBFactory() });
    setLocalThingsStoreForTesting(store);
    const thing = store.create("user-1", { title: "offline photo" });
    // Node's own File: the fake database clones what the engine's IndexedDB would keep (a DOM
    // File of this test environment is not cloneable outside the DOM).
    const file = new NodeFile([new Uint8Array(PNG)], "photo.png", { type: "image/png" }) as unknown as File;
    const kept = await keepAttachmentLocally(store, thing.id, file, "att-9");
    const created = vi.spyOn(URL, "createObjectURL").mockReturnValue("blob:korvane://localhost/kept");
    const block = { ...image, attachmentId: "att-9", storageKey: kept.storageKey };
    store.update(thing.id, { attachments: [block] });
    await store.load();
    await act(async () => rendered.root.render(<AttachmentBlockView block={block} />));
    await eventually(() => expect(created).toHaveBeenCalled());
    await settle();
    expect([...new Uint8Array(await (created.mock.calls[0][0] as Blob).arrayBuffer())]).toEqual(PNG);
    expect(rendered.container.querySelector("img")!.getAttribute("src")).toBe(created.mock.results[0].value);

    const download = [...rendered.container.querySelectorAll("button")].find((b) => b.textContent === "Download")!;
    act(() => download.click());
    await eventually(() => expect(names()).toContain("desktop_local_attachment_finish"));
    expect(names().filter((n) => n.startsWith("desktop_attachment"))).toEqual([]);
    expect([...(h.sent.find((s) => s.command === "desktop_local_attachment_write")!.args.bytes as Uint8Array)]).toEqual(
      PNG,
    );

    const uploads = startBackgroundUploads({
      store,
      state: getDesktopRuntimeState()!,
      upload: () => new Promise(() => {}),
    });
    await eventually(() => expect(backgroundUploadState(kept.storageKey)).toBe(0));
    expect(rendered.container.querySelector('[role="progressbar"]')!.textContent).toBe("Uploading 0%");
    act(() => uploads.stop());
    expect(rendered.container.querySelector('[role="progressbar"]')).toBeNull();
  });
});

describe("without a desktop runtime", () => {
  beforeEach(() => uninstallDesktopRuntimeForTesting());

  it("an image read that finishes after the block went leaves no object URL behind", async () => {
    let answer: (response: Response) => void = () => {};
    globalThis.fetch = (() => new Promise<Response>((resolve) => (answer = resolve))) as typeof fetch;
    const created = vi.spyOn(URL, "createObjectURL");
    const revoked = vi.spyOn(URL, "revokeObjectURL");
    await act(async () => rendered.root.render(<AttachmentBlockView block={image} />));
    act(() => rendered.root.render(<></>));
    // The read ignores the abort and answers anyway.
    answer(new Response(new Uint8Array(PNG)));
    await settle();
    const urls = created.mock.results.map((result) => result.value as string);
    expect(revoked.mock.calls.map(([url]) => url)).toEqual(expect.arrayContaining(urls));
  });

  it.each(["Open", "Download"])(
    "%s downloads the file (never opens it as a page of the app's origin)",
    async (label) => {
      globalThis.fetch = (async () => new Response(new Uint8Array(PNG))) as typeof fetch;
      const links: HTMLAnchorElement[] = [];
      vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
        links.push(this);
      });
      const page = { ...image, contentType: "text/html", fileName: "page.html" };
      await act(async () => rendered.root.render(<AttachmentBlockView block={page} />));
      const button = [...rendered.container.querySelectorAll("button")].find((b) => b.textContent === label)!;
      act(() => button.click());
      await settle();
      expect(links).toHaveLength(1);
      expect(links[0].download).toBe("page.html");
      expect(links[0].target).toBe("");
      expect(links[0].href).toMatch(/^blob:/);
    },
  );
});

describe("uploadAttachment", () => {
  it("reports the share of bytes taken after each write and answers the storage key", async () => {
    const second = deferred();
    let writes = 0;
    h.handle("desktop_attachment_upload_write", () => (++writes === 2 ? second.promise : null));
    const seen: number[] = [];
    const bytes = patternBytes(300_000);
    const file = new File([bytes], "big.bin", { type: "application/octet-stream" });
    const done = uploadAttachment({ thingId: "thing-1", attachmentId: "att-2", file }, (p) => seen.push(p));
    await eventually(() => expect(writes).toBe(2));
    expect(seen).toEqual([87]);
    second.resolve(null);
    await expect(done).resolves.toBe("things/user-1/thing-1/att-2");
    expect(seen).toEqual([87, 100]);
  });

  it("fails without a desktop runtime", async () => {
    uninstallDesktopRuntimeForTesting();
    const file = new File([new Uint8Array(1)], "a.bin");
    await expect(uploadAttachment({ thingId: "t", attachmentId: "a", file }, () => {})).rejects.toThrow(
      "ATTACHMENT_UPLOAD_UNAVAILABLE",
    );
  });
});

describe("the Add attachment button", () => {
  it("opens the file input and hands each chosen file on", async () => {
    const chosen: string[] = [];
    await act(async () => rendered.root.render(<AddAttachmentButton onChosen={(file) => chosen.push(file.name)} />));
    const input = rendered.container.querySelector<HTMLInputElement>('input[type="file"]')!;
    const opened = vi.spyOn(input, "click");
    act(() => rendered.container.querySelector("button")!.click());
    expect(rendered.container.querySelector("button")!.textContent).toBe("Add attachment");
    expect(opened).toHaveBeenCalled();
    Object.defineProperty(input, "files", {
      value: [new File(["x"], "a.png"), new File(["y"], "b.txt")],
      configurable: true,
    });
    act(() => void input.dispatchEvent(new Event("change", { bubbles: true })));
    expect(chosen).toEqual(["a.png", "b.txt"]);
  });
});
