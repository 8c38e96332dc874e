/*
 * Puts the application handle in front of migration operations that work on a state and a
 * MigrationHost. Six of the functions go through with_migration, which finds the registered state,
 * builds a fresh host and hands both to a lambda; the lambda calls the overload of the same name
 * that takes them. The storage root needs no state and goes straight to the framework's data
 * folder. The store at the end wraps three of these functions for callers that know only the
 * core's interface.
 */
#include "migration/migration_app.h"

#include "desktop/identity_broadcast.h"
#include "desktop/missing_state.h"
#include "desktop/service_environment.h"
#include "framework/app.h"

namespace korvane::migration {

namespace {

// Runs fn(state, host), or answers the unavailable-state code when the state is not registered.
template <typename Fn>
auto with_migration(const fw::App& app, Fn&& fn)
    -> decltype(fn(std::declval<DesktopMigrationState&>(), std::declval<const MigrationHost&>())) {
    // TRY leaves here with the lookup's error, so without a registered state no host is built and
    // fn never runs.
    DesktopMigrationState* state =
        TRY(desktop::managed_state<DesktopMigrationState>(app, desktop::kMigrationStateUnavailable));
    MigrationHost host = migration_host(app);
    return fn(*state, host);
}

}  // namespace

MigrationHost migration_host(const fw::App& app) {
    MigrationHost host;
    // Each callable captures its own copy of the handle, so the host does not depend on the
    // caller's reference staying alive.
    host.app_data_dir = [app] { return app.path().app_data_dir(); };
    host.service_origin = [app] { return desktop::service_origin(app); };
    host.broadcast_identity_revoked = [app] { desktop::broadcast_identity_revoked(app); };
    return host;
}

Result<std::filesystem::path> migration_storage_root(const fw::App& app) {
    // The data folder's Result is passed on unopened: the overload that takes it turns a failed
    // lookup into its answer.
    return migration_storage_root(app.path().app_data_dir());
}

Result<Pending> load_pending_run(const fw::App& app) {
    return with_migration(app, [](DesktopMigrationState& state, const MigrationHost& host) {
        return load_pending_run(state, host);
    });
}

Result<Pending> load_run_for_command(const fw::App& app, std::string_view run_id) {
    // Capturing by reference is enough, since with_migration runs the lambda before it returns.
    return with_migration(app, [&](DesktopMigrationState& state, const MigrationHost& host) {
        return load_run_for_command(state, host, run_id);
    });
}

Result<void> save_pending_run(const fw::App& app, const Pending& run) {
    return with_migration(app, [&](DesktopMigrationState& state, const MigrationHost& host) {
        return save_pending_run(state, host, run);
    });
}

Result<Json> load_local_qualification(const fw::App& app) {
    // The state goes unused, but the lookup still decides whether the operation runs at all.
    return with_migration(app, [](DesktopMigrationState&, const MigrationHost& host) {
        return load_local_qualification(host);
    });
}

Result<void> revoke_local_qualification(const fw::App& app) {
    return with_migration(app, [](DesktopMigrationState&, const MigrationHost& host) {
        return revoke_local_qualification(host);
    });
}

Result<void> continue_legacy_mode(const fw::App& app) {
    return with_migration(app, [](DesktopMigrationState& state, const MigrationHost& host) {
        return continue_legacy_mode(state, host);
    });
}

Result<void> qualify_local_host(const fw::App& app, std::string_view owner_id, const Json& local_session,
                                std::string_view run_id) {
    return with_migration(app, [&](DesktopMigrationState& state, const MigrationHost& host) {
        return qualify_local_host(state, host, owner_id, local_session, run_id);
    });
}

desktop::LocalQualificationStore local_qualification_store() {
    desktop::LocalQualificationStore store;
    store.load = [](const fw::App& app) { return load_local_qualification(app); };
    store.revoke = [](const fw::App& app) { return revoke_local_qualification(app); };
    store.qualify = [](const fw::App& app, std::string_view owner_id, const Json& local_session,
                       std::string_view run_id) {
        return qualify_local_host(app, owner_id, local_session, run_id);
    };
    return store;
}

}  // namespace korvane::migration
