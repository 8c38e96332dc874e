// The migration source's commands: the service's page "/desktop-migration" in the window
// "offline-migration-source", during a cold start that may fall back, begins a run, appends the blobs
// and the manifest chunk by chunk, stages the run once everything is in place and has the program
// restart so that the target page can take over. (Its progress report is a control command, see
// migration_control_commands.h.)
//
// Begin, append, append manifest and stage hold the run lock from before their caller check to their
// answer. They are synchronous commands for the page, yet an append flushes its chunk to disk and a
// stage reads the whole manifest: so the registered handlers take the caller's page on the IPC thread
// and run the bodies below on the migration's worker lane (lane_command.h), one after another in
// arrival order. Source restart takes no lock and runs on the IPC thread.
//
// Thread: the bodies run on any thread that may block on file I/O (the lane's worker); none waits for
// the main thread. desktop_migration_source_restart: the IPC thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "commands/answer.h"
#include "commands/fwd.h"
#include "framework/fwd.h"
#include "migration/manifest_descriptor.h"
#include "migration/source_caller.h"

namespace korvane::migration {

inline constexpr const char* kBlobSavedStatus = "正在保存已有文件…";
inline constexpr const char* kManifestSavedStatus = "正在保存已有任务与同步记录…";

// A new run in phase "exporting" for `owner_id`, with its staging folder; answers its id. Refused with
// "MIGRATION_TARGET_ALREADY_ACTIVE" on an activated host and "MIGRATION_IDENTITY_INVALID" unless the
// session record is that owner's and holds no token.
Result<std::string> desktop_migration_begin(const fw::App& app, const CallerPage& caller,
                                            std::string_view owner_id, const Json& local_session);

// Appends a chunk of blob `file_id` ("blob-<id>.bin") to an exporting run; on success the control
// page's status tells that files are being saved.
Result<void> desktop_migration_append(const fw::App& app, const CallerPage& caller, std::string_view run_id,
                                      std::uint32_t file_id, std::uint64_t offset,
                                      std::span<const std::uint8_t> bytes, std::string_view sha256);

// Appends a chunk of the serialized manifest ("manifest.part") to an exporting run.
Result<void> desktop_migration_append_manifest(const fw::App& app, const CallerPage& caller,
                                               std::string_view run_id, std::uint64_t offset,
                                               std::span<const std::uint8_t> bytes, std::string_view sha256);

// Checks the appended manifest against `descriptor` and the run's blob files, keeps it as
// "manifest.json" beside "manifest-descriptor.json" and moves the run to "staged". A run already
// staged may be staged again (it reads "manifest.json" then).
Result<void> desktop_migration_stage(const fw::App& app, const CallerPage& caller, std::string_view run_id,
                                     const ManifestDescriptor& descriptor);

// Restarts the program for the target page once the run is staged; the call stays unanswered then.
// No run lock.
Result<commands::NoAnswer> desktop_migration_source_restart(const fw::App& app,
                                                            const fw::WindowHandle& window,
                                                            std::string_view run_id);

// Adds the five commands above (all synchronous).
void register_migration_source_commands(commands::CommandTable& table);

}  // namespace korvane::migration
