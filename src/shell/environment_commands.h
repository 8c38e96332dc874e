// The environment commands: a page may ask which service environment is active, and is refused when
// it asks to switch it or to open the developer settings ("正式版不提供连接环境配置": this build
// always talks to the production service). All three pass the settings caller check first.
//
// Threads: `desktop_get_environment` runs on the thread that delivers IPC; the two refusing commands
// run as tasks and take no lock of their own.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/fwd.h"
#include "framework/fwd.h"

namespace korvane::shell {

inline constexpr const char* kEnvironmentConfigRefused = "正式版不提供连接环境配置";

// The active environment's snapshot as the compact JSON object
// {"environment","localUrl","effectiveUrl","developerMode"}.
Result<Json> desktop_get_environment(const fw::App& app, const fw::WindowHandle& window);

// Always an error: the caller check's, else the refusal. The requested values are discarded unread.
Result<void> desktop_set_environment(const fw::App& app, const fw::WindowHandle& window,
                                     const std::string& environment, const std::string& local_url);
Result<void> desktop_open_developer_settings(const fw::App& app, const fw::WindowHandle& window);

// Adds desktop_get_environment (sync), desktop_set_environment and desktop_open_developer_settings
// (tasks).
void register_environment_commands(commands::CommandTable& table);

}  // namespace korvane::shell
