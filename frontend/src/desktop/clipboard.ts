// The desktop clipboard snapshot: the system clipboard's text and image, read through the framework's
// clipboard commands (inside the desktop webview only); the image comes back as a PNG file.
import { inDesktopShell, invokeFramework } from "../native/ipc";

export interface ClipboardSnapshot {
  text: string;
  files: File[];
}

export const CLIPBOARD_IMAGE_NAME = "desktop-clipboard-image.png";

async function readText(): Promise<string> {
  if (!inDesktopShell()) return "";
  try {
    const text = await invokeFramework("plugin:clipboard-manager|read_text", {});
    return text.replace(/\r\n/g, "\n");
  } catch {
    return "";
  }
}

/** RGBA pixels as a PNG file, through a canvas; null when the page cannot encode it. */
export async function encodePng(
  width: number,
  height: number,
  rgba: Uint8ClampedArray<ArrayBuffer>,
): Promise<Blob | null> {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) return null;
  context.putImageData(new ImageData(rgba, width, height), 0, 0);
  return new Promise((resolve) => canvas.toBlob((blob) => resolve(blob), "image/png"));
}

async function readImage(encode = encodePng): Promise<File | null> {
  if (!inDesktopShell()) return null;
  let rid: number | undefined;
  try {
    rid = await invokeFramework("plugin:clipboard-manager|read_image", {});
    const { width, height } = await invokeFramework("plugin:image|size", { rid });
    if (!(width > 0) || !(height > 0)) return null;
    const pixels = await invokeFramework("plugin:image|rgba", { rid });
    const png = await encode(width, height, new Uint8ClampedArray(pixels));
    if (!png) return null;
    return new File([png], CLIPBOARD_IMAGE_NAME, { type: "image/png", lastModified: Date.now() });
  } catch {
    return null;
  } finally {
    if (rid !== undefined)
      invokeFramework("plugin:resources|close", { rid }).catch(() => {
        // A resource the page does not close lives until the page does; the image was read or not.
      });
  }
}

/** The clipboard's text and image, or null when it holds neither (or outside the desktop). */
export async function readDesktopClipboardSnapshot(encode = encodePng): Promise<ClipboardSnapshot | null> {
  if (typeof window === "undefined" || typeof document === "undefined") return null;
  try {
    const [text, image] = await Promise.all([readText(), readImage(encode)]);
    if (text === "" && !image) return null;
    return { text, files: image ? [image] : [] };
  } catch {
    return null;
  }
}
