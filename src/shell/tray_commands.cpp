#include "shell/tray_commands.h"

#include "commands/command_table.h"
#include "desktop/missing_state.h"
#include "framework/app.h"
#include "shell/settings_file.h"
#include "shell/shell_state.h"
#include "shell/startup_gate.h"
#include "shell/tray.h"

namespace korvane::shell {

Result<DesktopPreferences> desktop_set_tray_visible(const fw::App& app, const fw::WindowHandle& window,
                                                    bool visible) {
    TRY(authorize_settings_caller(app, window));
    // The icon change under `settings_lock` runs at once only on the main thread; elsewhere it would
    // wait for the main thread with the lock held.
    app.assert_main_thread();
    ShellState* state = TRY(desktop::managed_state<ShellState>(app, desktop::kDesktopStateUnavailable));
    return state->settings_lock.with_lock_or(
        desktop::kDesktopStateUnavailable, [&](std::monostate&) -> Result<DesktopPreferences> {
            const bool old_value = state->tray_visible.load();
            std::optional<fw::TrayHandle> tray = app.tray_by_id(kTrayIconId);
            if (!tray) return Err(kTrayNotReady);
            // Setting the value the icon already has still rewrites the file: the page asked for it.
            TRY(tray->set_visible(visible));
            state->tray_visible.store(visible);

            DesktopSettings settings = load_desktop_settings(app);
            settings.tray_visible = visible;
            Result<void> saved = save_desktop_settings(app, settings);
            if (saved) return current_desktop_preferences(app);

            Result<void> restored = tray->set_visible(old_value);
            if (!restored) return Err(saved.error() + kTrayRestoreFailed + restored.error());
            state->tray_visible.store(old_value);
            return Err(saved.error());
        });
}

void register_tray_commands(commands::CommandTable& table) {
    using namespace commands;
    using namespace commands::param;
    table.add("desktop_set_tray_visible", Runs::Sync,
              handler<App, Window, Bool<"visible">>(desktop_set_tray_visible));
}

}  // namespace korvane::shell
