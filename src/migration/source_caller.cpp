#include "migration/source_caller.h"

#include "desktop/missing_state.h"
#include "desktop/page_urls.h"
#include "desktop/startup_status.h"
#include "desktop/window_labels.h"
#include "framework/app.h"
#include "framework/window.h"
#include "migration/migration_app.h"
#include "migration/run_state.h"

namespace korvane::migration {

namespace {

constexpr const char* kRequiresColdStart = "MIGRATION_REQUIRES_COLD_START";
constexpr const char* kCallerDenied = "MIGRATION_CALLER_DENIED";

bool planner_window_open(const fw::App& app) {
    for (const char* label :
         {desktop::kMainWindowLabel, desktop::kQuickAddWindowLabel, desktop::kTrayWindowLabel}) {
        if (app.get_webview_window(label)) return true;
    }
    return false;
}

// No query and no fragment, not even empty ones: "…?" and "…#" name another page than the bare path.
bool bare_path(const Url& page, std::string_view path) {
    return page.pathname() == path && !page.query().has_value() && !page.fragment().has_value();
}

}  // namespace

CallerPage caller_page(const fw::WindowHandle& window) {
    return CallerPage{window.label(), window.url()};
}

Result<std::string> check_migration_source_caller(const fw::App& app, const CallerPage& caller) {
    if (!desktop::legacy_fallback_allowed(app)) return Err(kRequiresColdStart);
    // A call from any other window is a call outside the cold start, not a foreign page.
    if (caller.label != desktop::kMigrationSourceWindowLabel) return Err(kRequiresColdStart);
    if (planner_window_open(app)) return Err(kRequiresColdStart);

    // The runs this page begins are kept in the migration state: without it there is nothing to admit.
    TRY(desktop::managed_state<DesktopMigrationState>(app, desktop::kMigrationStateUnavailable));
    // The same origin the run store compares with, so a run begun here is found again.
    const std::string origin = migration_host(app).service_origin();

    if (!caller.url) return Err(kCallerDenied);
    if (caller.url->origin() != origin) return Err(kCallerDenied);
    if (!bare_path(*caller.url, kMigrationSourcePath)) return Err(kCallerDenied);
    return origin;
}

Result<std::string> check_migration_source_caller(const fw::App& app, const fw::WindowHandle& window) {
    return check_migration_source_caller(app, caller_page(window));
}

Result<void> check_migration_target_caller(const fw::App& app, const CallerPage& caller) {
    // Any planner window means the program is past its cold start: that comes before the caller.
    if (planner_window_open(app)) return Err(kRequiresColdStart);
    if (!caller.url) return Err(kCallerDenied);
    if (caller.label != desktop::kMigrationTargetWindowLabel) return Err(kCallerDenied);
    if (!desktop::is_local_app_page(*caller.url)) return Err(kCallerDenied);
    if (!bare_path(*caller.url, kMigrationTargetPath)) return Err(kCallerDenied);
    return {};
}

Result<void> check_migration_target_caller(const fw::App& app, const fw::WindowHandle& window) {
    return check_migration_target_caller(app, caller_page(window));
}

}  // namespace korvane::migration
