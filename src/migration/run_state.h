// The current migration run: its record `Pending` (kept in "pending.json" and cached in memory), the
// managed state `DesktopMigrationState` that holds the cache and the run lock, how a command finds
// the run it names, and the random ids a run uses (run ids and the process boot id).
//
// Owner: the framework keeps one DesktopMigrationState for the application's lifetime.
// Thread: any. Lock order: `run_lock` first (held for a command's whole body), then `pending` (held
// only for the short sections below); never the other way round. A lock left poisoned by a failed
// holder answers "MIGRATION_STATE_UNAVAILABLE" for the rest of the process.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "desktop/missing_state.h"
#include "migration/migration_host.h"
#include "migration/work_lane.h"

namespace korvane::migration {

enum class RunPhase { Exporting, Staged, Imported, Verified };

// "exporting", "staged", "imported", "verified".
std::string_view run_phase_text(RunPhase phase);
std::optional<RunPhase> parse_run_phase(std::string_view text);

struct Pending {
    std::string run_id;         // 32 lowercase hexadecimal characters
    std::string owner_id;       // the account whose data is carried
    std::string source_origin;  // the service origin of the source page at begin
    Json local_session;         // the page's session record, stored unchanged
    RunPhase phase = RunPhase::Exporting;
    std::optional<std::string> imported_boot_id;  // the boot id of the process that imported the run

    friend bool operator==(const Pending&, const Pending&) = default;
};

// The record as written: keys runId, ownerId, sourceOrigin, localSession, phase, importedBootId (null
// when absent), in that order.
Json pending_to_json(const Pending& run);

// Reads a record: keys in any order, unknown keys ignored, a missing importedBootId read as null. A
// missing other key, a key given twice, a wrong type, an unknown phase or text that is not JSON:
// "MIGRATION_STATE_INVALID".
Result<Pending> parse_pending(std::string_view text);

// root / "pending.json", replaced atomically (the codes of write_json_atomic).
Result<void> write_pending_file(const std::filesystem::path& root, const Pending& run);

inline constexpr const char* kRandomSource = "/dev/urandom";

struct DesktopMigrationState {
    // `random_source` is where run ids and the boot id are drawn from; tests name a missing file.
    explicit DesktopMigrationState(std::filesystem::path source = kRandomSource)
        : random_source(std::move(source)) {}

    // The current run as last read from or written to "pending.json"; empty until first needed.
    Guarded<std::optional<Pending>> pending;
    // Serialises the migration commands; held for a command's whole body.
    Guarded<std::monostate> run_lock;
    // Where the commands that take the run lock run, in arrival order, off the IPC thread.
    WorkLane lane;

    const std::filesystem::path random_source;
    // The boot id (see boot_id below), drawn once.
    std::once_flag boot_once;
    std::optional<Result<std::string>> boot;
};

// Runs body() while holding `run_lock`; a poisoned lock answers "MIGRATION_STATE_UNAVAILABLE".
template <typename Body>
auto with_run_lock(DesktopMigrationState& state, Body&& body) {
    return state.run_lock.with_lock_or(desktop::kMigrationStateUnavailable,
                                       [&](std::monostate&) { return std::forward<Body>(body)(); });
}

// A copy of the current run: the cache, else "pending.json" read once and cached. Errors, in the
// order of the checks: "MIGRATION_STATE_UNAVAILABLE", "MIGRATION_STORAGE_UNAVAILABLE",
// "MIGRATION_NOT_STAGED", "MIGRATION_STATE_INVALID", "MIGRATION_GENERATION_CHANGED" (the run was
// begun for another service origin).
Result<Pending> load_pending_run(DesktopMigrationState& state, const MigrationHost& host);

// As load_pending_run, and the run's id must equal `run_id` byte for byte, else
// "MIGRATION_GENERATION_CHANGED".
Result<Pending> load_run_for_command(DesktopMigrationState& state, const MigrationHost& host,
                                     std::string_view run_id);

// Writes "pending.json", then replaces the cache. A failed write leaves file and cache as they were;
// a poisoned cache lock answers "MIGRATION_STATE_UNAVAILABLE" although the file is already written.
Result<void> save_pending_run(DesktopMigrationState& state, const MigrationHost& host, const Pending& run);

// Empties the cached run ("MIGRATION_STATE_UNAVAILABLE" when its lock is poisoned).
Result<void> clear_cached_run(DesktopMigrationState& state);

// 16 bytes from "/dev/urandom" as 32 lowercase hexadecimal characters, or
// "MIGRATION_RANDOM_UNAVAILABLE".
Result<std::string> random_hex_id();
// The same from another source file; tests name a missing one.
Result<std::string> random_hex_id_from(const std::filesystem::path& source);

// The boot id of this run of the program: drawn from the state's random source on first use and
// kept as it came out, the id or the draw's error code, for as long as the state lives. The program
// builds its one DesktopMigrationState once per process, so this is the process's boot id; it differs
// after every restart, which is how the target side proves that a restart came between import and
// verification. Concurrent first uses draw once.
const Result<std::string>& boot_id(DesktopMigrationState& state);

}  // namespace korvane::migration
