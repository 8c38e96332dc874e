// The configuration compiled into the program: product identity, the application identifier whose
// folders hold the settings, and the window templates (the first one is the main window's). The
// values come from the build configuration; nothing here changes at run time. Any thread.
#pragma once

#include "base/result.h"
#include "framework/config.h"

namespace korvane::config {

// The compiled configuration as written in the program.
fw::AppConfig compiled_app_config();

// The framework's application context made from the compiled configuration. Runs on the dedicated
// context thread while the main thread waits for it.
Result<fw::AppConfig> build_app_context(const fw::AppConfig& compiled);

}  // namespace korvane::config
