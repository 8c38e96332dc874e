// The caller checks of the migration's source and target commands.
//
// The source page is the service's page "/desktop-migration" in the window "offline-migration-source";
// it may act only during a cold start that is allowed to fall back, before any planner window is
// open. Nothing in the program allows falling back, so in every start its check answers
// "MIGRATION_REQUIRES_COLD_START". The target page is the app's own "/migration-target.html" in the
// window "offline-migration-target", also only while no planner window is open.
//
// The commands that take the run lock run on the migration's worker lane, so they take the caller's
// page on the IPC thread when the call arrives (CallerPage) and check it there, under the run lock.
//
// Thread: any. Takes no migration lock; reads the start-up phase and status one at a time and looks
// the open windows up through the framework. caller_page() reads the page's URL through the
// framework: on the main thread at once, elsewhere by waiting for it.
#pragma once

#include <string>

#include "base/result.h"
#include "base/url.h"
#include "framework/fwd.h"

namespace korvane::migration {

inline constexpr const char* kMigrationSourcePath = "/desktop-migration";
inline constexpr const char* kMigrationTargetPath = "/migration-target.html";

// The calling window as the checks see it: its label and the page it showed when the call arrived
// (or why that page could not be read).
struct CallerPage {
    std::string label;
    Result<Url> url;
};

CallerPage caller_page(const fw::WindowHandle& window);

// The service origin as the run records it, or an error, in this order:
// "MIGRATION_REQUIRES_COLD_START" when falling back is not allowed, the window is not the source
// window, or one of "main", "quick-add", "tray" is open; "MIGRATION_STATE_UNAVAILABLE" when the
// migration state is not registered; "MIGRATION_CALLER_DENIED" when the page cannot be read or is not
// exactly the service origin's "/desktop-migration" without query or fragment (not even empty ones).
Result<std::string> check_migration_source_caller(const fw::App& app, const CallerPage& caller);
Result<std::string> check_migration_source_caller(const fw::App& app, const fw::WindowHandle& window);

// "MIGRATION_REQUIRES_COLD_START" while "main", "quick-add" or "tray" is open (before the caller is
// looked at); "MIGRATION_CALLER_DENIED" when the page cannot be read, the window is not the target
// window, or the page is not "/migration-target.html" of the app's own local scheme on host
// "localhost" without query or fragment (not even empty ones). Port and credentials are not examined.
Result<void> check_migration_target_caller(const fw::App& app, const CallerPage& caller);
Result<void> check_migration_target_caller(const fw::App& app, const fw::WindowHandle& window);

}  // namespace korvane::migration
