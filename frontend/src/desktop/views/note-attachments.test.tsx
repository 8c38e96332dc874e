// The note editor's attachments: an image pasted from the desktop clipboard, or a chosen file, is
// kept on this computer as a block with a local key, and the background upload sends it.
import { File as NodeFile } from "node:buffer";
import { IDBFactory } from "fake-indexeddb";
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { eventually } from "../../../test/eventually";
import { reactRootPerTest } from "../../../test/react-root";
import { createDesktopRuntimeState } from "../runtime/runtime-state";
import { startBackgroundUploads } from "../transfer/background-upload";
import { listLocalAttachments } from "../transfer/local-attachments";
import { setLocale } from "../../host/i18n/i18n";
import { LocalThingsStore, setLocalThingsStoreForTesting } from "../../host/store/local-things";
import { ThingView } from "./things";

// Node's own File: the fake database clones what the engine's IndexedDB would keep.
const pasted = new NodeFile([new Uint8Array([137, 80, 78, 71])], "desktop-clipboard-image.png", {
  type: "image/png",
}) as unknown as File;

vi.mock("../clipboard", () => ({
  readDesktopClipboardSnapshot: async () => ({ text: "", files: [pasted] }),
}));

let store: LocalThingsStore;
beforeEach(async () => {
  setLocale("en", false);
  store = new LocalThingsStore({ factory: new IDBFactory() });
  await store.load();
  setLocalThingsStoreForTesting(store);
});
afterEach(() => {
  setLocalThingsStoreForTesting(undefined);
  setLocale("zh-CN", false);
});
const rendered = reactRootPerTest();

describe("the note's attachments", () => {
  it("an image pasted into the note is kept as a block with a local key and uploaded in the background", async () => {
    const thing = store.create("user-1", { title: "screenshot" });
    const render = () => rendered.root.render(<ThingView thing={store.get(thing.id)!} onClose={() => {}} />);
    await act(async () => render());
    const paste = new Event("paste", { bubbles: true, cancelable: true });
    Object.defineProperty(paste, "clipboardData", {
      value: { files: [], items: [], getData: () => "" },
    });
    act(() => void rendered.container.querySelector("textarea")!.dispatchEvent(paste));
    await eventually(() => expect(store.get(thing.id)!.attachments).toHaveLength(1));
    const [block] = store.get(thing.id)!.attachments;
    expect(block).toMatchObject({
      storageKey: `thing-attachment://${thing.id}/${block.attachmentId}`,
      fileName: "desktop-clipboard-image.png",
      contentType: "image/png",
      size: 4,
    });
    await act(async () => render());
    expect(rendered.container.querySelector(".attachment-name")!.textContent).toBe("desktop-clipboard-image.png");

    const state = createDesktopRuntimeState({ ownerId: "user-1", generation: 1, apiOrigin: "https://api.test" });
    state.setRemoteAuth("verified");
    const upload = vi.fn(async () => `things/user-1/${thing.id}/${block.attachmentId}`);
    const uploads = startBackgroundUploads({ store, state, upload });
    await eventually(() => expect(upload).toHaveBeenCalledTimes(1));
    await uploads.idle();
    expect(store.get(thing.id)!.attachments[0].storageKey).toBe(`things/user-1/${thing.id}/${block.attachmentId}`);
    expect(await listLocalAttachments(store)).toEqual([]);
    uploads.stop();
  });
});
