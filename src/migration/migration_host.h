// Where the migration store's operations find the world around them, as three callables: the
// per-user data folder, the service origin and the identity-revoked broadcast. The application-handle
// operations (migration_app.h) fill them from the framework and the core (desktop/); the store's own
// tests give a temporary folder, a fixed origin and a counting broadcast.
//
// Thread: the callables are invoked on the thread of the migration operation that needs them and
// must be callable from any thread. `service_origin` may be called while the migration run lock or
// the cached-run lock is held, so it must not wait for the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/result.h"
#include "migration/migration_store.h"

namespace korvane::migration {

struct MigrationHost {
    // The framework's per-user application data folder, or its failure.
    std::function<Result<std::filesystem::path>()> app_data_dir;
    // The service origin as text (scheme, host, any port; no trailing slash). Never fails.
    std::function<std::string()> service_origin;
    // Locks the local identity in the start-up state and tells the open windows. Never fails.
    std::function<void()> broadcast_identity_revoked;

    Result<std::filesystem::path> storage_root() const { return migration_storage_root(app_data_dir()); }
};

}  // namespace korvane::migration
