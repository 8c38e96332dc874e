// The note editor's paste extension "desktopClipboardPaste": a paste with plain text only is left to
// the browser, and afterwards the system clipboard is asked for an image (a screenshot, say), which
// the editor then inserts as an attachment.
import type { ClipboardSnapshot } from "../clipboard";

export const ACCEPTED_IMAGE_TYPES = [
  "image/avif",
  "image/bmp",
  "image/gif",
  "image/heic",
  "image/heif",
  "image/jpeg",
  "image/png",
  "image/svg+xml",
  "image/tiff",
  "image/webp",
];

/** What the extension needs of the editor. */
export interface PasteEditor {
  isDestroyed(): boolean;
}

export interface DesktopPaste {
  browserText: string;
  snapshot: ClipboardSnapshot;
}

export interface PasteExtension<E extends PasteEditor = PasteEditor> {
  name: string;
  priority: number;
  /** Answers true when the paste was handled (no later handler runs). */
  handlePaste(editor: E, event: ClipboardEvent): boolean;
}

export interface DesktopClipboardPasteOptions<E extends PasteEditor> {
  onPaste(editor: E, paste: DesktopPaste): void;
  readClipboardSnapshot(): Promise<ClipboardSnapshot | null>;
  filterFiles?: (files: File[]) => File[];
}

function holdsFiles(data: DataTransfer): boolean {
  if (data.files && data.files.length > 0) return true;
  for (const item of Array.from(data.items ?? [])) if (item.kind === "file") return true;
  return false;
}

export function createDesktopClipboardPaste<E extends PasteEditor>(
  options: DesktopClipboardPasteOptions<E>,
): PasteExtension<E> {
  const filter = options.filterFiles ?? ((files: File[]) => files);
  return {
    name: "desktopClipboardPaste",
    priority: 950,
    handlePaste(editor, event) {
      const data = event.clipboardData;
      if (!data || holdsFiles(data) || data.getData("text/html").trim() !== "") return false;
      const browserText = data.getData("text/plain");
      setTimeout(() => {
        void (async () => {
          if (editor.isDestroyed()) return;
          const snapshot = await options.readClipboardSnapshot();
          if (!snapshot) return;
          const files = filter(snapshot.files);
          if (files.length === 0) return;
          options.onPaste(editor, { browserText, snapshot: { ...snapshot, files } });
        })();
      }, 0);
      return false;
    },
  };
}

const normalise = (text: string) => text.replace(/\r\n/g, "\n").trim();

/**
 * The note editor's decision. The browser has already pasted its own text by the time the snapshot
 * arrives, so the snapshot's text is pasted (with the files) only when the browser had none; a
 * differing text beside the browser's would paste the words twice. Otherwise the files alone.
 */
export function notePasteAction(
  paste: DesktopPaste,
): { kind: "mixed"; text: string; files: File[] } | { kind: "files"; files: File[] } {
  const snapshotText = normalise(paste.snapshot.text);
  const browserText = normalise(paste.browserText);
  if (snapshotText !== "" && snapshotText !== browserText && browserText === "")
    return { kind: "mixed", text: paste.snapshot.text, files: paste.snapshot.files };
  return { kind: "files", files: paste.snapshot.files };
}

export function filterAcceptedImages(files: File[]): File[] {
  return files.filter((file) => ACCEPTED_IMAGE_TYPES.includes(file.type));
}
