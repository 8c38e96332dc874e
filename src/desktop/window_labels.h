// The labels of the shell's windows, which every subsystem names: the caller checks accept pages by
// the window they run in, the identity broadcast owes a flush per ordinary window, and the start-up
// gate decides per label. Constant data, and one lookup; any thread.
#pragma once

#include <string_view>
#include <vector>

#include "framework/fwd.h"
#include "framework/window.h"

namespace korvane::desktop {

inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kQuickAddWindowLabel = "quick-add";
inline constexpr const char* kTrayWindowLabel = "tray";
inline constexpr const char* kMigrationControlWindowLabel = "offline-migration-control";
inline constexpr const char* kMigrationSourceWindowLabel = "offline-migration-source";
inline constexpr const char* kMigrationTargetWindowLabel = "offline-migration-target";

// True for the ordinary windows: "main", "quick-add" and "tray".
bool is_ordinary_window_label(std::string_view label);

// The ordinary windows that exist now, in the order "main", "quick-add", "tray".
std::vector<fw::WindowHandle> collect_open_windows(const fw::App& app);

}  // namespace korvane::desktop
