// The page-facing upload commands. A page of the app's own origin declares a file with
// `desktop_attachment_upload_begin`, hands its bytes over in consecutive chunks with
// `desktop_attachment_upload_write`, ends the body with `desktop_attachment_upload_finish` (which
// answers the storage key) and may stop it with `desktop_attachment_upload_cancel`. Each session
// belongs to the window and page generation that began it; every command checks both. The transfer
// itself is the session's worker (upload_worker.h), reached over three one-message channels.
//
// A cancel can overtake its own begin (begin waits for the identity probe first), so a cancel of an
// id that is not live leaves a tombstone that makes the next begin of that id fail.
//
// Threads: begin, write and finish run as tasks of the runtime (they wait for the identity probe, the
// channels and the worker); cancel on the thread that delivers IPC, without waiting for anything.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "commands/argument_records.h"
#include "commands/fwd.h"
#include "framework/abort.h"
#include "framework/app.h"
#include "framework/window.h"
#include "net/http_message.h"

namespace korvane::transfer {

inline constexpr const char* kUploadMetadataInvalid = "DESKTOP_UPLOAD_METADATA_INVALID";
inline constexpr const char* kUploadIdInvalid = "DESKTOP_UPLOAD_ID_INVALID";
inline constexpr const char* kUploadOwnerMismatch = "DESKTOP_UPLOAD_OWNER_MISMATCH";
inline constexpr const char* kUploadBusy = "DESKTOP_UPLOAD_BUSY";
inline constexpr const char* kUploadNotFound = "DESKTOP_UPLOAD_NOT_FOUND";
inline constexpr const char* kUploadFinished = "DESKTOP_UPLOAD_FINISHED";
inline constexpr const char* kUploadChunkInvalid = "DESKTOP_UPLOAD_CHUNK_INVALID";

// The largest file an upload may declare, and the largest chunk a write may carry.
inline constexpr std::uint64_t kMaxUploadBytes = 1073741824;
inline constexpr std::uint64_t kMaxUploadChunkBytes = 262144;

Result<void> check_upload_metadata(const commands::UploadMetadata& metadata);
Result<void> check_upload_chunk(std::uint64_t declared_size, std::uint64_t received, std::uint64_t offset,
                                std::uint64_t length);

// `abort`: the command's own task handle, so an application that shuts down wakes it.
Result<void> desktop_attachment_upload_begin(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation, const std::string& upload_id,
                                             const commands::UploadMetadata& metadata,
                                             const fw::AbortHandle& abort);
Result<void> desktop_attachment_upload_write(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation, const std::string& upload_id,
                                             std::uint64_t offset, net::Bytes bytes,
                                             const fw::AbortHandle& abort);
Result<std::string> desktop_attachment_upload_finish(const fw::App& app, const fw::WindowHandle& window,
                                                     std::uint64_t generation, const std::string& upload_id,
                                                     const fw::AbortHandle& abort);
Result<void> desktop_attachment_upload_cancel(const fw::App& app, const fw::WindowHandle& window,
                                              std::uint64_t generation, const std::string& upload_id);

// Adds the four upload commands.
void register_upload_commands(commands::CommandTable& table);

}  // namespace korvane::transfer
