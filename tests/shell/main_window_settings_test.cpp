// The settings file as the main window and set-up use it: the saved rectangle and the environment
// that is carried but never applied.
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/service_environment.h"
#include "desktop/window_labels.h"
#include "shell/main_window.h"
#include "shell/settings_file.h"
#include "shell/startup_gate.h"
#include "shell_fixture.h"

namespace korvane::shell {
namespace {

using testing::poison;

class MainWindowSettingsTest : public testing::ShellTest {
protected:
    static fw::Monitor scaled_primary(double scale) {
        fw::Monitor monitor = default_monitor();
        monitor.scale_factor = scale;
        return monitor;
    }
    void write_settings(const DesktopSettings& settings) {
        std::atomic<uint64_t> counter{0};
        ASSERT_TRUE(save_desktop_settings_to(settings_path(), settings, counter).has_value());
    }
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

    EXPECT_EQ(load_desktop_settings(app()), saved);
    init_desktop_state(app());
    EXPECT_EQ(desktop::current_environment_config(app()), desktop::default_environment_config());
    EXPECT_EQ(desktop::service_origin(app()), desktop::production_service_origin());
    EXPECT_EQ(desktop::environment_snapshot(desktop::current_environment_config(app())).local_url,
              "http://localhost:9000");
}

TEST_F(MainWindowSettingsTest, RectangleIsStoredInLogicalPixelsAndOtherMembersKept) {
    start({scaled_primary(1.5)});
    DesktopSettings saved;
    saved.tray_visible = false;
    saved.quick_add_shortcut = "Ctrl+Shift+K";
    saved.environment = desktop::EnvironmentConfig{"x", "y"};
    write_settings(saved);

    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Background).has_value());
    ASSERT_TRUE(app().get_webview_window("main")->set_position({200, 100}).has_value());
    ASSERT_EQ(backend().window("main")->position, (fw::PhysicalPosition<int32_t>{300, 150}));
    ASSERT_TRUE(backend().run_on_loop([&] { save_main_window_rect(app()); }));

    DesktopSettings expected = saved;
    expected.main_window = MainWindowRect{200, 100, 1024, 768};
    EXPECT_EQ(load_desktop_settings(app()), expected);
    EXPECT_NE(settings_text().find("\"x\": 200.0"), std::string::npos);
}

TEST_F(MainWindowSettingsTest, MinimizedWindowOrPoisonedLockLeavesTheFileAlone) {
    write_settings(DesktopSettings{});
    const std::string before = settings_text();
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Background).has_value());

    ASSERT_TRUE(backend().set_minimized("main", true));
    ASSERT_TRUE(backend().trigger_focus("main", false));  // focus loss saves, unless minimized
    EXPECT_EQ(settings_text(), before);

    ASSERT_TRUE(backend().set_minimized("main", false));
    poison(desktop_state().settings_lock);
    ASSERT_TRUE(backend().trigger_focus("main", false));
    EXPECT_EQ(settings_text(), before);
}

TEST_F(MainWindowSettingsTest, FocusLossSavesAndCloseHidesWhileNotQuitting) {
    open_window("tray", testing::service_page("/desktop/tray"));  // keeps the loop alive after main goes
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Shown).has_value());
    ASSERT_TRUE(backend().trigger_focus("main", false));
    ASSERT_TRUE(load_desktop_settings(app()).main_window.has_value());

    ASSERT_TRUE(backend().trigger_close("main"));
    ASSERT_TRUE(backend().window("main").has_value());
    EXPECT_FALSE(backend().window("main")->visible);

    desktop_state().quitting = true;
    ASSERT_TRUE(backend().trigger_close("main"));
    ASSERT_TRUE(backend().run_on_loop([] {}));
    EXPECT_FALSE(backend().window("main").has_value());
}

TEST_F(MainWindowSettingsTest, SavedRectangleOnASecondMonitorIsRestored) {
    fw::Monitor left = default_monitor();
    left.name = "left";
    left.position = {-1920, 0};
    start({default_monitor(), left});
    DesktopSettings saved;
    saved.main_window = MainWindowRect{-1500, 100, 1280, 960};
    write_settings(saved);

    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Background).has_value());
    std::optional<headless::WindowState> main = backend().window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->position, (fw::PhysicalPosition<int32_t>{-1500, 100}));
    EXPECT_EQ(main->size, (fw::PhysicalSize<uint32_t>{1280, 960}));
}

TEST_F(MainWindowSettingsTest, RectangleAcrossMonitorsIsCentredAtItsSize) {
    DesktopSettings saved;
    saved.main_window = MainWindowRect{1000, 100, 1280, 960};
    write_settings(saved);
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Background).has_value());
    std::optional<headless::WindowState> main = backend().window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_EQ(main->size, (fw::PhysicalSize<uint32_t>{1280, 960}));
    EXPECT_EQ(main->position, (fw::PhysicalPosition<int32_t>{320, 60}));
}

TEST_F(MainWindowSettingsTest, OpenWindowsAreCollectedInFixedOrder) {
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
