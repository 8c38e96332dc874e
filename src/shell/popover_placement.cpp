/*
 * Turns monitor and cursor readings into logical areas and positions for the pop-over windows; the
 * caller applies them. A caller first picks a display area, from the cursor or the primary
 * monitor, and then asks for a position on it. An area does not say which monitor it came from, so
 * the tray panel's work area is found again by comparing corners. Failed framework queries end in
 * an empty optional, which leaves the last fallback to the caller.
 */
#include "shell/popover_placement.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "framework/app.h"

namespace korvane::shell {

namespace {

// The gap between the anchor and the panel's near edge.
constexpr double kTrayGap = 8;
// Without a usable anchor the panel opens near the display's bottom-right corner.
constexpr double kFallbackAnchorInset = 40;
// Reported with every showing; the panel's placement does not depend on it.
constexpr double kMenuBarHeight = 25;

// Shortest text that reads back as the same double: "1550", "25", "1550.5".
std::string shortest(double value) {
    // The shortest form of a double takes at most 24 characters, so the conversion cannot run out
    // of room and its error code is not read.
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

// As shortest(), but a whole value keeps one fractional digit: "1800.0".
std::string with_fraction(double value) {
    std::string text = shortest(value);
    // Without the finite test an infinity would become "inf.0". 1800 gains ".0", while 1550.5 and
    // 1e+30 already hold one of the searched characters and stay as they are.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

Area monitor_logical_bounds(const fw::Monitor& monitor) {
    const double scale = monitor.scale_factor;
    return Area{monitor.position.x / scale, monitor.position.y / scale, monitor.size.width / scale,
                monitor.size.height / scale};
}

Area monitor_logical_work_area(const fw::Monitor& monitor) {
    const double scale = monitor.scale_factor;
    return Area{monitor.work_area_position.x / scale, monitor.work_area_position.y / scale,
                monitor.work_area_size.width / scale, monitor.work_area_size.height / scale};
}

std::optional<Area> monitor_bounds_containing(const std::vector<fw::Monitor>& monitors, Point point) {
    for (const fw::Monitor& monitor : monitors) {
        const Area bounds = monitor_logical_bounds(monitor);
        if (bounds.contains(point)) return bounds;
    }
    return std::nullopt;
}

Point quick_add_position(const Area& area) {
    // On a 1920 by 1080 area at (0, 0) this gives (520, 180); on one of 800 by 600 it gives (-40,
    // -60).
    return Point{area.x + (area.width - kQuickAddWidth) * 0.5,
                 area.y + (area.height - kQuickAddHeight) * 0.5};
}

Area tray_work_area(const std::vector<fw::Monitor>& monitors, const Area& display) {
    for (const fw::Monitor& monitor : monitors) {
        const Area bounds = monitor_logical_bounds(monitor);
        // Only the corner is compared, not the size: a default area of 1000 by 1000 at (0, 0)
        // still picks up the work area of a monitor whose corner is there.
        if (std::abs(bounds.x - display.x) < 1.0 && std::abs(bounds.y - display.y) < 1.0) {
            return monitor_logical_work_area(monitor);
        }
    }
    return display;
}

Point tray_panel_position(std::optional<Point> anchor, const Area& display, const Area& work) {
    const Point a = anchor && display.contains(*anchor)
                        ? *anchor
                        : Point{display.x + display.width - kFallbackAnchorInset, display.y + display.height};
    // With a display of 1920 by 1080 and a work area of 1920 by 1040, both at (0, 0), an unknown
    // anchor becomes (1880, 1080). That gives x 1695 and, in the lower half, y 372; the clamps
    // below then bring the panel to (1550, 340).
    double x = a.x - kTrayPanelWidth / 2;
    double y = a.y < work.y + work.height * 0.5 ? a.y + kTrayGap : a.y - kTrayPanelHeight - kTrayGap;
    // A work area smaller than the panel pins the panel to its left or top edge.
    x = std::clamp(x, work.x, std::max(work.x, work.x + work.width - kTrayPanelWidth));
    // std::clamp needs a lower bound no greater than the upper one, hence the std::max: a work
    // area 600 high at y 0 would otherwise give an upper bound of -100.
    y = std::clamp(y, work.y, std::max(work.y, work.y + work.height - kTrayPanelHeight));
    return Point{x, y};
}

std::string tray_diagnostic_line(bool from_keyboard, std::optional<Point> anchor, Point target,
                                 const Area& display) {
    std::string line = "[tray] from_keyboard=";
    line += from_keyboard ? "true" : "false";
    line += " anchor=";
    if (anchor) {
        line += "Some((" + with_fraction(anchor->x) + ", " + with_fraction(anchor->y) + "))";
    } else {
        line += "None";
    }
    line += " target=(" + shortest(target.x) + "," + shortest(target.y) + ")";
    line +=
        " monitor=(" + shortest(display.x) + "," + shortest(display.y) + "," + shortest(display.width) + ")";
    line += " menu_bar_bottom=" + shortest(display.y + kMenuBarHeight);
    return line;
}

std::optional<Area> primary_monitor_area(const fw::App& app) {
    Result<std::optional<fw::Monitor>> primary = app.primary_monitor();
    if (!primary || !primary->has_value()) return std::nullopt;
    return monitor_logical_bounds(**primary);
}

std::optional<Point> logical_cursor_position(const fw::App& app) {
    Result<fw::PhysicalPosition<double>> cursor = app.cursor_position();
    if (!cursor) return std::nullopt;
    double scale = 1.0;
    Result<std::optional<fw::Monitor>> primary = app.primary_monitor();
    if (primary && primary->has_value()) scale = (*primary)->scale_factor;
    return Point{cursor->x / scale, cursor->y / scale};
}

std::optional<Area> place_near_cursor(const fw::App& app) {
    Result<std::vector<fw::Monitor>> monitors = app.available_monitors();
    const std::optional<Point> cursor = logical_cursor_position(app);
    if (monitors && cursor) {
        if (std::optional<Area> bounds = monitor_bounds_containing(*monitors, *cursor)) return bounds;
    }
    return primary_monitor_area(app);
}

}  // namespace korvane::shell
