// The configuration compiled into the program: product identity and version, the window templates
// (the first one is the main window's), the capability sets the access check is built from, the
// plugin settings (the updater's endpoint and public key) and the security settings. The values come
// from the build configuration; nothing here changes at run time. Any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "framework/config.h"

namespace korvane::config {

// The configuration as written in the program.
fw::AppConfig compiled_app_config();

// The capability sets by reference, in the configuration's order (their contents: access_table.h).
std::vector<std::string> capability_references();

// The plugin settings: one entry, "updater", holding exactly `endpoints` (one URL) and `pubkey`.
Json plugin_settings();
Json updater_settings();

// No content-security policy: the framework adds no policy header or tag to the pages it serves.
std::optional<std::string> content_security_policy();

// The framework's application context made from the compiled configuration. Runs on the dedicated
// context thread while the main thread waits for it; the access table is resolved here too. Fails
// (a fatal start-up error) when the version is not a semantic version, no window is configured, or
// the capability sets do not resolve.
Result<fw::AppConfig> build_app_context(const fw::AppConfig& compiled);

}  // namespace korvane::config
