// The migration operations as the command bodies, the shell and the login side call them: with the
// application handle. Each looks up DesktopMigrationState (a state that is not registered answers
// "MIGRATION_STATE_UNAVAILABLE") and builds the MigrationHost from the framework's data folder, the
// core's service origin and identity broadcast, then runs the operation of run_state.h or
// local_qualification.h.
//
// Thread: any (the IPC thread for command bodies, a task for a login commit or a bridge request).
// None of them waits for the main thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "desktop/local_qualification.h"
#include "framework/fwd.h"
#include "migration/local_qualification.h"
#include "migration/migration_host.h"
#include "migration/run_state.h"

namespace korvane::migration {

// The host for `app`.
MigrationHost migration_host(const fw::App& app);

// "desktop-offline" in the framework's data folder, or "MIGRATION_STORAGE_UNAVAILABLE".
Result<std::filesystem::path> migration_storage_root(const fw::App& app);

Result<Pending> load_pending_run(const fw::App& app);
Result<Pending> load_run_for_command(const fw::App& app, std::string_view run_id);
Result<void> save_pending_run(const fw::App& app, const Pending& run);

// For the offline bootstrap and the login session check.
Result<Json> load_local_qualification(const fw::App& app);
// For the login lock, confirm and commit and the bridge's sign-out. Broadcasts first, always (when
// the state is missing it cannot, and answers "MIGRATION_STATE_UNAVAILABLE").
Result<void> revoke_local_qualification(const fw::App& app);
// For the migration control page's continue-without-migration.
Result<void> continue_legacy_mode(const fw::App& app);
// For the login commit: `run_id` is "login-" followed by the attempt number.
Result<void> qualify_local_host(const fw::App& app, std::string_view owner_id, const Json& local_session,
                                std::string_view run_id);

// The three operations above as the core's local-qualification store, for the application to register
// at assembly (desktop/local_qualification.h).
desktop::LocalQualificationStore local_qualification_store();

}  // namespace korvane::migration
