// The update manager, mounted in every window's runtime shell (except the login page): the silent
// check a few seconds after the page starts, the manual check on `menu:check-update`, and the update
// dialog that downloads, installs and restarts.
import { useEffect } from "react";
import { messages, useMessages } from "../../host/i18n/i18n";
import { failureReason, toast } from "../../host/ui/toaster";
import { inDesktopShell, listenDesktopEvent } from "../../native/ipc";
import { checkDesktopUpdate } from "./desktop-update-check";
import {
  checkForDesktopUpdate,
  decideDesktopUpdate,
  desktopShellVersion,
  foldDesktopUpdateProgress,
  INITIAL_PROGRESS,
  restartDesktopApp,
} from "./desktop-update";
import {
  type DesktopUpdateOffer,
  getDesktopUpdateOffer,
  getDesktopUpdateProgress,
  offerDesktopUpdate,
  setDesktopUpdateBadge,
  setDesktopUpdatePhase,
  useDesktopUpdateOffer,
  useDesktopUpdatePhase,
  useDesktopUpdateProgress,
  withdrawDesktopUpdateOffer,
} from "./update-state";
import "./update.css";

/** How long after the manager's first mount the silent check runs. */
export const SILENT_CHECK_DELAY_MS = 6_000;

// Once per page load, whatever the number of mounts: set when the check starts, so a mount that goes
// away before its timer fires leaves the check to the next mount.
let silentCheckStarted = false;

async function runSilentCheck(): Promise<void> {
  try {
    const update = await checkForDesktopUpdate();
    const decision = decideDesktopUpdate(update !== null, update?.rawJson, desktopShellVersion());
    if (update && decision === "prompt") offerDesktopUpdate(update);
    else if (decision === "badge") setDesktopUpdateBadge(true);
  } catch (error) {
    console.debug("[desktop-update] 启动静默检查失败（有意吞掉）", error);
  }
}

/** Tests: a fresh page load. */
export function resetSilentCheckForTesting(): void {
  silentCheckStarted = false;
}

/**
 * Downloads and installs `offer`, then restarts into it, keeping the page-wide phase and progress.
 * The restart happens only while the offer is still the pending one: withdrawn meanwhile, the update
 * stays installed for the next start and the running program is left alone.
 */
async function installAndRestart(offer: DesktopUpdateOffer): Promise<void> {
  const text = () => messages().desktopUpdate;
  setDesktopUpdatePhase("downloading", INITIAL_PROGRESS);
  try {
    await offer.install((message) =>
      setDesktopUpdatePhase("downloading", foldDesktopUpdateProgress(getDesktopUpdateProgress(), message)),
    );
  } catch (error) {
    console.warn("[desktop-update] 下载安装失败", error);
    toast.error(text().downloadFailed, failureReason(error));
    setDesktopUpdatePhase("idle", INITIAL_PROGRESS);
    return;
  }
  if (getDesktopUpdateOffer() !== offer) {
    setDesktopUpdatePhase("idle", INITIAL_PROGRESS);
    return;
  }
  setDesktopUpdatePhase("restarting");
  try {
    await restartDesktopApp();
  } catch (error) {
    console.warn("[desktop-update] 更新已安装但自动重启失败", error);
    toast.error(text().restartFailed, failureReason(error));
  }
}

function UpdateDialog({ offer }: { offer: DesktopUpdateOffer }) {
  const text = useMessages().desktopUpdate;
  const phase = useDesktopUpdatePhase();
  const progress = useDesktopUpdateProgress();
  const idle = phase === "idle";

  const withdraw = () => {
    if (idle) withdrawDesktopUpdateOffer();
  };
  useEffect(() => {
    if (!idle) return;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") withdrawDesktopUpdateOffer();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [idle]);

  const action =
    phase === "restarting"
      ? text.installedRestarting
      : phase === "downloading"
        ? progress.percent === null
          ? text.downloading
          : text.downloadingPercent.replace("{percent}", String(progress.percent))
        : text.updateNow;
  return (
    <div
      className="dialog-backdrop update-backdrop"
      onClick={(event) => event.target === event.currentTarget && withdraw()}
    >
      <div className="dialog update-dialog" role="dialog" aria-modal="true" aria-labelledby="update-dialog-title">
        {idle && (
          <button type="button" className="dialog-close" aria-label={text.later} onClick={withdraw}>
            ×
          </button>
        )}
        <h2 id="update-dialog-title">{text.available}</h2>
        <p className="update-versions">
          {text.currentVersion} {desktopShellVersion() ?? "—"} · {text.latestVersion} {offer.version}
        </p>
        {offer.notes !== null && <div className="update-notes">{offer.notes}</div>}
        <div className="dialog-actions">
          <button type="button" className="button" disabled={!idle} onClick={withdraw}>
            {text.later}
          </button>
          <button
            type="button"
            className="button primary"
            disabled={!idle}
            onClick={() => void installAndRestart(offer)}
            autoFocus
          >
            {action}
          </button>
        </div>
      </div>
    </div>
  );
}

export function DesktopUpdateManager() {
  const offer = useDesktopUpdateOffer();
  useEffect(() => {
    if (!inDesktopShell() || silentCheckStarted) return;
    const timer = setTimeout(() => {
      if (silentCheckStarted) return;
      silentCheckStarted = true;
      void runSilentCheck();
    }, SILENT_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);
  useEffect(() => {
    let stop: (() => void) | undefined;
    let gone = false;
    listenDesktopEvent("menu:check-update", () => void checkDesktopUpdate()).then(
      (unlisten) => {
        if (gone) unlisten();
        else stop = unlisten;
      },
      (error: unknown) => console.warn("[desktop-update] menu:check-update unavailable", error),
    );
    return () => {
      gone = true;
      stop?.();
    };
  }, []);
  // A new offer starts a new dialog in the idle phase.
  return offer ? <UpdateDialog key={offer.version + String(offerSerial(offer))} offer={offer} /> : null;
}

// Each offer object gets a number, so an offer of the same version made again by a later check opens
// a fresh dialog.
const serials = new WeakMap<DesktopUpdateOffer, number>();
let nextSerial = 1;
function offerSerial(offer: DesktopUpdateOffer): number {
  let serial = serials.get(offer);
  if (serial === undefined) {
    serial = nextSerial++;
    serials.set(offer, serial);
  }
  return serial;
}
