// The caller check of the migration source's commands. The source page is the service's page
// "/desktop-migration" in the window "offline-migration-source", and it may act only during a cold
// start that is allowed to fall back, before any planner window is open. Nothing in the program
// allows falling back, so in every start the check answers "MIGRATION_REQUIRES_COLD_START".
//
// Thread: the caller's (the IPC thread). Takes no migration lock; reads the start-up phase and status
// one at a time, and reads the calling page's URL through the framework.
#pragma once

#include <string>

#include "base/result.h"

namespace korvane::fw {
class App;
class WindowHandle;
}  // namespace korvane::fw

namespace korvane::migration {

inline constexpr const char* kMigrationSourcePath = "/desktop-migration";

// The service origin as the run records it, or an error, in this order:
// "MIGRATION_REQUIRES_COLD_START" when falling back is not allowed, the window is not the source
// window, or one of "main", "quick-add", "tray" is open; "MIGRATION_STATE_UNAVAILABLE" when the
// migration state is not registered; "MIGRATION_CALLER_DENIED" when the page cannot be read or is not
// exactly the service origin's "/desktop-migration" without query or fragment (not even empty ones).
Result<std::string> check_migration_source_caller(const fw::App& app, const fw::WindowHandle& window);

}  // namespace korvane::migration
