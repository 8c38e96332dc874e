// The placement arithmetic of the pop-overs on several monitor layouts.
#include <gtest/gtest.h>

#include "popover_fixture.h"
#include "shell/popover_placement.h"

namespace korvane::shell {
namespace {

using testing::make_monitor;

// These tests check the placement functions on hand-made monitors, without starting an
// application. Monitor data comes in as physical pixels, is divided by the monitor's scale, and
// the resulting logical areas decide which monitor is meant and where the quick-add window or the
// tray panel goes. The last test fixes the text of the diagnostic line that reports a tray
// placement.
TEST(PopoverPlacement, QuickAddIsCentredOnTheMonitorBoundsWithoutClamping) {
    // The window is 880 by 720 logical pixels. On the second monitor the bounds start at 1920 /
    // 1.25 = 1536 and measure 2048 by 1152, so x is 1536 + (2048 - 880) / 2 = 2120 and y is (1152
    // - 720) / 2 = 216. On 800 by 600 the same sum goes negative and is kept: (800 - 880) / 2 =
    // -40.
    static const struct {
        const char* name;
        fw::Monitor monitor;
        Point expected;
    } cases[] = {
        {"full hd at scale 1", make_monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040), {520, 180}},
        {"second monitor at scale 1.25",
         make_monitor(1920, 0, 2560, 1440, 1920, 0, 2560, 1400, 1.25),
         {2120, 216}},
        {"4k at scale 2", make_monitor(0, 0, 3840, 2160, 0, 0, 3840, 2080, 2.0), {520, 180}},
        {"smaller than the window", make_monitor(0, 0, 800, 600, 0, 0, 800, 600), {-40, -60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quick_add_position(monitor_logical_bounds(c.monitor)), c.expected);
    }
}

TEST(PopoverPlacement, MonitorContainmentIsHalfOpenAndFirstMatchWins) {
    // The second monitor's logical bounds (960, 0, 1920, 1080) overlap the first's: the first wins.
    const std::vector<fw::Monitor> monitors = {make_monitor(0, 0, 1920, 1080, 0, 0, 1920, 1040),
                                               make_monitor(1920, 0, 3840, 2160, 1920, 0, 3840, 2160, 2.0)};
    EXPECT_EQ(monitor_bounds_containing(monitors, {1000, 10}), (Area{0, 0, 1920, 1080}));
    // The first monitor covers x from 0 up to but not including 1920, so this point falls to the
    // second, which reaches from 960 to 2880.
    EXPECT_EQ(monitor_bounds_containing(monitors, {1920, 10}), (Area{960, 0, 1920, 1080}));
    EXPECT_EQ(monitor_bounds_containing(monitors, {0, 0}), (Area{0, 0, 1920, 1080}));
    // The right edge itself, 960 + 1920 = 2880, already lies outside.
    EXPECT_EQ(monitor_bounds_containing(monitors, {2880, 10}), std::nullopt);
    EXPECT_EQ(monitor_bounds_containing(monitors, {-1, 10}), std::nullopt);
}

TEST(PopoverPlacement, TrayPanelFollowsTheTaskbarOnEveryEdge) {
    const Area screen{0, 0, 1920, 1080};
    // The panel is 370 by 700. The expected points centre it on the anchor, put its top 8 below it
    // and then clamp it into the work area. With the taskbar on the right, y is 300 + 8 = 308 and
    // x is 1900 - 185 = 1715, clamped to 1860 - 370 = 1490. Without a usable anchor it goes to the
    // bottom right corner. If the panel is higher than the work area, the top edge wins, hence y =
    // 0.
    static const struct {
        const char* name;
        Area display;
        Area work;
        std::optional<Point> anchor;
        Point expected;
    } cases[] = {
        {"taskbar at the bottom", screen, {0, 0, 1920, 1040}, Point{1800, 1060}, {1550, 340}},
        {"taskbar at the top", screen, {0, 40, 1920, 1040}, Point{1800, 20}, {1550, 40}},
        {"taskbar on the left", screen, {60, 0, 1860, 1080}, Point{20, 500}, {60, 380}},
        {"taskbar on the right", screen, {0, 0, 1860, 1080}, Point{1900, 300}, {1490, 308}},
        {"no anchor", screen, {0, 0, 1920, 1040}, std::nullopt, {1550, 340}},
        {"anchor outside the display", screen, {0, 0, 1920, 1040}, Point{5000, 5000}, {1550, 340}},
        {"anchor on the right edge counts as outside",
         screen,
         {0, 0, 1920, 1040},
         Point{1920, 100},
         {1550, 340}},
        {"work area lower than the panel", {0, 0, 1920, 600}, {0, 0, 1920, 600}, Point{900, 550}, {715, 0}},
        {"second monitor", {1920, 0, 1280, 1024}, {1920, 0, 1280, 984}, Point{3100, 1000}, {2830, 284}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tray_panel_position(c.anchor, c.display, c.work), c.expected);
    }
}

TEST(PopoverPlacement, TrayWorkAreaIsThatOfTheMonitorAtTheDisplayCorner) {
    const std::vector<fw::Monitor> monitors = {
        make_monitor(0, 0, 3840, 2160, 0, 0, 3840, 2080, 2.0),
        make_monitor(3840, 0, 2560, 1440, 3840, 50, 2560, 1390, 1.25),
    };
    EXPECT_EQ(tray_work_area(monitors, {0, 0, 1920, 1080}), (Area{0, 0, 1920, 1040}));
    // The corner need not match exactly: 3072.5, 0.5 still finds the monitor at 3840 / 1.25 =
    // 3072. Its work area is scaled the same way, 50 / 1.25 = 40 for the top and 1390 / 1.25 =
    // 1112 for the height.
    EXPECT_EQ(tray_work_area(monitors, {3072.5, 0.5, 2048, 1152}), (Area{3072, 40, 2048, 1112}));
    // No monitor starts there: the display area is its own work area.
    EXPECT_EQ(tray_work_area(monitors, {500, 500, 1000, 1000}), (Area{500, 500, 1000, 1000}));
}

TEST(PopoverPlacement, DiagnosticLineWritesWholeNumbersShortAndTheAnchorWithAFraction) {
    EXPECT_EQ(tray_diagnostic_line(false, Point{1800, 1060}, {1550, 340}, {0, 0, 1920, 1080}),
              "[tray] from_keyboard=false anchor=Some((1800.0, 1060.0)) target=(1550,340) monitor=(0,0,1920) "
              "menu_bar_bottom=25");
    EXPECT_EQ(
        tray_diagnostic_line(true, std::nullopt, {1550, 340}, {0, 0, 1920, 1080}),
        "[tray] from_keyboard=true anchor=None target=(1550,340) monitor=(0,0,1920) menu_bar_bottom=25");
    // The last number is the display's top plus 25, here -10.5 + 25 = 14.5. The anchor always
    // shows a fraction, as in 1800.0, while the other numbers drop it when they are whole.
    EXPECT_EQ(tray_diagnostic_line(false, Point{1800.5, 20.25}, {1615.5, 40}, {1536, -10.5, 2048, 1152}),
              "[tray] from_keyboard=false anchor=Some((1800.5, 20.25)) target=(1615.5,40) "
              "monitor=(1536,-10.5,2048) menu_bar_bottom=14.5");
}

}  // namespace
}  // namespace korvane::shell
