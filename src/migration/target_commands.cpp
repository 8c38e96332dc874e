/*
 * Serves the receiving half of a migration: it reports the current run, hands its staged files
 * back in chunks, and moves the run from Staged to Imported to Verified. The locked commands pass
 * through one helper that takes the lock, checks the caller and loads the run, leaving each body
 * its phase test and its work. Import records the id of the current start, and verification
 * demands a different one, so a restart must lie between them. Verification also leaves the marker
 * that makes a later begin on this host refuse.
 */
#include "migration/target_commands.h"

#include <filesystem>
#include <optional>

#include "base/atomic_file.h"
#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/missing_state.h"
#include "framework/app.h"
#include "framework/window.h"
#include "migration/lane_command.h"
#include "migration/local_qualification.h"
#include "migration/migration_app.h"
#include "migration/migration_store.h"
#include "migration/run_state.h"

namespace korvane::migration {

namespace fs = std::filesystem;

namespace {

// The common opening of the locked commands: the run lock, the target caller check, then the run
// (any run for the context, the named one for the others), and body(state, host, run).
template <typename Body>
auto with_target_run(const fw::App& app, const CallerPage& caller, std::optional<std::string_view> run_id,
                     Body&& body)
    -> decltype(body(std::declval<DesktopMigrationState&>(), std::declval<const MigrationHost&>(),
                     std::declval<Pending&>())) {
    // The body runs inside the lock too, so the phase it tests cannot be changed by another locked
    // command before it saves.
    return under_run_lock(
        app,
        [&](DesktopMigrationState& state,
            const MigrationHost& host) -> decltype(body(state, host, std::declval<Pending&>())) {
            // Precedes the load, so a caller that fails the check never learns whether a run
            // exists.
            TRY(check_migration_target_caller(app, caller));
            // A local value that bodies may alter freely; the change counts only once they save
            // it. Without an id the current run is taken, which is how a freshly started page
            // finds out the id it must pass to the other commands.
            Pending run =
                run_id ? TRY(load_run_for_command(state, host, *run_id)) : TRY(load_pending_run(state, host));
            return body(state, host, run);
        });
}

// The phases in which the staged files may be read back.
bool readable_phase(RunPhase phase) {
    // Exporting is left out because its files may still grow. Reading stays possible after import
    // and verification, so the page can compare restored data with the staged files.
    return phase == RunPhase::Staged || phase == RunPhase::Imported || phase == RunPhase::Verified;
}

// Callers pass an id only after the run of that id was loaded, so the folder belongs to the run
// whose phase they tested.
Result<fs::path> run_staging_dir(const MigrationHost& host, std::string_view run_id) {
    const fs::path root = TRY(host.storage_root());
    return migration_staging_dir(root, run_id);
}

}  // namespace

void to_json(Json& json, const TargetContext& context) {
    // Starts from an empty object, so nothing that was in the value before survives. The keys must
    // stay in step with the type text below, which is written by hand.
    json = Json::object();
    json["runId"] = context.run_id;
    json["phase"] = context.phase;
    json["canVerify"] = context.can_verify;
}

std::string_view typescript_type(std::type_identity<TargetContext>) {
    return "{ runId: string; phase: string; canVerify: boolean }";
}

void to_json(Json& json, const ManifestDescriptor& descriptor) {
    // Uses the same conversion helper as the rest of the migration, so the answer's form is
    // defined in one place.
    json = manifest_descriptor_to_json(descriptor);
}

std::string_view typescript_type(std::type_identity<ManifestDescriptor>) {
    return "{ size: number; sha256: string }";
}

Result<TargetContext> desktop_migration_target_context(const fw::App& app, const CallerPage& caller) {
    return with_target_run(
        app, caller, std::nullopt,
        [](DesktopMigrationState& state, const MigrationHost&, Pending& run) -> Result<TargetContext> {
            // Fetched before the answer is built: without an id for this start, canVerify cannot
            // be decided and the call fails as a whole.
            const std::string& boot = TRY(boot_id(state));
            TargetContext context;
            context.run_id = run.run_id;
            context.phase = std::string(run_phase_text(run.phase));
            // Imported under id "A", a run gives false while the program still runs as "A" and
            // true once it runs as "B". A run never imported has no id and gives false. The phase
            // is not looked at here.
            context.can_verify = run.imported_boot_id && *run.imported_boot_id != boot;
            return context;
        });
}

Result<ManifestDescriptor> desktop_migration_read_manifest(const fw::App& app, const CallerPage& caller,
                                                           std::string_view run_id) {
    return with_target_run(
        app, caller, run_id,
        [&](DesktopMigrationState&, const MigrationHost& host, Pending& run) -> Result<ManifestDescriptor> {
            // For an exporting run the descriptor may not be written yet, so the phase is tested
            // before the file is touched.
            if (!readable_phase(run.phase)) return Err("MIGRATION_PHASE_INVALID");
            const fs::path staging = TRY(run_staging_dir(host, run_id));
            // Reads the small descriptor file, not the manifest itself; the page uses the size to
            // know how much to fetch in chunks. An unreadable file gets its own code, apart from a
            // malformed one.
            auto text = read_file(staging / kManifestDescriptorFile);
            if (!text) return Err("MIGRATION_READ_FAILED");
            // Staging checked the values before it wrote them; only the form is read back.
            return parse_manifest_descriptor(*text);
        });
}

Result<fw::AnswerBytes> desktop_migration_read_manifest_chunk(const fw::App& app, const CallerPage& caller,
                                                              std::string_view run_id, std::uint64_t offset,
                                                              std::uint64_t length) {
    return with_target_run(
        app, caller, run_id,
        [&](DesktopMigrationState&, const MigrationHost& host, Pending& run) -> Result<fw::AnswerBytes> {
            if (!readable_phase(run.phase)) return Err("MIGRATION_PHASE_INVALID");
            const fs::path staging = TRY(run_staging_dir(host, run_id));
            // Only the final name is read, never the part file, because a readable phase implies
            // the stage has already renamed it. Offset and length are judged by read_staged_chunk.
            return read_staged_chunk(staging / kManifestFile, offset, length);
        });
}

Result<fw::AnswerBytes> desktop_migration_read_chunk(const fw::App& app, const CallerPage& caller,
                                                     std::string_view run_id, std::uint32_t file_id,
                                                     std::uint64_t offset, std::uint64_t length) {
    return with_target_run(
        app, caller, run_id,
        [&](DesktopMigrationState&, const MigrationHost& host, Pending& run) -> Result<fw::AnswerBytes> {
            // This command answers an over-long length with the phase's code, not the
            // chunk's, as the target page has always been told.
            if (!readable_phase(run.phase) || length > kChunkLimit) {
                return Err("MIGRATION_PHASE_INVALID");
            }
            const fs::path staging = TRY(run_staging_dir(host, run_id));
            // The name comes from the same helper that the append uses, so a number written by the
            // source finds the same file here.
            return read_staged_chunk(staging / blob_file_name(file_id), offset, length);
        });
}

Result<void> desktop_migration_imported(const fw::App& app, const CallerPage& caller,
                                        std::string_view run_id) {
    return with_target_run(
        app, caller, run_id,
        [](DesktopMigrationState& state, const MigrationHost& host, Pending& run) -> Result<void> {
            // Taken before the phase changes, since an imported run without the id of its start
            // could never pass the verification.
            const std::string& boot = TRY(boot_id(state));
            // Only Staged is accepted, so a second report is refused and cannot overwrite the
            // recorded start with a later one, which would demand yet another restart.
            if (run.phase != RunPhase::Staged) return Err("MIGRATION_PHASE_INVALID");
            run.phase = RunPhase::Imported;
            run.imported_boot_id = boot;
            // A failed save leaves the run staged, so the page may restore and report again.
            return save_pending_run(state, host, run);
        });
}

Result<void> desktop_migration_verified(const fw::App& app, const CallerPage& caller,
                                        std::string_view run_id) {
    return with_target_run(
        app, caller, run_id,
        [](DesktopMigrationState& state, const MigrationHost& host, Pending& run) -> Result<void> {
            const std::string& boot = TRY(boot_id(state));
            // Verification needs the data restored by an earlier start: the restart proves the restored
            // store survived the process that wrote it.
            const bool imported = run.phase == RunPhase::Imported || run.phase == RunPhase::Verified;
            // A run that is merely staged gets the same code as one imported by this very start.
            // With import id "A", a call during start "A" is refused and one during start "B" goes
            // on. Verified is let through so that a call that failed at the last file can be
            // repeated.
            if (!imported || !run.imported_boot_id || *run.imported_boot_id == boot) {
                return Err("MIGRATION_RESTART_REQUIRED");
            }
            // Built entirely from the stored run; the page contributes only the run id, so it
            // cannot bring in another owner or session at this point.
            const Json qualification =
                valid_qualification(run.owner_id, run.source_origin, run.local_session, run.run_id);
            // Tested before the first write, so a run whose identity does not fit this host's
            // service origin leaves the host unactivated.
            if (!check_qualification(qualification, host.service_origin()))
                return Err("MIGRATION_IDENTITY_INVALID");

            // In this order, each checked: a failure stops before the next, and a repeated call in this
            // process writes all three again.
            const fs::path root = TRY(host.storage_root());
            // From this file on, begin refuses new runs on this host. If the save below fails, the
            // run can still be verified again, because Imported passes the test above.
            TRY(write_json_atomic(root / kActivatedFile, activation_marker(run.run_id)));
            run.phase = RunPhase::Verified;
            TRY(save_pending_run(state, host, run));
            // Written last, so its presence implies that the marker and the verified phase were
            // both saved without error before it.
            return write_json_atomic(root / kQualificationFile, qualification);
        });
}

Result<commands::NoAnswer> desktop_migration_restart(const fw::App& app, const fw::WindowHandle& window,
                                                     std::string_view run_id) {
    TRY(check_migration_target_caller(app, window));
    const Pending run = TRY(load_run_for_command(app, run_id));
    // Imported is the usual case, where the restart supplies the new start that verification
    // needs. A staged run is refused, as restarting would bring it no nearer to that.
    if (run.phase != RunPhase::Imported && run.phase != RunPhase::Verified)
        return Err("MIGRATION_PHASE_INVALID");
    // The page goes with the process, unanswered.
    app.restart();
    return commands::NoAnswer{};
}

// Each handler lists its arguments in the order of the wrapped function's parameters. The bodies
// that take the run lock carry LaneCaller and OnWorkLane together: the page is captured on arrival
// and checked later on the lane.
void register_migration_target_commands(commands::CommandTable& table) {
    using namespace commands::param;
    using commands::handler;
    using commands::Runs;

    table.add("desktop_migration_target_context", Runs::Sync,
              handler<App, LaneCaller, OnWorkLane>(desktop_migration_target_context));
    table.add("desktop_migration_read_manifest", Runs::Sync,
              handler<App, LaneCaller, Text<"runId">, OnWorkLane>(desktop_migration_read_manifest));
    table.add("desktop_migration_read_manifest_chunk", Runs::Sync,
              handler<App, LaneCaller, Text<"runId">, U64<"offset">, Usize<"length">, OnWorkLane>(
                  desktop_migration_read_manifest_chunk));
    table.add(
        "desktop_migration_read_chunk", Runs::Sync,
        handler<App, LaneCaller, Text<"runId">, U32<"fileId">, U64<"offset">, Usize<"length">, OnWorkLane>(
            desktop_migration_read_chunk));
    table.add("desktop_migration_imported", Runs::Sync,
              handler<App, LaneCaller, Text<"runId">, OnWorkLane>(desktop_migration_imported));
    table.add("desktop_migration_verified", Runs::Sync,
              handler<App, LaneCaller, Text<"runId">, OnWorkLane>(desktop_migration_verified));
    // The exception: it gets the window itself and runs on arrival, so it does not queue behind
    // work on the lane.
    table.add("desktop_migration_restart", Runs::Sync,
              handler<App, Window, Text<"runId">>(desktop_migration_restart));
}

}  // namespace korvane::migration
