// The note's attachment blocks as the thing view shows them: an image rendered from the file kept on
// this computer until it is uploaded, else from the service's "/api/attachments/view" (through the
// desktop fetch, so in the desktop the chunked download), the open and download actions (the local
// export, or the browser's own download without a desktop runtime), and the background upload's
// progress.
import { type ChangeEvent, useEffect, useRef, useState } from "react";
import { useMessages } from "../../host/i18n/i18n";
import { getLocalThingsStore } from "../../host/store/local-things";
import { failureReason, toast } from "../../host/ui/toaster";
import type { Invoke } from "../../native/commands";
import { abortError, getDesktopApiUrl, getDesktopRuntimeTransport } from "../runtime/runtime-state";
import { useDesktopRuntimeSnapshot } from "../runtime/use-runtime";
import { uploadDesktopAttachment, type DesktopUploadRequest } from "./attachment-upload";
import { startBackgroundUploads, useBackgroundUploadState } from "./background-upload";
import { isLocalAttachmentKey, readLocalAttachment } from "./local-attachments";
import { AttachmentError, exportDesktopLocalAttachment } from "./local-export";
import { failureText } from "./transfer-common";

export interface AttachmentSummary {
  attachmentId: string;
  storageKey: string | null;
  fileName: string;
  contentType: string;
  size: number;
}

export function attachmentViewUrl(storageKey: string): string {
  return getDesktopApiUrl(`/api/attachments/view?key=${encodeURIComponent(storageKey)}`);
}

/** The attachment's bytes: the file kept on this computer for a local key, else the service's. */
export async function fetchAttachment(storageKey: string, signal?: AbortSignal): Promise<Blob> {
  if (isLocalAttachmentKey(storageKey)) {
    const kept = await readLocalAttachment(getLocalThingsStore(), storageKey);
    if (signal?.aborted) throw abortError();
    if (!kept) throw new Error("ATTACHMENT_NOT_KEPT");
    return kept;
  }
  const response = await fetch(attachmentViewUrl(storageKey), { signal });
  if (!response.ok) throw new Error(`ATTACHMENT_VIEW_${response.status}`);
  return response.blob();
}

/**
 * Uploads through the desktop runtime, reporting the share of bytes the native side has taken (0 to
 * 100) after each write. The planner's web upload is not part of this program, so without a runtime
 * the upload fails.
 */
export function uploadAttachment(request: DesktopUploadRequest, onPercent: (percent: number) => void): Promise<string> {
  const transport = getDesktopRuntimeTransport();
  if (!transport) return Promise.reject(new Error("ATTACHMENT_UPLOAD_UNAVAILABLE"));
  const size = request.file.size;
  const watched = (async (command: string, args: { offset?: number; bytes?: { length: number } }) => {
    const answer = await (transport.invoke as (command: string, args: unknown) => Promise<unknown>)(command, args);
    if (command === "desktop_attachment_upload_write" && size > 0)
      onPercent(Math.min(100, Math.round((((args.offset ?? 0) + (args.bytes?.length ?? 0)) / size) * 100)));
    return answer;
  }) as unknown as Invoke;
  return uploadDesktopAttachment(request, watched, transport.state);
}

function isImage(block: AttachmentSummary): boolean {
  return block.contentType.startsWith("image/");
}

// Reads refused because the service cannot be asked right now (the session is not verified yet, as
// just after a page load, or the app is offline): the image is read again once it can be.
const NOT_YET_CODES = new Set(["DESKTOP_REMOTE_AUTH_REQUIRED", "DESKTOP_APP_OFFLINE"]);

function AttachmentImage({ storageKey, name }: { storageKey: string; name: string }) {
  const text = useMessages().attachmentBlock;
  const runtime = useDesktopRuntimeSnapshot();
  const reachable = !runtime || (!runtime.disposed && !runtime.appOffline && runtime.remoteAuth === "verified");
  const [source, setSource] = useState<string | null>(null);
  const [failed, setFailed] = useState<"unavailable" | "not-yet" | null>(null);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    const controller = new AbortController();
    let url: string | null = null;
    setFailed(null);
    fetchAttachment(storageKey, controller.signal).then(
      (blob) => {
        // A read that finishes after the block went (or changed its key) makes no URL to leak.
        if (controller.signal.aborted) return;
        url = URL.createObjectURL(blob);
        setSource(url);
      },
      (error: unknown) => {
        if (controller.signal.aborted) return;
        if (NOT_YET_CODES.has(failureText(error))) return setFailed("not-yet");
        console.warn("[attachments] the image could not be read", error);
        setFailed("unavailable");
      },
    );
    return () => {
      controller.abort();
      if (url) URL.revokeObjectURL(url);
    };
  }, [storageKey, attempt]);
  useEffect(() => {
    if (failed === "not-yet" && reachable) setAttempt((count) => count + 1);
  }, [failed, reachable]);
  if (failed === "unavailable") return <span className="attachment-unavailable">{text.unavailable}</span>;
  return source ? (
    <img className="attachment-image" src={source} alt={name} />
  ) : (
    <span className="attachment-image placeholder" />
  );
}

async function exportAttachment(block: AttachmentSummary & { storageKey: string }, download: boolean): Promise<void> {
  const blob = await fetchAttachment(block.storageKey);
  if (await exportDesktopLocalAttachment(blob, block.fileName, download)) return;
  // No desktop runtime: the browser's own download, for "Open" too. Opened, the file would be a
  // document of the app's own origin (an HTML attachment would run there with the page's rights).
  const url = URL.createObjectURL(blob);
  const link = document.createElement("a");
  link.href = url;
  link.download = block.fileName;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

export function AttachmentBlockView({ block, uploading }: { block: AttachmentSummary; uploading?: number | "failed" }) {
  const text = useMessages().attachmentBlock;
  const background = useBackgroundUploadState(block.storageKey);
  const progress = uploading ?? background;
  const run = (download: boolean) => {
    if (!block.storageKey) return;
    exportAttachment({ ...block, storageKey: block.storageKey }, download).catch((error: unknown) => {
      // The runtime changed under the export: the page is going away, nothing to tell.
      if (error instanceof AttachmentError && error.reason === "changed") return;
      console.warn("[attachments] export failed", error);
      toast.error(download ? text.downloadFailed : text.openFailed, failureReason(error));
    });
  };
  return (
    <li className="attachment-block" data-attachment-id={block.attachmentId}>
      {block.storageKey && isImage(block) && <AttachmentImage storageKey={block.storageKey} name={block.fileName} />}
      <span className="attachment-name">{block.fileName}</span>
      <span className="attachment-size">{Math.max(1, Math.round(block.size / 1024))} KB</span>
      {typeof progress === "number" && (
        <span
          className="attachment-progress"
          role="progressbar"
          aria-valuenow={progress}
          aria-valuemin={0}
          aria-valuemax={100}
        >
          {text.uploading.replace("{percent}", String(progress))}
        </span>
      )}
      {progress === "failed" && <span className="attachment-unavailable">{text.uploadFailed}</span>}
      {block.storageKey && (
        <>
          <button type="button" className="button small" onClick={() => run(false)}>
            {text.open}
          </button>
          <button type="button" className="button small" onClick={() => run(true)}>
            {text.download}
          </button>
        </>
      )}
    </li>
  );
}

/**
 * The background upload of this window's kept attachments, while a desktop runtime is installed
 * (mounted once, in the main window).
 */
export function BackgroundAttachmentUploads() {
  useEffect(() => {
    const transport = getDesktopRuntimeTransport();
    if (!transport) return;
    const uploads = startBackgroundUploads({
      store: getLocalThingsStore(),
      state: transport.state,
      upload: uploadAttachment,
    });
    return () => uploads.stop();
  }, []);
  return null;
}

/** The note's "Add attachment" button and its hidden file input. */
export function AddAttachmentButton({ onChosen }: { onChosen: (file: File) => void }) {
  const text = useMessages().attachmentBlock;
  const input = useRef<HTMLInputElement>(null);
  const chosen = (event: ChangeEvent<HTMLInputElement>) => {
    const files = [...(event.target.files ?? [])];
    event.target.value = "";
    for (const file of files) onChosen(file);
  };
  return (
    <>
      <button type="button" className="button small add-attachment" onClick={() => input.current?.click()}>
        {text.add}
      </button>
      <input ref={input} type="file" hidden aria-label={text.add} onChange={chosen} />
    </>
  );
}
