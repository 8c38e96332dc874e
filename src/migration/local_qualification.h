// What a completed migration has established on this host, in two files of the migration store:
// "activated.json" (this host received and confirmed a migration; only its existence matters) and
// "qualification.json" (the local identity the local entry is bound to, or its revoked form). This
// file holds the rules of a valid qualification and the operations that read, write, revoke or
// bypass them.
//
// Thread: the caller's (the IPC thread for command bodies, a task for a login commit or a bridge
// request). `continue_legacy_mode` and `qualify_local_host` hold the migration run lock for their
// whole body; `load_local_qualification` and `revoke_local_qualification` take no migration lock and
// rely on "qualification.json" being replaced whole.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "migration/migration_host.h"
#include "migration/run_state.h"

namespace korvane::migration {

// {"schemaVersion":1,"revoked":false,"ownerId":…,"sourceOrigin":…,"localSession":…,"runId":…}
Json valid_qualification(std::string_view owner_id, std::string_view source_origin, const Json& local_session,
                         std::string_view run_id);
// {"schemaVersion":1,"revoked":true}
Json revoked_qualification();
// {"schemaVersion":1,"runId":…}
Json activation_marker(std::string_view run_id);

// Whether `qualification` is a valid, unrevoked identity for `origin`: schema version the integer 1,
// revoked false, sourceOrigin equal to `origin`, a non-empty ownerId that localSession's user.id and
// session.userId both equal, and a session object without a "token" key. Pure.
bool check_qualification(const Json& qualification, std::string_view origin);

// The stored qualification as parsed. Errors: "MIGRATION_STORAGE_UNAVAILABLE",
// "MIGRATION_READ_FAILED" (a missing file included), "MIGRATION_STATE_INVALID" (not one JSON value),
// "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE" (revoked, another service origin, inconsistent session).
Result<Json> load_local_qualification(const MigrationHost& host);

// Broadcasts the revocation first, unconditionally; then, when the host holds a qualification or an
// activation, replaces "qualification.json" with the revoked form. When that write fails it still
// makes the identity unusable: deletes "pending.json" and "qualification.json", flushes the root
// folder, and answers the write's own code ("MIGRATION_REVOCATION_FAILED" when that clean-up fails).
Result<void> revoke_local_qualification(const MigrationHost& host);

// Leaves the migration for the remote pages: refused with "MIGRATION_LEGACY_FALLBACK_DENIED" once the
// host is activated; otherwise deletes "pending.json" ("MIGRATION_WRITE_FAILED") and empties the cached
// run. Holds the run lock ("MIGRATION_STATE_UNAVAILABLE").
Result<void> continue_legacy_mode(DesktopMigrationState& state, const MigrationHost& host);

// After a committed login: binds an activated host ("DESKTOP_LOCAL_HOST_NOT_ACTIVATED" otherwise) to
// the new identity. The identity must pass check_qualification against the current service origin
// ("MIGRATION_IDENTITY_INVALID", nothing changed); then "pending.json" is deleted
// ("MIGRATION_WRITE_FAILED") and "qualification.json" written (the codes of write_json_atomic).
// `run_id` is "login-" followed by the login attempt number. Holds the run lock.
Result<void> qualify_local_host(DesktopMigrationState& state, const MigrationHost& host,
                                std::string_view owner_id, const Json& local_session,
                                std::string_view run_id);

}  // namespace korvane::migration
