// The settings commands and the settings caller check.
//
// The planner's settings page reports that it is ready to be told which tab to open, asks for the
// shell's preferences, and asks to switch autostart and the offline mode (both refused with fixed
// answers on this platform). The tray menu asks the other way round with `open_settings`: the tab
// reaches the main page as the event `menu:open-settings` when the page has reported ready, and is
// kept for its next `desktop_settings_ready` otherwise.
//
// Threads: the commands run on the thread that delivers IPC (main); `open_settings` on the main
// thread (tray menu). `main_settings_ready` is written and read only while `pending_settings_tab` is
// held, so a ready report and a tray request never pass each other.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "base/result.h"
#include "commands/fwd.h"
#include "framework/fwd.h"

namespace korvane::shell {

inline constexpr const char* kSettingsCallerDenied = "此页面无权访问桌面设置";
inline constexpr const char* kAutostartUnsupported = "此设置仅支持 macOS";
inline constexpr const char* kOpenSettingsEvent = "menu:open-settings";

// The operating system this build is for, as the preferences answer names it.
inline constexpr const char* kPlatformName = "linux";

// The tab name carried by `menu:open-settings` and answered by `desktop_settings_ready`.
struct SettingsTabPayload {
    std::string tab;
};
void to_json(Json& json, const SettingsTabPayload& payload);
// The TypeScript shapes of these answers, next to their JSON writers (commands/command.h).
constexpr std::string_view typescript_type(std::type_identity<SettingsTabPayload>) {
    return "{ tab: string }";
}

struct DesktopPreferences {
    bool tray_visible = false;
    std::optional<bool> autostart_enabled;  // autostart is not available here: always none
    std::optional<std::string> autostart_error;
    std::string platform;
    bool developer_mode = false;
};
void to_json(Json& json, const DesktopPreferences& preferences);
constexpr std::string_view typescript_type(std::type_identity<DesktopPreferences>) {
    return "{ trayVisible: boolean; autostartEnabled: boolean | null; autostartError: string | null; "
           "platform: string; developerMode: boolean }";
}

struct AppOfflineStatus {
    bool enabled = false;
    bool available = false;
};
void to_json(Json& json, const AppOfflineStatus& status);
constexpr std::string_view typescript_type(std::type_identity<AppOfflineStatus>) {
    return "{ enabled: boolean; available: boolean }";
}

// Passes pages of the app's own local origin, "korvane-start" pages on "localhost" and https pages of
// the service's public web hosts; the window's label plays no part. Fails with the framework's text
// when the page's URL cannot be read, else with "此页面无权访问桌面设置".
Result<void> authorize_settings_caller(const fw::App& app, const fw::WindowHandle& window);

// The preferences as they stand now (`trayVisible` from the tray flag, read without a lock).
DesktopPreferences current_desktop_preferences(const fw::App& app);

// Hands `tab` to the main page (now, or when it next reports ready) and shows the main window.
void open_settings(const fw::App& app, std::string_view tab);

// Command bodies.
Result<std::optional<SettingsTabPayload>> desktop_settings_ready(const fw::App& app,
                                                                 const fw::WindowHandle& window);
Result<DesktopPreferences> desktop_get_preferences(const fw::App& app, const fw::WindowHandle& window);
Result<void> desktop_set_autostart(const fw::App& app, const fw::WindowHandle& window, bool enabled);
Result<AppOfflineStatus> desktop_get_app_offline(const fw::App& app, const fw::WindowHandle& window);
Result<void> desktop_set_app_offline(const fw::App& app, const fw::WindowHandle& window, bool enabled);

// Adds desktop_settings_ready, desktop_get_preferences, desktop_set_autostart, desktop_get_app_offline
// and desktop_set_app_offline (all synchronous).
void register_settings_commands(commands::CommandTable& table);

}  // namespace korvane::shell
