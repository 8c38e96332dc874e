// What the migration subsystem needs of the application around it, as three callables. The
// framework resolves the per-user data folder; the service origin and the identity-revoked broadcast
// belong to the shell, which sits above this library, so the application hands them in. Tests give a
// temporary folder and a fixed origin.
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

namespace korvane::fw {
class App;
}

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

// The shell's operations that the migration calls, given the application handle. The application
// passes them in when it registers DesktopMigrationState; a link left empty answers an empty origin
// (which matches no run and no qualification) or broadcasts nothing.
struct ShellLinks {
    std::function<std::string(const fw::App&)> service_origin;
    std::function<void(const fw::App&)> broadcast_identity_revoked;
};

}  // namespace korvane::migration
