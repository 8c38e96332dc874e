// Keeping windows where the user can reach them: a monitor's logical bounds and work area, the monitor
// a window belongs to, a window's rectangle clamped into a work area, and whether a window's title bar
// lies on some monitor (a window whose title bar is off every monitor cannot be dragged back).
// Positions are a window's outer frame, sizes in logical pixels. Pure functions over values; any
// thread.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "framework/types.h"

namespace korvane::fw {

// The height taken as a window's title bar, and the width of it that must be on a monitor to grab it.
inline constexpr double kTitleBarHeight = 32;
inline constexpr double kTitleBarGrip = 64;

// A monitor's bounds and work area, each divided by the monitor's scale factor. A work area that is
// empty or not inside the monitor's bounds is taken as the bounds.
LogicalRect logical_bounds(const Monitor& monitor);
LogicalRect logical_work_area(const Monitor& monitor);

// The monitor that holds the largest part of `rect`; when it overlaps none, the one whose bounds are
// nearest to its centre. None only for an empty list.
std::optional<std::size_t> monitor_for(const LogicalRect& rect, const std::vector<Monitor>& monitors);

// `rect` made to fit `area`: no wider or taller than it, then moved the least distance to lie inside.
LogicalRect clamp_into(const LogicalRect& rect, const LogicalRect& area);

// Whether the top kTitleBarHeight of the frame at `rect` lies within one monitor's bounds for at
// least kTitleBarGrip of its width (the whole width when narrower).
bool title_bar_on_a_monitor(const LogicalRect& rect, const std::vector<Monitor>& monitors);

}  // namespace korvane::fw
