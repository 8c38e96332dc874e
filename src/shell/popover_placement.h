// Where the pop-overs open: the arithmetic that turns the cursor, the tray-icon click point and the
// monitors' bounds, work areas and scale factors into a window position, and the monitor queries it
// reads. All sizes and points are logical pixels (a monitor's physical values divided by that
// monitor's own scale factor).
//
// The pure functions are values in, values out (any thread). The app-level queries ask the framework
// for monitors and the cursor (any thread; the framework answers on its main thread) and take no lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "framework/fwd.h"
#include "framework/types.h"

namespace korvane::shell {

// The framework's logical point and rectangle, under the names the pop-overs' arithmetic reads in.
using Point = fw::LogicalPosition;
using Area = fw::LogicalRect;

inline constexpr double kQuickAddWidth = 880;
inline constexpr double kQuickAddHeight = 720;
inline constexpr double kTrayPanelWidth = 370;
inline constexpr double kTrayPanelHeight = 700;

Area monitor_logical_bounds(const fw::Monitor& monitor);
Area monitor_logical_work_area(const fw::Monitor& monitor);

// The logical bounds of the first monitor (in the order given) that contains `point`.
std::optional<Area> monitor_bounds_containing(const std::vector<fw::Monitor>& monitors, Point point);

// The quick-add window centred on `area` (not clamped: a small monitor puts it partly outside).
Point quick_add_position(const Area& area);

// The tray panel's work area: that of the first monitor whose logical top-left corner lies within 1.0
// of the display area's in each coordinate; the display area itself when no monitor matches.
Area tray_work_area(const std::vector<fw::Monitor>& monitors, const Area& display);

// The tray panel's position for `anchor` (none: not known) on `display` with work area `work`:
// centred under the anchor, or above it when the anchor is in the lower half of the work area,
// then kept inside the work area. An anchor outside the display area counts as its bottom-right
// corner, 40 pixels in from the right.
Point tray_panel_position(std::optional<Point> anchor, const Area& display, const Area& work);

// The diagnostic line of one tray showing, without the line break.
std::string tray_diagnostic_line(bool from_keyboard, std::optional<Point> anchor, Point target,
                                 const Area& display);

// --- Queries of the running application ---

// The primary monitor's logical bounds; none when there is none or it cannot be read.
std::optional<Area> primary_monitor_area(const fw::App& app);

// The cursor in logical pixels, divided by the primary monitor's scale (1.0 when that is unknown);
// none when the cursor cannot be read.
std::optional<Point> logical_cursor_position(const fw::App& app);

// The bounds of the monitor under the cursor, else the primary monitor's.
std::optional<Area> place_near_cursor(const fw::App& app);

}  // namespace korvane::shell
