// The shell settings file "desktop-settings.json" in the application's configuration folder.
//
// Nothing caches the file: every user reads it anew when it needs a value, and every writer loads
// the whole record under `ShellState::settings_lock`, changes its own members and saves the whole
// record, so members it does not touch are written back as they were read. Reading never fails
// (every problem yields the default record); saving replaces the file atomically through a temporary
// sibling, so a reader sees the whole old text or the whole new text, never a mixture.
//
// Any thread. The app-level functions reach the framework only for the configuration folder and,
// in `save_main_window_rect`, the main window's geometry (which the framework runs on its main thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "desktop/service_environment.h"
#include "framework/fwd.h"
#include "framework/types.h"

namespace korvane::shell {

inline constexpr std::string_view kSettingsFileName = "desktop-settings.json";

// A save that would replace a file which does not read as settings first keeps that file beside it,
// as "desktop-settings.json.unreadable" (then ".unreadable.2", ".unreadable.3", ...).
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";

// The persisted shell settings. The defaults are those of a file in which every key is missing.
struct DesktopSettings {
    bool tray_visible = true;
    // Carried along, never applied or set by this program.
    bool app_offline = false;
    // Carried along, never applied: every start uses the production environment.
    std::optional<desktop::EnvironmentConfig> environment;
    std::optional<std::string> quick_add_shortcut;
    std::optional<std::string> tray_shortcut;
    // The main window's last saved position (outer frame) and size (inner area), in logical pixels.
    // Values are stored as they are: negative, zero and fractional values included.
    std::optional<fw::LogicalRect> main_window;

    friend bool operator==(const DesktopSettings&, const DesktopSettings&) = default;
};

// The file's text: one object with all six keys in order, indented by two spaces, no final newline.
std::string encode_desktop_settings(const DesktopSettings& settings);

// Strict reading of the file's text; any failure fails the whole text.
Result<DesktopSettings> decode_desktop_settings(std::string_view text);

// Path-level reading and writing, used by the app-level functions below and by tests.
// `load_desktop_settings_from` answers the default record for a missing path, a missing or unreadable
// file and a text that does not decode. `save_desktop_settings_to` fails with exactly one of
// "无法定位配置目录", "创建配置目录失败: " + the system's text, "写入设置失败: " + the system's text.
// Before it replaces a file whose text does not decode it keeps a copy (kUnreadableSuffix), says so in
// one line on stderr, and fails without replacing the file when no copy can be made.
// `temp_counter` numbers the temporary siblings; it is taken (then raised by one) once the folder exists.
DesktopSettings load_desktop_settings_from(const std::optional<std::filesystem::path>& path);
Result<void> save_desktop_settings_to(const std::optional<std::filesystem::path>& path,
                                      const DesktopSettings& settings, std::atomic<uint64_t>& temp_counter);

// The file's path in the framework's application configuration folder; none when that folder cannot
// be found.
std::optional<std::filesystem::path> desktop_settings_path(const fw::App& app);

DesktopSettings load_desktop_settings(const fw::App& app);

// Saves with the process-wide temporary-file counter.
Result<void> save_desktop_settings(const fw::App& app, const DesktopSettings& settings);

// Set-up: reads the file, applies none of it, and stores the default environment in `DesktopState`.
void init_desktop_state(const fw::App& app);

// Stores the main window's current rectangle under the settings lock, unless the window is missing,
// minimized or maximized, its geometry cannot be read, or its title bar lies off every monitor. A
// failed save is dropped.
void save_main_window_rect(const fw::App& app);

}  // namespace korvane::shell
