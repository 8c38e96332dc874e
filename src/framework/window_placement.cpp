/*
 * Works out where windows lie relative to the monitors, in logical pixels. Both monitor rectangles
 * are first divided by the monitor's own scale, and the questions about a window are then answered
 * one axis at a time by small helpers for overlap, distance and clamping. Nothing is kept between
 * calls.
 */
#include "framework/window_placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace korvane::fw {

namespace {

double scale_of(const Monitor& monitor) {
    // Guards the divisions below: a scale of zero, below zero or NaN fails the comparison and
    // counts as 1.
    return monitor.scale_factor > 0 ? monitor.scale_factor : 1.0;
}

double overlap(double start_a, double length_a, double start_b, double length_b) {
    // The length two spans share: 1800 to 2200 against 0 to 1920 gives 1920 - 1800 = 120. Spans
    // that are apart would give a negative number, and two negatives multiplied in monitor_for()
    // would look like a real area, so the result stops at 0.
    return std::max(0.0, std::min(start_a + length_a, start_b + length_b) - std::max(start_a, start_b));
}

bool contains(const LogicalRect& outer, const LogicalRect& inner) {
    return outer.x <= inner.x && outer.y <= inner.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// Distance from a point to a rectangle (0 inside).
double distance(double x, double y, const LogicalRect& rect) {
    // At most one of the outer terms is positive: for x = 2000 and a rectangle from 0 to 1920 they
    // are -2000 and 80, so dx is 80.
    const double dx = std::max({rect.x - x, 0.0, x - (rect.x + rect.width)});
    const double dy = std::max({rect.y - y, 0.0, y - (rect.y + rect.height)});
    return std::hypot(dx, dy);
}

// One axis: at most `area_length` long, then moved inside [area_start, area_start + area_length].
void clamp_axis(double& start, double& length, double area_start, double area_length) {
    // Written as a negation so that NaN is caught too; the axis then stays as it was.
    if (!(area_length > 0)) return;
    // The length must shrink first. A longer window would give std::clamp an upper bound below its
    // lower one, which is undefined. With start 1800, length 400 and an area from 0 to 1920, the
    // upper bound is 1520 and the window moves there.
    length = std::min(length, area_length);
    start = std::clamp(start, area_start, area_start + area_length - length);
}

}  // namespace

LogicalRect logical_bounds(const Monitor& monitor) {
    const double scale = scale_of(monitor);
    return {monitor.position.x / scale, monitor.position.y / scale, monitor.size.width / scale,
            monitor.size.height / scale};
}

LogicalRect logical_work_area(const Monitor& monitor) {
    const double scale = scale_of(monitor);
    const LogicalRect work{monitor.work_area_position.x / scale, monitor.work_area_position.y / scale,
                           monitor.work_area_size.width / scale, monitor.work_area_size.height / scale};
    const LogicalRect bounds = logical_bounds(monitor);
    if (work.width <= 0 || work.height <= 0 || !contains(bounds, work)) return bounds;
    return work;
}

std::optional<std::size_t> monitor_for(const LogicalRect& rect, const std::vector<Monitor>& monitors) {
    std::optional<std::size_t> best;
    double best_area = 0;
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const LogicalRect bounds = logical_bounds(monitors[i]);
        const double area = overlap(rect.x, rect.width, bounds.x, bounds.width) *
                            overlap(rect.y, rect.height, bounds.y, bounds.height);
        // Strictly greater, so on a tie the earlier monitor wins, and one with no overlap is never
        // chosen here.
        if (area > best_area) {
            best_area = area;
            best = i;
        }
    }
    if (best) return best;
    const double centre_x = rect.x + rect.width / 2;
    const double centre_y = rect.y + rect.height / 2;
    double nearest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        const double d = distance(centre_x, centre_y, logical_bounds(monitors[i]));
        // The test for an empty best accepts the first monitor whatever its distance, so a list
        // that is not empty always yields an index.
        if (!best || d < nearest) {
            nearest = d;
            best = i;
        }
    }
    return best;
}

LogicalRect clamp_into(const LogicalRect& rect, const LogicalRect& area) {
    LogicalRect out = rect;
    clamp_axis(out.x, out.width, area.x, area.width);
    clamp_axis(out.y, out.height, area.y, area.height);
    return out;
}

bool title_bar_on_a_monitor(const LogicalRect& rect, const std::vector<Monitor>& monitors) {
    const double grip = std::min(rect.width, kTitleBarGrip);
    for (const Monitor& monitor : monitors) {
        const LogicalRect bounds = logical_bounds(monitor);
        // The whole 32-pixel strip must fit, edges included: on a monitor from 0 to 1080, y may be
        // 0 to 1048.
        if (rect.y < bounds.y || rect.y + kTitleBarHeight > bounds.y + bounds.height) continue;
        // Each monitor is judged alone. A title bar with 40 pixels on one and 40 on the next does
        // not reach a grip of 64.
        if (overlap(rect.x, rect.width, bounds.x, bounds.width) >= grip) return true;
    }
    return false;
}

}  // namespace korvane::fw
