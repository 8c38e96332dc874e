#include "migration/source_caller.h"

#include "desktop/missing_state.h"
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

}  // namespace

Result<std::string> check_migration_source_caller(const fw::App& app, const fw::WindowHandle& window) {
    if (!desktop::legacy_fallback_allowed(app)) return Err(kRequiresColdStart);
    // A call from any other window is a call outside the cold start, not a foreign page.
    if (window.label() != desktop::kMigrationSourceWindowLabel) return Err(kRequiresColdStart);
    for (const char* label :
         {desktop::kMainWindowLabel, desktop::kQuickAddWindowLabel, desktop::kTrayWindowLabel}) {
        if (app.get_webview_window(label)) return Err(kRequiresColdStart);
    }

    // The runs this page begins are kept in the migration state: without it there is nothing to admit.
    TRY(desktop::managed_state<DesktopMigrationState>(app, desktop::kMigrationStateUnavailable));
    // The same origin the run store compares with, so a run begun here is found again.
    const std::string origin = migration_host(app).service_origin();

    Result<Url> page = window.url();
    if (!page) return Err(kCallerDenied);
    if (page->origin() != origin) return Err(kCallerDenied);
    if (page->pathname() != kMigrationSourcePath) return Err(kCallerDenied);
    if (page->query().has_value() || page->fragment().has_value()) return Err(kCallerDenied);
    return origin;
}

}  // namespace korvane::migration
