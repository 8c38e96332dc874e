// Checks and decodes one photo of a create request into an image file, then passes it through the
// editor's image preparation (scaled to at most 2,048 px on its longer side, re-encoded, kept only
// when smaller). Every failure of the checks is "INVALID_PHOTO".
import type { IntentPhoto, PreparedPhoto } from "./run-app-intent";

export const MAX_BASE64_CHARS = 14 * 1024 * 1024;
export const MAX_PHOTO_BYTES = 10 * 1024 * 1024;
export const MAX_IMAGE_SIDE = 2048;

const PNG_SIGNATURE = [137, 80, 78, 71];
const JPEG_SIGNATURE = [255, 216, 255];

export interface ImageTools {
  /** Decodes the file as an image; throws when it is not one. */
  decode(file: File): Promise<{ width: number; height: number; close?(): void; source: CanvasImageSource }>;
  /** Draws the image at the size and encodes it; null when the platform cannot. */
  encode(
    source: CanvasImageSource,
    width: number,
    height: number,
    type: string,
    quality: number,
    background: string | null,
  ): Promise<Blob | null>;
}

function invalid(): never {
  throw new Error("INVALID_PHOTO");
}

function decodeBase64(text: string): Uint8Array<ArrayBuffer> {
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    invalid();
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function startsWith(bytes: Uint8Array, signature: number[]): boolean {
  return signature.every((value, i) => bytes[i] === value);
}

/** The checked bytes of a photo (steps before decoding), or "INVALID_PHOTO". */
export function checkedPhotoBytes(photo: IntentPhoto): {
  bytes: Uint8Array<ArrayBuffer>;
  mimeType: "image/png" | "image/jpeg";
} {
  const { mimeType, dataBase64 } = photo;
  if (mimeType !== "image/jpeg" && mimeType !== "image/png") invalid();
  if (typeof dataBase64 !== "string" || dataBase64.length > MAX_BASE64_CHARS) invalid();
  const bytes = decodeBase64(dataBase64);
  if (bytes.length === 0 || bytes.length > MAX_PHOTO_BYTES) invalid();
  if (!startsWith(bytes, mimeType === "image/png" ? PNG_SIGNATURE : JPEG_SIGNATURE)) invalid();
  return { bytes, mimeType };
}

function renamed(name: string, extension: string): string {
  const base = name.replace(/\.[^./]*$/, "") || "image";
  return `${base}${extension}`;
}

export async function preparePhoto(photo: IntentPhoto, tools: ImageTools = browserImageTools): Promise<PreparedPhoto> {
  const { bytes, mimeType } = checkedPhotoBytes(photo);
  const name = typeof photo.name === "string" ? photo.name : "";
  const file = new File([bytes], name || "image", { type: mimeType });
  let image: Awaited<ReturnType<ImageTools["decode"]>>;
  try {
    image = await tools.decode(file);
  } catch {
    invalid();
  }
  try {
    const longer = Math.max(image.width, image.height);
    const scale = longer > MAX_IMAGE_SIDE ? MAX_IMAGE_SIDE / longer : 1;
    const width = Math.max(1, Math.round(image.width * scale));
    const height = Math.max(1, Math.round(image.height * scale));
    const png = mimeType === "image/png";
    const blob = await tools.encode(
      image.source,
      width,
      height,
      png ? "image/png" : "image/jpeg",
      0.8,
      png ? null : "#ffffff",
    );
    if (blob && blob.size < file.size) {
      return {
        file: new File([blob], renamed(name, png ? ".png" : ".jpg"), { type: png ? "image/png" : "image/jpeg" }),
      };
    }
  } catch {
    // The preparation is an improvement only: the decoded file stands.
  } finally {
    image.close?.();
  }
  return { file };
}

export const browserImageTools: ImageTools = {
  async decode(file) {
    const bitmap = await createImageBitmap(file, { imageOrientation: "from-image" });
    return { width: bitmap.width, height: bitmap.height, source: bitmap, close: () => bitmap.close() };
  },
  async encode(source, width, height, type, quality, background) {
    const canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d");
    if (!context) return null;
    if (background) {
      context.fillStyle = background;
      context.fillRect(0, 0, width, height);
    }
    context.drawImage(source, 0, 0, width, height);
    return new Promise((resolve) => canvas.toBlob((blob) => resolve(blob), type, quality));
  },
};
