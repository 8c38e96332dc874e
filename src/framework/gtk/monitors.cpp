/*
 * Asks GDK for monitors and the pointer in logical pixels and multiplies each answer by the scale
 * of the monitor concerned. The three public functions start at display() and pass on its error
 * when there is no default display; both monitor queries then fill their records through
 * describe(). Nothing is cached, so a result is a snapshot of the layout at the call.
 */
#include "framework/gtk/monitors.h"

#include <gdk/gdk.h>

namespace korvane::gtk {

namespace {

Result<GdkDisplay*> display() {
    GdkDisplay* d = gdk_display_get_default();
    if (d == nullptr) return Err("no display");
    return d;
}

fw::Monitor describe(GdkMonitor* monitor) {
    // GDK gives application (logical) pixels; the scale is an integer in GTK 3.
    int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle bounds;
    GdkRectangle work;
    gdk_monitor_get_geometry(monitor, &bounds);
    gdk_monitor_get_workarea(monitor, &work);
    fw::Monitor m;
    const char* model = gdk_monitor_get_model(monitor);
    // GDK may know no model; the name is then empty, never null.
    m.name = model != nullptr ? model : "";
    // With scale 2, a monitor at (1920, 0) of 1280x720 is reported at (3840, 0) with 2560x1440.
    m.position = {bounds.x * scale, bounds.y * scale};
    m.size = {static_cast<uint32_t>(bounds.width * scale), static_cast<uint32_t>(bounds.height * scale)};
    m.work_area_position = {work.x * scale, work.y * scale};
    m.work_area_size = {static_cast<uint32_t>(work.width * scale),
                        static_cast<uint32_t>(work.height * scale)};
    m.scale_factor = scale;
    return m;
}

}  // namespace

Result<std::vector<fw::Monitor>> available_monitors() {
    GdkDisplay* d = TRY(display());
    std::vector<fw::Monitor> monitors;
    int count = gdk_display_get_n_monitors(d);
    for (int i = 0; i < count; ++i) {
        // An index without a monitor is skipped, so the list may be shorter than the count, or
        // empty without being an error.
        if (GdkMonitor* monitor = gdk_display_get_monitor(d, i)) monitors.push_back(describe(monitor));
    }
    return monitors;
}

Result<std::optional<fw::Monitor>> primary_monitor() {
    GdkDisplay* d = TRY(display());
    GdkMonitor* monitor = gdk_display_get_primary_monitor(d);
    if (monitor == nullptr) monitor = gdk_display_get_monitor_at_point(d, 0, 0);
    // No monitor at all is a success holding an empty optional, unlike a missing display.
    if (monitor == nullptr) return std::optional<fw::Monitor>();
    return std::optional<fw::Monitor>(describe(monitor));
}

Result<fw::PhysicalPosition<double>> cursor_position() {
    GdkDisplay* d = TRY(display());
    GdkSeat* seat = gdk_display_get_default_seat(d);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return Err("no pointer device");
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // The scale of the monitor under the pointer turns its logical position into physical pixels.
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(d, x, y);
    // Without a monitor the logical position is returned unscaled.
    int scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
    return fw::PhysicalPosition<double>{static_cast<double>(x * scale), static_cast<double>(y * scale)};
}

}  // namespace korvane::gtk
