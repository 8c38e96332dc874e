#include "migration/migration_control_commands.h"

#include <optional>

#include "commands/command.h"
#include "commands/command_table.h"
#include "framework/app.h"
#include "framework/window.h"
#include "migration/migration_app.h"
#include "migration/source_caller.h"
#include "shell/main_window.h"
#include "shell/missing_state.h"
#include "shell/startup_phase.h"
#include "shell/startup_state.h"
#include "shell/startup_status.h"

namespace korvane::migration {

namespace {

shell::DesktopStartupState& registered_startup_state(const fw::App& app) {
    shell::DesktopStartupState* state = app.state<shell::DesktopStartupState>();
    if (state == nullptr) shell::exit_for_missing_state("DesktopStartupState");
    return *state;
}

}  // namespace

Result<Json> desktop_migration_status(const fw::App& app, const fw::WindowHandle& window) {
    TRY(shell::check_migration_control_caller(window));
    return shell::startup_status_answer(app);
}

Result<commands::NoAnswer> desktop_migration_retry(const fw::App& app, const fw::WindowHandle& window) {
    TRY(shell::check_migration_control_caller(window));
    if (!shell::legacy_fallback_allowed(app)) return Err("MIGRATION_RETRY_DENIED");
    // The page goes with the process: nothing is answered.
    app.restart();
    return commands::NoAnswer{};
}

Result<void> desktop_migration_continue_legacy(const fw::App& app, const fw::WindowHandle& window) {
    TRY(shell::check_migration_control_caller(window));
    if (!shell::legacy_fallback_allowed(app)) return Err("MIGRATION_LEGACY_FALLBACK_DENIED");
    shell::DesktopStartupState& state = registered_startup_state(app);

    // The remote pages take over before the migration is left, so nothing sees a cold start without
    // a migration; a failure to leave puts the cold start back.
    TRY(state.phase.with_lock_or(
        shell::kStatePoisoned, [](shell::StartupPhase& phase) { phase = shell::StartupPhase::RemoteEntry; }));

    Result<void> left = continue_legacy_mode(app);
    if (!left) {
        TRY(state.phase.with_lock_or(shell::kStatePoisoned, [](shell::StartupPhase& phase) {
            phase = shell::StartupPhase::ColdStart;
        }));
        return left;
    }

    // Both destructions are only posted here and carried out after this command has answered.
    if (std::optional<fw::WindowHandle> source = app.get_webview_window(kMigrationSourceWindowLabel)) {
        TRY(source->destroy());
    }
    TRY(window.destroy());
    shell::show_main_window(app);
    return {};
}

Result<void> desktop_migration_source_progress(const fw::App& app, const fw::WindowHandle& window,
                                               bool failed) {
    TRY(check_migration_source_caller(app, window));
    shell::set_startup_status(app, failed ? kSourceFailedStatus : kSourceProgressStatus);
    return {};
}

void register_migration_control_commands(commands::CommandTable& table) {
    using namespace commands::param;
    using commands::handler;
    using commands::Runs;
    table.add("desktop_migration_status", Runs::Sync,
              handler<App, Window>([](fw::App app, fw::WindowHandle window) {
                  return desktop_migration_status(app, window);
              }));
    table.add("desktop_migration_retry", Runs::Sync,
              handler<App, Window>(
                  [](fw::App app, fw::WindowHandle window) { return desktop_migration_retry(app, window); }));
    table.add("desktop_migration_continue_legacy", Runs::Sync,
              handler<App, Window>([](fw::App app, fw::WindowHandle window) {
                  return desktop_migration_continue_legacy(app, window);
              }));
    table.add("desktop_migration_source_progress", Runs::Sync,
              handler<App, Window, Bool<"failed">>([](fw::App app, fw::WindowHandle window, bool failed) {
                  return desktop_migration_source_progress(app, window, failed);
              }));
}

}  // namespace korvane::migration
