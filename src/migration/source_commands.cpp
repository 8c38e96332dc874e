/*
 * Carries out the sending half of a migration: a run is opened, filled with blob and manifest
 * chunks, sealed, and handed over by a restart. Each locked body checks the caller first, then
 * loads the run and compares its phase, so the phase decides which calls are accepted: appends
 * need Exporting, the restart needs Staged, and a stage accepts either. State lives in the pending
 * file and in a cached copy, and the file is written first. Files of a run sit in its own staging
 * folder under the storage root.
 */
#include "migration/source_commands.h"

#include <filesystem>

#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/missing_state.h"
#include "desktop/startup_status.h"
#include "framework/app.h"
#include "framework/window.h"
#include "migration/lane_command.h"
#include "migration/manifest_validation.h"
#include "migration/migration_app.h"
#include "migration/migration_store.h"
#include "migration/run_state.h"
#include "migration/store_files.h"

namespace korvane::migration {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxManifestSize = 9'007'199'254'740'991;  // 2^53 - 1, the page's safe integers

// A missing member arrives here as null and counts as unequal, so callers can pass a lookup's
// result straight in. The type is tested before the string reference is taken; a number 7 never
// equals the text "7".
bool is_text_equal(const Json* value, std::string_view text) {
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The session record must be the owner's own, and must not carry the session's token to disk.
Result<void> check_begin_identity(std::string_view owner_id, const Json& local_session) {
    // All refusals share one code, so the page cannot tell from the answer which part of the
    // record was wrong.
    constexpr const char* kIdentityInvalid = "MIGRATION_IDENTITY_INVALID";
    // Without this, an empty owner would match a record whose ids are empty strings too.
    if (owner_id.empty()) return Err(kIdentityInvalid);
    const Json* user = find_member(local_session, "user");
    // The null test has to come first, because the lookup of "id" dereferences the user.
    if (user == nullptr || !is_text_equal(find_member(*user, "id"), owner_id)) return Err(kIdentityInvalid);
    const Json* session = find_member(local_session, "session");
    // Only the presence of "token" counts, whatever its value. The record is copied into the run
    // and saved with it, so this is the last point at which a token can be kept out of the pending
    // file.
    if (session != nullptr && find_member(*session, "token") != nullptr) return Err(kIdentityInvalid);
    // The session must name the same owner as the user does: with owner "a", a record with user.id
    // "a" and session.userId "b" is refused.
    if (session == nullptr || !is_text_equal(find_member(*session, "userId"), owner_id))
        return Err(kIdentityInvalid);
    return {};
}

// Checks form only, before any file is read; whether the size and hash fit the manifest is found
// out by read_staged_manifest. Size 0 is refused, 9007199254740991 is the largest accepted.
bool descriptor_acceptable(const ManifestDescriptor& descriptor) {
    if (descriptor.size < 1 || descriptor.size > kMaxManifestSize) return false;
    return is_sha256_text(descriptor.sha256);
}

// Callers write the pending file first and call this last, so a failed write never leaves the
// cache ahead of the disk. The cache has its own lock besides the run lock, and the run is copied
// in.
Result<void> replace_cached_run(DesktopMigrationState& state, const Pending& run) {
    return state.pending.with_lock_or(desktop::kMigrationStateUnavailable,
                                      [&](std::optional<Pending>& cached) { cached = run; });
}

// The shared steps of the two appends: an exporting run's staging folder gets the chunk in `file_name`.
Result<void> append_to_run(const fw::App& app, const CallerPage& caller, std::string_view run_id,
                           const std::string& file_name, std::uint64_t offset,
                           std::span<const std::uint8_t> bytes, std::string_view sha256,
                           const char* status_message) {
    // The lock spans the check, the load and the write, so no other locked command can change the
    // phase between the test below and the append.
    return under_run_lock(app, [&](DesktopMigrationState& state, const MigrationHost& host) -> Result<void> {
        // Comes before the run is loaded, so a denied page gets no answer that depends on the run.
        TRY(check_migration_source_caller(app, caller));
        const Pending run = TRY(load_run_for_command(state, host, run_id));
        // Once a run is staged its files are closed to appends; otherwise the manifest and blobs
        // could drift from what the stage validated.
        if (run.phase != RunPhase::Exporting) return Err("MIGRATION_PHASE_INVALID");
        const fs::path root = TRY(host.storage_root());
        const fs::path staging = TRY(migration_staging_dir(root, run_id));
        // The chunk's offset and hash go through unexamined; judging them is left to
        // append_staged_chunk, whose error ends the call before the status is touched.
        TRY(append_staged_chunk(staging / file_name, offset, bytes, sha256));
        // Only a stored chunk counts as progress: a failing append leaves the message stalled.
        desktop::set_startup_status(app, status_message);
        return {};
    });
}

}  // namespace

Result<std::string> desktop_migration_begin(const fw::App& app, const CallerPage& caller,
                                            std::string_view owner_id, const Json& local_session) {
    return under_run_lock(
        app, [&](DesktopMigrationState& state, const MigrationHost& host) -> Result<std::string> {
            // The origin is kept, not just checked: it is stored in the run and later goes into
            // the qualification that the verify step builds.
            const std::string source_origin = TRY(check_migration_source_caller(app, caller));
            fs::path root = TRY(host.storage_root());
            // This host has already completed a migration.
            if (file_exists(root / kActivatedFile)) return Err("MIGRATION_TARGET_ALREADY_ACTIVE");
            // Runs before an id is drawn or a folder made, so a refused identity leaves nothing
            // behind.
            TRY(check_begin_identity(owner_id, local_session));
            std::string run_id = TRY(random_hex_id_from(state.random_source));

            root = TRY(host.storage_root());
            const fs::path staging = TRY(migration_staging_dir(root, run_id));
            // The run's folder must outlive a power loss once "pending.json" names the run.
            if (!create_folders_durably(staging)) return Err("MIGRATION_STORAGE_UNAVAILABLE");

            // Built in a local value. Until the pending file is written, neither the disk nor the
            // cache names the new run.
            Pending run;
            run.run_id = run_id;
            run.owner_id = std::string(owner_id);
            run.source_origin = source_origin;
            run.local_session = local_session;
            run.phase = RunPhase::Exporting;
            // The order is folder, file, cache. A pending file written before its folder could
            // name a run whose appends have nowhere to go.
            TRY(write_pending_file(root, run));
            TRY(replace_cached_run(state, run));
            return run_id;
        });
}

Result<void> desktop_migration_append(const fw::App& app, const CallerPage& caller, std::string_view run_id,
                                      std::uint32_t file_id, std::uint64_t offset,
                                      std::span<const std::uint8_t> bytes, std::string_view sha256) {
    // The name is derived from a 32-bit number, so the page cannot supply path text; id 7 gives
    // "blob-7.bin".
    return append_to_run(app, caller, run_id, blob_file_name(file_id), offset, bytes, sha256,
                         kBlobSavedStatus);
}

Result<void> desktop_migration_append_manifest(const fw::App& app, const CallerPage& caller,
                                               std::string_view run_id, std::uint64_t offset,
                                               std::span<const std::uint8_t> bytes, std::string_view sha256) {
    // Chunks collect under the part name. The final name appears only when a stage has validated
    // the whole text, so the two names tell an unfinished manifest from an accepted one.
    return append_to_run(app, caller, run_id, std::string(kManifestPartFile), offset, bytes, sha256,
                         kManifestSavedStatus);
}

Result<void> desktop_migration_stage(const fw::App& app, const CallerPage& caller, std::string_view run_id,
                                     const ManifestDescriptor& descriptor) {
    return under_run_lock(app, [&](DesktopMigrationState& state, const MigrationHost& host) -> Result<void> {
        TRY(check_migration_source_caller(app, caller));
        Pending run = TRY(load_run_for_command(state, host, run_id));
        // Staged is accepted so that a page that missed the first answer can repeat the call.
        // Imported and Verified are refused, since a stage would set such a run back.
        if (run.phase != RunPhase::Exporting && run.phase != RunPhase::Staged) {
            return Err("MIGRATION_PHASE_INVALID");
        }
        fs::path root = TRY(host.storage_root());
        const fs::path staging = TRY(migration_staging_dir(root, run_id));
        if (!descriptor_acceptable(descriptor)) return Err("MIGRATION_MANIFEST_DESCRIPTOR_INVALID");

        // A repeated stage finds the manifest already moved.
        const fs::path part = staging / kManifestPartFile;
        // The part file wins when it exists. If an earlier stage renamed it and then failed before
        // saving the phase, the run is still Exporting but only the final file is there, and this
        // choice lets the repeat go on from it.
        const fs::path manifest_file = file_exists(part) ? part : staging / kManifestFile;
        // The text is read against the page's declared size and hash, and the same string is then
        // validated, so both checks concern the same bytes.
        const std::string text = TRY(read_staged_manifest(manifest_file, descriptor.size, descriptor.sha256));
        // The owner comes from the stored run, not from this call, so the manifest is held to the
        // identity checked at the beginning.
        TRY(validate_migration_manifest(staging, text, run.owner_id));

        // Up to here nothing has changed, so the page may append what was missing and stage again.
        if (file_exists(part)) {
            // Goes through store_files() so that an installed layer sees this rename in order with
            // the store's other operations.
            if (store_files().rename(part.c_str(), (staging / kManifestFile).c_str()) != 0)
                return Err("MIGRATION_WRITE_FAILED");
            // A rename is durable only once its folder is flushed. It must be so before the
            // pending file says Staged, or a power loss could leave a staged run without its
            // manifest.
            if (flush_folder(staging) != FlushOutcome::Flushed) return Err("MIGRATION_WRITE_FAILED");
        }
        // The target's read-manifest command answers from this file, so it has to exist before the
        // run is marked staged.
        TRY(write_manifest_descriptor_file(staging, descriptor));

        // Changes only the local copy; if the write below fails, the cached run keeps its former
        // phase.
        run.phase = RunPhase::Staged;
        root = TRY(host.storage_root());
        TRY(write_pending_file(root, run));
        TRY(replace_cached_run(state, run));
        return {};
    });
}

Result<commands::NoAnswer> desktop_migration_source_restart(const fw::App& app,
                                                            const fw::WindowHandle& window,
                                                            std::string_view run_id) {
    TRY(check_migration_source_caller(app, window));
    // This overload takes no state or host, as no run lock is held here; the phase is read once
    // and nothing is written.
    const Pending run = TRY(load_run_for_command(app, run_id));
    if (run.phase != RunPhase::Staged) return Err("MIGRATION_PHASE_INVALID");
    // The run stays staged for the next start; the page goes with the process, unanswered.
    app.restart();
    return commands::NoAnswer{};
}

// The names given to Text, U32 and the like are the argument names the page sends, and their order
// must match the parameters of the function each handler wraps.
void register_migration_source_commands(commands::CommandTable& table) {
    using namespace commands::param;
    using commands::handler;
    using commands::Runs;

    table.add("desktop_migration_begin", Runs::Sync,
              handler<App, LaneCaller, Text<"ownerId">, AnyJson<"localSession">, OnWorkLane>(
                  desktop_migration_begin));
    table.add("desktop_migration_append", Runs::Sync,
              handler<App, LaneCaller, Text<"runId">, U32<"fileId">, U64<"offset">, ByteArray<"bytes">,
                      Text<"sha256">, OnWorkLane>(desktop_migration_append));
    table.add("desktop_migration_append_manifest", Runs::Sync,
              handler<App, LaneCaller, Text<"runId">, U64<"offset">, ByteArray<"bytes">, Text<"sha256">,
                      OnWorkLane>(desktop_migration_append_manifest));
    // The wire record and the migration's own descriptor are separate types, so a small lambda
    // copies size and hash across before calling the body.
    table.add("desktop_migration_stage", Runs::Sync,
              handler<App, LaneCaller, Text<"runId">, Record<"descriptor", commands::ManifestDescriptor>,
                      OnWorkLane>([](const fw::App& app, const CallerPage& caller, const std::string& run_id,
                                     const commands::ManifestDescriptor& descriptor) {
                  return desktop_migration_stage(app, caller, run_id,
                                                 ManifestDescriptor{descriptor.size, descriptor.sha256});
              }));
    // Takes the live window instead of LaneCaller and has no OnWorkLane, so the body runs where
    // the call arrives.
    table.add("desktop_migration_source_restart", Runs::Sync,
              handler<App, Window, Text<"runId">>(desktop_migration_source_restart));
}

}  // namespace korvane::migration
