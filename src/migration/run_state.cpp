/*
 * Keeps the current migration run in two places, the JSON record on disk and the copy cached under
 * the `pending` lock, and converts between them. Loading goes through the cache and falls back to
 * reading and parsing the file; saving goes the other way, file first, then cache. Each load also
 * compares the run's origin with the host's, and commands that name a run get an id check on top.
 * Random ids, including the boot id drawn once per state, come from the same drawing function.
 */
#include "migration/run_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>

#include "base/atomic_file.h"
#include "base/random_id.h"
#include "base/strict_json.h"
#include "desktop/missing_state.h"

namespace korvane::migration {

namespace {

// A missing key and a value of another type both give nullopt, so callers cannot tell them apart;
// an empty string counts as present.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
    const Json* value = find_member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

std::string_view run_phase_text(RunPhase phase) {
    switch (phase) {
        case RunPhase::Exporting:
            return "exporting";
        case RunPhase::Staged:
            return "staged";
        case RunPhase::Imported:
            return "imported";
        case RunPhase::Verified:
            return "verified";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "exporting";
}

// Searches by the spellings of run_phase_text, so "Staged" with a capital finds nothing. A new
// phase must join this list as well as the switch, or records written with it would be refused
// when read back.
std::optional<RunPhase> parse_run_phase(std::string_view text) {
    for (RunPhase phase : {RunPhase::Exporting, RunPhase::Staged, RunPhase::Imported, RunPhase::Verified}) {
        if (run_phase_text(phase) == text) return phase;
    }
    return std::nullopt;
}

Json pending_to_json(const Pending& run) {
    Json record = Json::object();
    record["runId"] = run.run_id;
    record["ownerId"] = run.owner_id;
    record["sourceOrigin"] = run.source_origin;
    record["localSession"] = run.local_session;
    record["phase"] = std::string(run_phase_text(run.phase));
    record["importedBootId"] = run.imported_boot_id ? Json(*run.imported_boot_id) : Json(nullptr);
    return record;
}

Result<Pending> parse_pending(std::string_view text) {
    Result<Json> record = parse_strict_json(text, RepeatedKeys::RefusedAtTop);
    if (!record || !record->is_object()) return Err("MIGRATION_STATE_INVALID");

    Pending run;
    auto run_id = text_member(*record, "runId");
    auto owner_id = text_member(*record, "ownerId");
    auto source_origin = text_member(*record, "sourceOrigin");
    // Taken as any JSON value, null included; only its absence is refused.
    const Json* local_session = find_member(*record, "localSession");
    auto phase_text = text_member(*record, "phase");
    if (!run_id || !owner_id || !source_origin || local_session == nullptr || !phase_text) {
        return Err("MIGRATION_STATE_INVALID");
    }
    std::optional<RunPhase> phase = parse_run_phase(*phase_text);
    if (!phase) return Err("MIGRATION_STATE_INVALID");

    // An absent key and an explicit null both leave the id empty, while a number such as 7 makes
    // the whole record invalid.
    if (const Json* boot = find_member(*record, "importedBootId"); boot != nullptr && !boot->is_null()) {
        if (!boot->is_string()) return Err("MIGRATION_STATE_INVALID");
        run.imported_boot_id = boot->get<std::string>();
    }
    run.run_id = std::move(*run_id);
    run.owner_id = std::move(*owner_id);
    run.source_origin = std::move(*source_origin);
    run.local_session = *local_session;
    run.phase = *phase;
    return run;
}

Result<void> write_pending_file(const std::filesystem::path& root, const Pending& run) {
    return write_json_atomic(root / kPendingFile, pending_to_json(run));
}

Result<Pending> load_pending_run(DesktopMigrationState& state, const MigrationHost& host) {
    // The lock stays held across the file read and the origin lookup, so two commands never read and
    // cache the file twice.
    return state.pending.with_lock_or(desktop::kMigrationStateUnavailable,
                                      [&](std::optional<Pending>& cached) -> Result<Pending> {
                                          if (!cached) {
                                              std::filesystem::path root = TRY(host.storage_root());
                                              auto text = read_file(root / kPendingFile);
                                              // Any failed read ends here, not just a missing
                                              // file.
                                              if (!text) return Err("MIGRATION_NOT_STAGED");
                                              // An invalid file leaves the cache empty, so the next command
                                              // reads it again.
                                              cached = TRY(parse_pending(*text));
                                          }
                                          // Checked on a cached run too, so a change of origin is
                                          // noticed without rereading the file. The cache keeps
                                          // the run despite the refusal.
                                          if (cached->source_origin != host.service_origin())
                                              return Err("MIGRATION_GENERATION_CHANGED");
                                          // Returns a copy, which the caller can use after the
                                          // lock is released.
                                          return *cached;
                                      });
}

Result<Pending> load_run_for_command(DesktopMigrationState& state, const MigrationHost& host,
                                     std::string_view run_id) {
    Pending run = TRY(load_pending_run(state, host));
    // is_run_id accepts either case, but this comparison does not: "AB…" does not find a run
    // stored as "ab…".
    if (run.run_id != run_id) return Err("MIGRATION_GENERATION_CHANGED");
    return run;
}

Result<void> save_pending_run(DesktopMigrationState& state, const MigrationHost& host, const Pending& run) {
    std::filesystem::path root = TRY(host.storage_root());
    // Runs outside the `pending` lock: until the cache is replaced below, a load that finds it
    // filled still returns the previous run.
    TRY(write_pending_file(root, run));
    return state.pending.with_lock_or(desktop::kMigrationStateUnavailable,
                                      [&](std::optional<Pending>& cached) { cached = run; });
}

// Touches memory only. While "pending.json" remains, the next load_pending_run brings the run back
// from it.
Result<void> clear_cached_run(DesktopMigrationState& state) {
    return state.pending.with_lock_or(desktop::kMigrationStateUnavailable,
                                      [](std::optional<Pending>& cached) { cached.reset(); });
}

Result<std::string> random_hex_id_from(const std::filesystem::path& source) {
    std::optional<std::string> id = random_id_hex_from(source);
    if (!id) return Err("MIGRATION_RANDOM_UNAVAILABLE");
    return std::move(*id);
}

Result<std::string> random_hex_id() {
    return random_hex_id_from("/dev/urandom");
}

const Result<std::string>& boot_id(DesktopMigrationState& state) {
    // A failed draw is kept, never retried.
    std::call_once(state.boot_once, [&] { state.boot = random_hex_id_from(state.random_source); });
    return *state.boot;
}

}  // namespace korvane::migration
