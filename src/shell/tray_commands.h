// The settings page's switch for the tray icon: `desktop_set_tray_visible` shows or hides the icon at
// once, saves the choice in the settings file and answers the preferences. Main thread (where IPC
// arrives), under `settings_lock` for its whole body, so the icon change runs at once.
#pragma once

#include "base/result.h"
#include "commands/fwd.h"
#include "framework/fwd.h"
#include "shell/settings_commands.h"

namespace korvane::shell {

inline constexpr const char* kTrayNotReady = "菜单栏图标尚未初始化";
inline constexpr const char* kTrayRestoreFailed = "；恢复菜单栏状态也失败：";

// A failed save puts the icon back as it was; the answer is then the save's text (followed by the
// restore's failure when that fails too).
Result<DesktopPreferences> desktop_set_tray_visible(const fw::App& app, const fw::WindowHandle& window,
                                                    bool visible);

// Adds desktop_set_tray_visible (synchronous).
void register_tray_commands(commands::CommandTable& table);

}  // namespace korvane::shell
