// Monitors, work areas and the pointer position on the default GDK display, in physical pixels.
// Main thread only.
#pragma once

#include <optional>
#include <vector>

#include "base/result.h"
#include "framework/types.h"

namespace korvane::gtk {

Result<std::vector<fw::Monitor>> available_monitors();
// The display's primary monitor; when the display names none, the monitor that holds (0, 0).
Result<std::optional<fw::Monitor>> primary_monitor();
Result<fw::PhysicalPosition<double>> cursor_position();

}  // namespace korvane::gtk
