// The page-facing download commands. A page of the app's own local origin reads an attachment back
// from the object storage: `desktop_attachment_begin` names it by storage key under an id of the
// page's choosing and answers its declared type and size, `desktop_attachment_read` answers the next
// piece (at most 262,144 bytes; a final piece without bytes says the end), `desktop_attachment_cancel`
// stops it. Each download belongs to the window and page generation that began it; only they may
// read or cancel it. A cancel that overtakes its own begin leaves a tombstone that stops that begin.
//
// Threads: begin and read run as tasks of the runtime (they wait for the identity probe, the worker
// and the network); cancel runs on the thread that delivers IPC and never waits.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "commands/answer.h"
#include "commands/fwd.h"
#include "framework/app.h"
#include "framework/window.h"
#include "transfer/download_worker.h"

namespace korvane::transfer {

inline constexpr const char* kDownloadIdInvalid = "DESKTOP_DOWNLOAD_ID_INVALID";
inline constexpr const char* kDownloadAborted = "DESKTOP_DOWNLOAD_ABORTED";
inline constexpr const char* kDownloadOwnerMismatch = "DESKTOP_DOWNLOAD_OWNER_MISMATCH";
inline constexpr const char* kDownloadBusy = "DESKTOP_DOWNLOAD_BUSY";
inline constexpr const char* kDownloadNotFound = "DESKTOP_DOWNLOAD_NOT_FOUND";

// Probes the identity, checks the key and id, registers the session, starts its worker and awaits
// the worker's first report.
Result<DownloadInfo> desktop_attachment_begin(const fw::App& app, const fw::WindowHandle& window,
                                              std::uint64_t generation, const std::string& download_id,
                                              const std::string& storage_key);

// The next piece of the caller's own download, as the page's JSON record.
Result<commands::JsonText> desktop_attachment_read(const fw::App& app, const fw::WindowHandle& window,
                                                   std::uint64_t generation, const std::string& download_id);

// Stops the caller's own live download, or records a tombstone for an id that is not live.
Result<void> desktop_attachment_cancel(const fw::App& app, const fw::WindowHandle& window,
                                       std::uint64_t generation, const std::string& download_id);

// Adds desktop_attachment_begin and desktop_attachment_read (tasks) and desktop_attachment_cancel
// (sync).
void register_download_commands(commands::CommandTable& table);

}  // namespace korvane::transfer
