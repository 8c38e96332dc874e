#include "shell/settings_commands.h"

#include "base/diagnostics.h"
#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/missing_state.h"
#include "desktop/page_urls.h"
#include "desktop/window_labels.h"
#include "framework/app.h"
#include "shell/main_window.h"
#include "shell/shell_state.h"
#include "shell/startup_gate.h"

namespace korvane::shell {

namespace {

ShellState& registered_shell_state(const fw::App& app) {
    return desktop::registered_state<ShellState>(app, "ShellState");
}

}  // namespace

void to_json(Json& json, const SettingsTabPayload& payload) {
    json = Json::object();
    json["tab"] = payload.tab;
}

void to_json(Json& json, const DesktopPreferences& preferences) {
    json = Json::object();
    json["trayVisible"] = preferences.tray_visible;
    json["autostartEnabled"] = preferences.autostart_enabled ? Json(*preferences.autostart_enabled) : Json();
    json["autostartError"] = preferences.autostart_error ? Json(*preferences.autostart_error) : Json();
    json["platform"] = preferences.platform;
    json["developerMode"] = preferences.developer_mode;
}

void to_json(Json& json, const AppOfflineStatus& status) {
    json = Json::object();
    json["enabled"] = status.enabled;
    json["available"] = status.available;
}

Result<void> authorize_settings_caller(const fw::App&, const fw::WindowHandle& window) {
    // The address of the page now loaded, not the origin of the message: a page that navigated away
    // loses its right with its address.
    const Url page = TRY(window.url());
    if (!desktop::is_trusted_page_url(page)) return Err(kSettingsCallerDenied);
    return {};
}

DesktopPreferences current_desktop_preferences(const fw::App& app) {
    return DesktopPreferences{
        .tray_visible = registered_shell_state(app).tray_visible.load(),
        .autostart_enabled = std::nullopt,
        .autostart_error = std::string(kAutostartUnsupported),
        .platform = kPlatformName,
        .developer_mode = false,
    };
}

void open_settings(const fw::App& app, std::string_view tab) {
    // The flag is read and the event sent under the tab's lock: a ready report that comes in at the
    // same time either sees the stored tab or comes after the event. The emit runs at once on the
    // main thread, where this is called, so holding the lock waits for nothing.
    app.assert_main_thread();
    ShellState& state = registered_shell_state(app);
    const auto handed = state.pending_settings_tab.with_lock([&](std::optional<std::string>& pending) {
        if (!state.main_settings_ready.load()) {
            pending = std::string(tab);
            return;
        }
        if (!app.get_webview_window(desktop::kMainWindowLabel)) {
            pending = std::string(tab);
            return;
        }
        Result<void> emitted = app.emit(kOpenSettingsEvent, Json(SettingsTabPayload{std::string(tab)}));
        if (!emitted) {
            diag_line("打开设置失败: ", emitted.error());
            pending = std::string(tab);
        }
    });
    // With a poisoned tab slot the tab cannot be kept, but the main window still comes forward.
    if (!handed) diag_line("打开设置失败: ", desktop::kDesktopStateUnavailable);
    show_main_window(app);
}

Result<std::optional<SettingsTabPayload>> desktop_settings_ready(const fw::App& app,
                                                                 const fw::WindowHandle& window) {
    TRY(authorize_settings_caller(app, window));
    if (window.label() != desktop::kMainWindowLabel) return Err("设置仅由主窗口接收");
    ShellState& state = registered_shell_state(app);
    return state.pending_settings_tab.with_lock_or(
        desktop::kDesktopStateUnavailable,
        [&](std::optional<std::string>& pending) -> std::optional<SettingsTabPayload> {
            state.main_settings_ready.store(true);
            std::optional<std::string> tab = std::exchange(pending, std::nullopt);
            if (!tab) return std::nullopt;
            return SettingsTabPayload{std::move(*tab)};
        });
}

Result<DesktopPreferences> desktop_get_preferences(const fw::App& app, const fw::WindowHandle& window) {
    TRY(authorize_settings_caller(app, window));
    return current_desktop_preferences(app);
}

Result<void> desktop_set_autostart(const fw::App& app, const fw::WindowHandle& window, bool) {
    TRY(authorize_settings_caller(app, window));
    return Err(kAutostartUnsupported);
}

Result<AppOfflineStatus> desktop_get_app_offline(const fw::App& app, const fw::WindowHandle& window) {
    TRY(authorize_settings_caller(app, window));
    return AppOfflineStatus{};
}

Result<void> desktop_set_app_offline(const fw::App& app, const fw::WindowHandle& window, bool) {
    TRY(authorize_settings_caller(app, window));
    // The settings file's `app_offline` is neither read nor written.
    return Err("DESKTOP_DEVELOPER_MODE_REQUIRED");
}

void register_settings_commands(commands::CommandTable& table) {
    using namespace commands::param;
    using commands::handler;
    using commands::Runs;
    table.add("desktop_get_preferences", Runs::Sync, handler<App, Window>(desktop_get_preferences));
    table.add("desktop_set_autostart", Runs::Sync,
              handler<App, Window, Bool<"enabled">>(desktop_set_autostart));
    table.add("desktop_settings_ready", Runs::Sync, handler<App, Window>(desktop_settings_ready));
    table.add("desktop_get_app_offline", Runs::Sync, handler<App, Window>(desktop_get_app_offline));
    table.add("desktop_set_app_offline", Runs::Sync,
              handler<App, Window, Bool<"enabled">>(desktop_set_app_offline));
}

}  // namespace korvane::shell
