// The settings file as the main window and set-up use it: the saved rectangle and the environment
// that is carried but never applied.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/service_environment.h"
#include "desktop/window_labels.h"
#include "shell/main_window.h"
#include "shell/settings_file.h"
#include "shell/startup_gate.h"
#include "shell/tray.h"
#include "shell_fixture.h"

namespace korvane::shell {
namespace {

using testing::poison;

// The tests write a settings file, start the main window against a headless backend, drive it with
// backend events, then read the file or the window's state back. The order matters: the file is
// written before start_main_entry, which places the window from it.
class MainWindowSettingsTest : public testing::ShellTest {
protected:
    // The default monitor with another scale factor. Its size and work area stay in physical
    // pixels, so a higher scale leaves less logical room for the window.
    static fw::Monitor scaled_primary(double scale) {
        fw::Monitor monitor = default_monitor();
        monitor.scale_factor = scale;
        return monitor;
    }
    // The ASSERT returns from this helper alone: after a failed write the test is marked as failed
    // but runs on with the old file.
    void write_settings(const DesktopSettings& settings) {
        std::atomic<uint64_t> counter{0};
        ASSERT_TRUE(save_desktop_settings_to(settings_path(), settings, counter).has_value());
    }
    // Gives the bytes as they are on disk, so that a rewrite shows even where the parsed settings
    // would be equal. A file that cannot be opened reads as an empty string.
    std::string settings_text() {
        std::ifstream in(settings_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(MainWindowSettingsTest, SavedEnvironmentIsNeverApplied) {
    DesktopSettings saved;
    saved.environment = desktop::EnvironmentConfig{"development", "http://localhost:3000"};
    saved.app_offline = true;
    write_settings(saved);

    // Reading the values back first proves that they reached the file; otherwise the defaults
    // expected below could just mean that nothing had been saved.
    EXPECT_EQ(load_desktop_settings(app()), saved);
    init_desktop_state(app());
    EXPECT_EQ(desktop::current_environment_config(app()), desktop::default_environment_config());
    EXPECT_EQ(desktop::service_origin(app()), desktop::production_service_origin());
    // The saved address has port 3000. Port 9000 here shows that the default environment is in
    // force after init_desktop_state, not the saved one.
    EXPECT_EQ(desktop::environment_snapshot(desktop::current_environment_config(app())).local_url,
              "http://localhost:9000");
}

TEST_F(MainWindowSettingsTest, RectangleIsStoredInLogicalPixelsAndOtherMembersKept) {
    // At scale 1.5 logical and physical numbers differ, so a rectangle stored in the wrong unit
    // cannot pass unnoticed.
    start({scaled_primary(1.5)});
    DesktopSettings saved;
    saved.tray_visible = false;
    saved.quick_add_shortcut = "Ctrl+Shift+K";
    saved.environment = desktop::EnvironmentConfig{"x", "y"};
    write_settings(saved);

    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Background).has_value());
    // The position is given in logical pixels: 200 * 1.5 = 300 and 100 * 1.5 = 150 physical
    // pixels, and the file must hold 200 and 100 again.
    ASSERT_TRUE(app().get_webview_window("main")->set_position({200, 100}).has_value());
    ASSERT_EQ(backend().window("main")->position, (fw::PhysicalPosition<int32_t>{300, 150}));
    ASSERT_TRUE(backend().run_on_loop([&] { save_main_window_rect(app()); }));

    // Saving the rectangle may change main_window and nothing else. The tray, shortcut and
    // environment values differ from what a plain DesktopSettings is given here, so a save that
    // rebuilt the file from scratch would show.
    DesktopSettings expected = saved;
    // 768 logical pixels do not fit the work area (1040 physical pixels at 1.5): the window was shrunk.
    expected.main_window = fw::LogicalRect{200, 100, 1024, 1040 / 1.5};
    EXPECT_EQ(load_desktop_settings(app()), expected);
    // Looks at the raw text because parsing hides the notation: a whole number is still written
    // with its decimal part.
    EXPECT_NE(settings_text().find("\"x\": 200.0"), std::string::npos);
}

TEST_F(MainWindowSettingsTest, MinimizedWindowOrPoisonedLockLeavesTheFileAlone) {
    write_settings(DesktopSettings{});
    // Taken before the window starts, so a write during the start would be noticed as well.
    const std::string before = settings_text();
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Background).has_value());

    ASSERT_TRUE(backend().set_minimized("main", true));
    ASSERT_TRUE(backend().trigger_focus("main", false));  // focus loss saves, unless minimized
    EXPECT_EQ(settings_text(), before);

    // The window is restored first, so that the poisoned lock alone can be what keeps the second
    // focus loss from saving.
    ASSERT_TRUE(backend().set_minimized("main", false));
    poison(shell_state().settings_lock);
    ASSERT_TRUE(backend().trigger_focus("main", false));
    EXPECT_EQ(settings_text(), before);
}

TEST_F(MainWindowSettingsTest, FocusLossSavesAndCloseHidesWhileNotQuitting) {
    open_window("tray", testing::service_page("/desktop/tray"));  // keeps the loop alive after main goes
    // The tray icon, shown by a tray host, is the way back to a hidden main window.
    ASSERT_TRUE(backend().run_on_loop([&] { ASSERT_TRUE(build_tray(app()).has_value()); }));
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Shown).has_value());
    ASSERT_TRUE(backend().trigger_focus("main", false));
    ASSERT_TRUE(load_desktop_settings(app()).main_window.has_value());

    // A close request while the shell is not quitting hides the window; it must still exist
    // afterwards, since show_main_window needs something to bring back.
    ASSERT_TRUE(backend().trigger_close("main"));
    ASSERT_TRUE(backend().window("main").has_value());
    EXPECT_FALSE(backend().window("main")->visible);

    // Set by hand to take the other branch of the close handling: the same request now destroys
    // the window.
    shell_state().quitting = true;
    ASSERT_TRUE(backend().trigger_close("main"));
    // An empty task makes the test wait for a turn of the loop, so the window's removal is done
    // before it is looked up.
    ASSERT_TRUE(backend().run_on_loop([] {}));
    EXPECT_FALSE(backend().window("main").has_value());
}

// Where the icon is meant to show and the user cannot see it, a hidden main window could not be
// brought back nor the program quit but with `kill`: closing it quits.
TEST_F(MainWindowSettingsTest, CloseQuitsWhenNoTrayIconIsSeen) {
    const struct {
        const char* name;
        bool build;
        // True in both rows: the settings ask for an icon, and it is missing for another reason.
        // The icon that the user hid is the case of the next test, where closing hides the window.
        bool tray_visible;
        bool host;
    } cases[] = {
        {"no icon built", false, true, true},
        {"no tray host", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts over, because the one before it ended with the shell quitting and its
        // loop gone.
        start();
        DesktopSettings saved;
        saved.tray_visible = c.tray_visible;
        write_settings(saved);
        backend().set_tray_host(c.host);
        if (c.build) {
            ASSERT_TRUE(backend().run_on_loop([&] { ASSERT_TRUE(build_tray(app()).has_value()); }));
        }
        open_window("tray", testing::service_page("/desktop/tray"));  // the loop does not end with main
        ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Shown).has_value());

        ASSERT_TRUE(backend().trigger_close("main"));
        // With the tray window still open, the loop ends because the close asked to quit, not
        // because the last window went.
        EXPECT_EQ(m_harness->wait_for_exit(std::chrono::seconds(10)), std::optional<int>(0));
        EXPECT_TRUE(shell_state().quitting.load());
        EXPECT_TRUE(load_desktop_settings(app()).main_window.has_value()) << "the place is saved first";
    }
}

// The user who hid the icon keeps a running program (its shortcuts and notifications): closing hides
// the main window, with or without a tray host, and a second start brings it back.
TEST_F(MainWindowSettingsTest, CloseHidesWhenTheIconIsHiddenByTheSettings) {
    for (const bool host : {true, false}) {
        SCOPED_TRACE(host ? "a tray host" : "no tray host");
        start();
        DesktopSettings saved;
        saved.tray_visible = false;
        write_settings(saved);
        backend().set_tray_host(host);
        // Building the tray succeeds even with the icon hidden and no host present, so a failed
        // build cannot be what decides the close here.
        ASSERT_TRUE(backend().run_on_loop([&] { ASSERT_TRUE(build_tray(app()).has_value()); }));
        ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Shown).has_value());

        ASSERT_TRUE(backend().trigger_close("main"));
        ASSERT_TRUE(backend().window("main").has_value());
        EXPECT_FALSE(backend().window("main")->visible);
        EXPECT_FALSE(shell_state().quitting.load());
        ASSERT_TRUE(backend().run_on_loop([&] { show_main_window(app()); }));
        EXPECT_TRUE(backend().window("main")->visible);
    }
}

// When the tray host goes while no window of the program is visible, nothing would bring the main
// window back: it comes back by itself, and closing it then quits. A visible window, or an icon hidden
// by the settings, keeps it where it is.
TEST_F(MainWindowSettingsTest, TheMainWindowComesBackWhenTheTrayHostGoesWhileNothingIsVisible) {
    const struct {
        const char* name;
        bool tray_visible;
        // The panel window is opened in each case but stays hidden unless this is set; an open,
        // hidden window does not count as visible.
        bool panel_visible;
        bool comes_back;
    } cases[] = {
        {"nothing visible", true, false, true},
        {"the tray panel visible", true, true, false},
        {"icon hidden by the settings", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        DesktopSettings saved;
        saved.tray_visible = c.tray_visible;
        write_settings(saved);
        // The tray is built while the host is still there, so that the later loss of the host is a
        // change the shell has to react to.
        ASSERT_TRUE(backend().run_on_loop([&] { ASSERT_TRUE(build_tray(app()).has_value()); }));
        const fw::WindowHandle panel = open_window("tray", testing::service_page("/desktop/tray"));
        if (c.panel_visible) {
            ASSERT_TRUE(panel.show().has_value());
        }
        ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Background).has_value());
        // Makes sure the window starts out hidden; without this the last two rows would say
        // nothing about staying hidden.
        ASSERT_FALSE(backend().window("main")->visible);

        backend().set_tray_host(false);
        // Gives the loop a turn to handle the loss of the host before visibility is read.
        ASSERT_TRUE(backend().run_on_loop([] {}));
        EXPECT_EQ(backend().window("main")->visible, c.comes_back);
        if (!c.comes_back) continue;
        ASSERT_TRUE(backend().trigger_close("main"));
        EXPECT_EQ(m_harness->wait_for_exit(std::chrono::seconds(10)), std::optional<int>(0));
    }
}

TEST_F(MainWindowSettingsTest, SavedRectangleOnASecondMonitorIsRestored) {
    fw::Monitor left = default_monitor();
    left.name = "left";
    left.position = {-1920, 0};
    start({default_monitor(), left});
    DesktopSettings saved;
    // From x = -1500 a width of 1280 ends at -220, left of 0, so the rectangle lies wholly within
    // the left monitor's columns (-1920 to 0) and is restored unchanged.
    saved.main_window = fw::LogicalRect{-1500, 100, 1280, 960};
    write_settings(saved);

    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Background).has_value());
    std::optional<headless::WindowState> main = backend().window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->position, (fw::PhysicalPosition<int32_t>{-1500, 100}));
    EXPECT_EQ(main->size, (fw::PhysicalSize<uint32_t>{1280, 960}));
}

TEST_F(MainWindowSettingsTest, RectangleAcrossMonitorsIsCentredAtItsSize) {
    DesktopSettings saved;
    // 1000 + 1280 = 2280 runs past the 1920 pixels of the sole monitor. The saved place is dropped
    // but the size is kept: x = (1920 - 1280) / 2 = 320 and y = (1080 - 960) / 2 = 60.
    saved.main_window = fw::LogicalRect{1000, 100, 1280, 960};
    write_settings(saved);
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Background).has_value());
    std::optional<headless::WindowState> main = backend().window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->size, (fw::PhysicalSize<uint32_t>{1280, 960}));
    EXPECT_EQ(main->position, (fw::PhysicalPosition<int32_t>{320, 60}));
}

// A screen smaller than the window, or a panel over part of it, must not cut off the window's heading.
TEST_F(MainWindowSettingsTest, TheWindowIsShrunkAndMovedIntoTheWorkAreaOfASmallScreen) {
    // Builds a screen whose top `panel` rows are taken from the work area. Sizes are physical
    // pixels at any scale, and `panel` must not exceed `height`, as the difference is unsigned.
    auto monitor = [](uint32_t width, uint32_t height, int32_t panel, double scale = 1) {
        fw::Monitor m = default_monitor();
        m.size = {width, height};
        m.work_area_position = {0, panel};
        m.work_area_size = {width, static_cast<uint32_t>(height - panel)};
        m.scale_factor = scale;
        return m;
    };
    // Without a saved rectangle the window is 1024 x 768 logical pixels, centred. "scaled" doubles
    // that to 2048 x 1536, cuts the height to 1440 - 64 = 1376 and puts it at x = (2560 - 2048) /
    // 2 = 256, below the panel. In the last row 600 + 1280 = 1880 passes 1366, so the window is
    // centred at x = 43 and its height cut from 960 to 768.
    const struct {
        const char* name;
        fw::Monitor monitor;
        std::optional<fw::LogicalRect> saved;
        fw::PhysicalPosition<int32_t> position;
        fw::PhysicalSize<uint32_t> size;
    } cases[] = {
        {"fits", monitor(1366, 768, 0), std::nullopt, {171, 0}, {1024, 768}},
        {"a panel at the top", monitor(1366, 768, 32), std::nullopt, {171, 32}, {1024, 736}},
        {"lower than the window", monitor(1280, 720, 0), std::nullopt, {128, 0}, {1024, 720}},
        {"scaled", monitor(2560, 1440, 64, 2), std::nullopt, {256, 64}, {2048, 1376}},
        {"saved under the panel",
         monitor(1366, 768, 32),
         fw::LogicalRect{10, 0, 1280, 700},
         {10, 32},
         {1280, 700}},
        {"saved across the edge, too large",
         monitor(1366, 768, 0),
         fw::LogicalRect{600, 100, 1280, 960},
         {43, 0},
         {1280, 768}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start({c.monitor});
        DesktopSettings saved;
        saved.main_window = c.saved;
        write_settings(saved);
        ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Background).has_value());
        std::optional<headless::WindowState> main = backend().window("main");
        ASSERT_TRUE(main.has_value());
        EXPECT_EQ(main->position, c.position);
        EXPECT_EQ(main->size, c.size);
    }
}

TEST_F(MainWindowSettingsTest, APlaceWithTheTitleBarOffEveryMonitorIsNotSaved) {
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Background).has_value());
    // The window is 1024 wide on a screen of 1920, so x = -900 leaves 124 columns in sight and
    // 1856 leaves 64, which is enough; -1000 leaves 24 and 1890 leaves 30, which is too little. At
    // y = -96 the title bar is above the screen, and at 1060 at most 20 of its 1080 rows remain.
    const struct {
        fw::LogicalPosition position;
        bool saved;
    } cases[] = {
        {{200, 100}, true},    {{200, -96}, false},  {{200, 1060}, false}, {{-900, 100}, true},
        {{-1000, 100}, false}, {{1890, 100}, false}, {{1856, 100}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.position.x) + "," + std::to_string(c.position.y));
        // Clears the rectangle left by the previous case, so that one found afterwards comes from
        // this case's save.
        write_settings(DesktopSettings{});
        ASSERT_TRUE(app().get_webview_window("main")->set_position(c.position).has_value());
        ASSERT_TRUE(backend().run_on_loop([&] { save_main_window_rect(app()); }));
        const std::optional<fw::LogicalRect> stored = load_desktop_settings(app()).main_window;
        EXPECT_EQ(stored.has_value(), c.saved);
        if (stored) {
            EXPECT_EQ(stored->y, c.position.y);
        }
    }
}

TEST_F(MainWindowSettingsTest, OpenWindowsAreCollectedInFixedOrder) {
    // Opened in another order than the expected one, with main last, to show that the result does
    // not follow the order of opening. The login window is open too but is not collected.
    open_window("tray", testing::service_page("/desktop/tray"));
    open_window("desktop-login", testing::service_page("/desktop-login"));
    open_window("main", testing::service_page());
    std::vector<std::string> labels;
    for (const fw::WindowHandle& window : desktop::collect_open_windows(app()))
        labels.push_back(window.label());
    EXPECT_EQ(labels, (std::vector<std::string>{"main", "tray"}));
}

}  // namespace
}  // namespace korvane::shell
