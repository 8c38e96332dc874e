// The migration target's commands: the app's own page "/migration-target.html" in the window
// "offline-migration-target" learns which run is staged, reads the run's manifest and blob files back
// chunk by chunk, reports the run restored, has the program restart, and after the restart confirms
// the restored data, which activates this host ("activated.json", "qualification.json").
//
// Every command but the restart holds the run lock from before its caller check to its answer; like
// the source's, the registered handlers take the caller's page on the IPC thread and run these bodies
// on the migration's worker lane (lane_command.h), so the IPC thread never waits for the run lock
// that an append or a stage holds. The restart takes no lock and runs on the IPC thread.
//
// Thread: the bodies on any thread that may block on file I/O; none waits for the main thread.
// desktop_migration_restart: the IPC thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "base/result.h"
#include "commands/answer.h"
#include "commands/fwd.h"
#include "framework/answer_bytes.h"
#include "framework/fwd.h"
#include "framework/types.h"
#include "migration/manifest_descriptor.h"
#include "migration/source_caller.h"

namespace korvane::migration {

// The context answer: {runId, phase, canVerify}, in that order.
struct TargetContext {
    std::string run_id;
    std::string phase;
    // The run was imported by an earlier start of the program, so it may now be verified.
    bool can_verify = false;
};
void to_json(Json& json, const TargetContext& context);
std::string_view typescript_type(std::type_identity<TargetContext>);

// The read-manifest answer, {size, sha256}.
void to_json(Json& json, const ManifestDescriptor& descriptor);
std::string_view typescript_type(std::type_identity<ManifestDescriptor>);

// The current run in any phase, "exporting" included; the page decides what to do with it.
Result<TargetContext> desktop_migration_target_context(const fw::App& app, const CallerPage& caller);

// The stored descriptor of a staged, imported or verified run's manifest.
Result<ManifestDescriptor> desktop_migration_read_manifest(const fw::App& app, const CallerPage& caller,
                                                           std::string_view run_id);

// `length` bytes of "manifest.json" at `offset`; an over-long length is "MIGRATION_CHUNK_INVALID".
Result<fw::AnswerBytes> desktop_migration_read_manifest_chunk(const fw::App& app, const CallerPage& caller,
                                                              std::string_view run_id, std::uint64_t offset,
                                                              std::uint64_t length);

// `length` bytes of blob `file_id` at `offset`; an over-long length is "MIGRATION_PHASE_INVALID" here.
Result<fw::AnswerBytes> desktop_migration_read_chunk(const fw::App& app, const CallerPage& caller,
                                                     std::string_view run_id, std::uint32_t file_id,
                                                     std::uint64_t offset, std::uint64_t length);

// Marks a staged run imported by this start of the program.
Result<void> desktop_migration_imported(const fw::App& app, const CallerPage& caller,
                                        std::string_view run_id);

// After a restart since the import: writes "activated.json", saves the run "verified" and writes the
// qualification, in that order, stopping at the first failure.
Result<void> desktop_migration_verified(const fw::App& app, const CallerPage& caller,
                                        std::string_view run_id);

// Restarts the program for an imported or verified run; the call stays unanswered then. No run lock.
Result<commands::NoAnswer> desktop_migration_restart(const fw::App& app, const fw::WindowHandle& window,
                                                     std::string_view run_id);

// Adds the seven commands above (all synchronous).
void register_migration_target_commands(commands::CommandTable& table);

}  // namespace korvane::migration
