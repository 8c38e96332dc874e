/*
 * Answers the migration pages' commands, each starting with a check of the calling window, so a
 * refused caller changes nothing. Status only reads, and the progress report only sets the status
 * text. Retry and continuing without migration also ask whether falling back is allowed.
 * Continuing then moves in order through the start-up phase, the pending run and the windows, so
 * that a failure to leave is met while the windows still stand.
 */
#include "migration/migration_control_commands.h"

#include <optional>

#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/main_window_presenter.h"
#include "desktop/missing_state.h"
#include "desktop/startup_state.h"
#include "desktop/startup_status.h"
#include "desktop/window_labels.h"
#include "framework/app.h"
#include "framework/window.h"
#include "migration/migration_app.h"
#include "migration/source_caller.h"

namespace korvane::migration {

Result<Json> desktop_migration_status(const fw::App& app, const fw::WindowHandle& window) {
    TRY(desktop::check_migration_control_caller(window));
    return desktop::startup_status_answer(app);
}

Result<commands::NoAnswer> desktop_migration_retry(const fw::App& app, const fw::WindowHandle& window) {
    TRY(desktop::check_migration_control_caller(window));
    if (!desktop::legacy_fallback_allowed(app)) return Err("MIGRATION_RETRY_DENIED");
    // The page goes with the process: nothing is answered.
    app.restart();
    return commands::NoAnswer{};
}

Result<void> desktop_migration_continue_legacy(const fw::App& app, const fw::WindowHandle& window) {
    TRY(desktop::check_migration_control_caller(window));
    if (!desktop::legacy_fallback_allowed(app)) return Err("MIGRATION_LEGACY_FALLBACK_DENIED");
    // Yields a reference rather than a Result, so there is no error to pass on here; only taking
    // the phase's lock below can fail.
    desktop::DesktopStartupState& state =
        desktop::registered_state<desktop::DesktopStartupState>(app, "DesktopStartupState");

    // The remote pages take over before the migration is left, so nothing sees a cold start without
    // a migration; a failure to leave puts the cold start back.
    TRY(state.phase.with_lock_or(desktop::kDesktopStateUnavailable, [](desktop::StartupPhase& phase) {
        // The lock covers just this assignment and is free again before continue_legacy_mode takes
        // the migration run lock.
        phase = desktop::StartupPhase::RemoteEntry;
    }));

    Result<void> left = continue_legacy_mode(app);
    if (!left) {
        TRY(state.phase.with_lock_or(desktop::kDesktopStateUnavailable, [](desktop::StartupPhase& phase) {
            phase = desktop::StartupPhase::ColdStart;
        }));
        // Returns the original error before any window is touched, so the control page is still
        // there to receive it.
        return left;
    }

    // Both destructions are only posted here and carried out after this command has answered.
    if (std::optional<fw::WindowHandle> source =
            app.get_webview_window(desktop::kMigrationSourceWindowLabel)) {
        // The source window may not exist, in which case this step is skipped.
        TRY(source->destroy());
    }
    // The caller check has established that this is the control window.
    TRY(window.destroy());
    desktop::show_main_window(app);
    return {};
}

Result<void> desktop_migration_source_progress(const fw::App& app, const fw::WindowHandle& window,
                                               bool failed) {
    // Unlike the control page's check, this one needs the application handle as well as the
    // window.
    TRY(check_migration_source_caller(app, window));
    desktop::set_startup_status(app, failed ? kSourceFailedStatus : kSourceProgressStatus);
    return {};
}

void register_migration_control_commands(commands::CommandTable& table) {
    using namespace commands::param;
    using commands::answers;
    using commands::handler;
    using commands::Runs;
    table.add("desktop_migration_status", Runs::Sync,
              handler<App, Window>(answers(desktop::kStartupStatusTypeScript), desktop_migration_status));
    table.add("desktop_migration_retry", Runs::Sync, handler<App, Window>(desktop_migration_retry));
    table.add("desktop_migration_continue_legacy", Runs::Sync,
              handler<App, Window>(desktop_migration_continue_legacy));
    // The parameter list follows the function's own order, app, window, then the flag, which is
    // taken from the call's argument named "failed"; renaming it would break the source page's
    // report.
    table.add("desktop_migration_source_progress", Runs::Sync,
              handler<App, Window, Bool<"failed">>(desktop_migration_source_progress));
}

}  // namespace korvane::migration
