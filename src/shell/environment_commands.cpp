/*
 * Answers the page commands about the service environment: one returns a snapshot of the current
 * configuration, the others end in a fixed refusal. Each handler runs the settings caller check
 * first and passes on its error, so a caller that fails it gets neither the snapshot nor the
 * refusal text.
 */
#include "shell/environment_commands.h"

#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/service_environment.h"
#include "framework/app.h"
#include "shell/settings_commands.h"

namespace korvane::shell {

Result<Json> desktop_get_environment(const fw::App& app, const fw::WindowHandle& window) {
    TRY(authorize_settings_caller(app, window));
    // Built from the application's current configuration on each call; nothing is cached here.
    return desktop::environment_snapshot_to_json(
        desktop::environment_snapshot(desktop::current_environment_config(app)));
}

// The two texts are left unnamed because no value of them, empty or not, can change the answer.
Result<void> desktop_set_environment(const fw::App& app, const fw::WindowHandle& window, const std::string&,
                                     const std::string&) {
    TRY(authorize_settings_caller(app, window));
    // Nothing changes: not the environment, the settings file, the windows or any bridge state.
    return Err(kEnvironmentConfigRefused);
}

Result<void> desktop_open_developer_settings(const fw::App& app, const fw::WindowHandle& window) {
    TRY(authorize_settings_caller(app, window));
    // The developer-settings window is never opened in this build.
    return Err(kEnvironmentConfigRefused);
}

void register_environment_commands(commands::CommandTable& table) {
    using namespace commands::param;
    using commands::answers;
    using commands::handler;
    using commands::Runs;
    table.add(
        "desktop_get_environment", Runs::Sync,
        handler<App, Window>(answers(desktop::kEnvironmentSnapshotTypeScript), desktop_get_environment));
    table.add("desktop_set_environment", Runs::Task,
              handler<App, Window, Text<"environment">, Text<"localUrl">>(desktop_set_environment));
    table.add("desktop_open_developer_settings", Runs::Task,
              handler<App, Window>(desktop_open_developer_settings));
}

}  // namespace korvane::shell
