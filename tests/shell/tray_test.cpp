// The tray icon, its menu and click, and the command that shows or hides it.
#include <gtest/gtest.h>

#include "popover_fixture.h"
#include "shell/main_window.h"
#include "shell/startup_gate.h"
#include "shell/tray.h"
#include "shell/tray_commands.h"

namespace korvane::shell {
namespace {

using testing::service_page;
using testing::url_of;

// Each test drives the real tray code against a headless backend, reading the icon back under the
// id "tray" and sending commands as the page in the "main" window. Nothing is built during set-up:
// a test calls build() itself, so it can first store settings, inject a failure, or try the
// command with no tray at all.
class TrayTest : public testing::PopoverTest {
protected:
    Result<void> build() {
        // Starts as an error, so a build that never ran cannot pass as a success. The lambda
        // writes this local by reference, which relies on on_loop() having run it before it
        // returns.
        Result<void> built = Err("not run");
        on_loop([&] { built = build_tray(app()); });
        return built;
    }
    // An ASSERT that fails here leaves only this helper, not the test that called it.
    void open_main() {
        ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Background).has_value());
        // The command is refused or served by the calling page's address, so the window needs the
        // service page before a call can succeed.
        ASSERT_TRUE(backend().set_page_url("main", service_page()));
    }
    headless::Answer set_visible(bool visible, const Url& page = service_page()) {
        return call("main", page, "desktop_set_tray_visible",
                    visible ? R"({"visible":true})" : R"({"visible":false})");
    }
    // Precondition: the tray has been built, since the looked-up record is dereferenced unchecked.
    bool icon_visible() { return backend().tray("tray")->visible; }
    // The defaults give a plain click; passing another kind keeps the button and state and changes
    // only what happened.
    static fw::TrayIconEvent click(fw::MouseButton button, fw::MouseButtonState state,
                                   fw::TrayIconEventKind kind = fw::TrayIconEventKind::Click) {
        fw::TrayIconEvent event;
        event.kind = kind;
        event.id = "tray";
        event.button = button;
        event.button_state = state;
        return event;
    }
};

TEST_F(TrayTest, IconCarriesTheLogoTheTooltipAndTheFourItemsInOrder) {
    ASSERT_TRUE(build().has_value());
    std::optional<headless::TrayRecord> tray = backend().tray("tray");
    ASSERT_TRUE(tray.has_value());
    EXPECT_EQ(tray->spec.tooltip, "Korvane");
    EXPECT_FALSE(tray->spec.show_menu_on_left_click);
    ASSERT_TRUE(tray->spec.icon.has_value());
    EXPECT_EQ(tray->spec.icon->width, 512u);
    EXPECT_EQ(tray->spec.icon->height, 512u);
    // Four bytes a pixel: 512 * 512 * 4 = 1,048,576.
    ASSERT_EQ(tray->spec.icon->rgba.size(), 1'048'576u);

    std::size_t opaque = 0;
    bool only_logo_colour = true;
    const fw::Bytes& rgba = tray->spec.icon->rgba;
    // Steps one pixel at a time, with alpha as the fourth byte. Fully transparent pixels are
    // skipped because their colour cannot be seen.
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        if (rgba[i + 3] == 0) continue;
        ++opaque;
        // One differing pixel turns the flag false for good. Alpha must be 0xff, so a
        // half-transparent edge pixel fails as well.
        only_logo_colour &=
            rgba[i] == 0xf2 && rgba[i + 1] == 0x40 && rgba[i + 2] == 0x2d && rgba[i + 3] == 0xff;
    }
    EXPECT_TRUE(only_logo_colour);
    // Of 262,144 pixels, more than 87,381 and fewer than 235,929 must be opaque.
    EXPECT_GT(opaque, rgba.size() / 4 / 3);       // a mark, not a speck
    EXPECT_LT(opaque, rgba.size() / 4 * 9 / 10);  // on a transparent background

    ASSERT_TRUE(tray->spec.menu.has_value());
    const std::vector<fw::MenuItem>& items = tray->spec.menu->items();
    static const struct {
        const char* id;
        const char* label;
    } expected[] = {
        {"open_main", "打开 Korvane"},
        {"tray_quick_add", "快速添加"},
        {"tray_settings", "设置\xE2\x80\xA6"},
        {"quit", "退出 Korvane"},
    };
    // Must stop the test on a mismatch: the loop below runs to items.size() and indexes the
    // expected table with it.
    ASSERT_EQ(items.size(), std::size(expected));
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(items[i].id(), expected[i].id);
        EXPECT_EQ(items[i].text(), expected[i].label);
        EXPECT_TRUE(items[i].enabled());
        EXPECT_EQ(items[i].accelerator(), std::nullopt);
    }
}

TEST_F(TrayTest, VisibilityFollowsTheSettingsFile) {
    ASSERT_TRUE(build().has_value());
    EXPECT_TRUE(icon_visible());  // no file: shown
    EXPECT_TRUE(shell_state().tray_visible.load());

    // The second half stores a hidden icon and calls start() before building again, so this build
    // finds the file that the first one did not.
    DesktopSettings stored;
    stored.tray_visible = false;
    write_settings(stored);
    start();
    ASSERT_TRUE(build().has_value());
    EXPECT_FALSE(icon_visible());
    EXPECT_FALSE(shell_state().tray_visible.load());
    // The preferences are asked for through the main window's page, so that window has to exist
    // first.
    open_main();
    headless::Answer preferences = call("main", service_page(), "desktop_get_preferences");
    ASSERT_TRUE(preferences.ok());
    EXPECT_EQ(preferences.value()["trayVisible"], false);
}

TEST_F(TrayTest, BuildFailsWithTheFrameworkError) {
    backend().fail(headless::Op::TrayBuild, "no tray");
    EXPECT_EQ(build().error(), "no tray");
    // Without this the first failure would still be in force, and the build would stop there again
    // instead of reaching the step that sets visibility.
    backend().clear_failures();
    backend().fail(headless::Op::TraySetVisible, "cannot show");
    EXPECT_EQ(build().error(), "cannot show");
    // A build that could not show the icon must not leave the flag claiming that it is shown.
    EXPECT_FALSE(shell_state().tray_visible.load());
}

TEST_F(TrayTest, MenuItemsOpenMainQuickAddAndSettings) {
    ASSERT_TRUE(build().has_value());
    open_main();
    ASSERT_TRUE(backend().trigger_menu_event("tray", "open_main"));
    EXPECT_TRUE(backend().window("main")->visible);

    ASSERT_TRUE(backend().trigger_menu_event("tray", "tray_quick_add"));
    ASSERT_TRUE(backend().window("quick-add").has_value());
    EXPECT_TRUE(backend().window("quick-add")->visible);

    ASSERT_TRUE(backend().window("main")->visible);
    // The window is still visible from the first item. Hiding it makes the check below prove that
    // the settings item shows it again.
    ASSERT_TRUE(app().get_webview_window("main")->hide().has_value());
    ASSERT_TRUE(backend().trigger_menu_event("tray", "tray_settings"));
    EXPECT_TRUE(backend().window("main")->visible);
    // The lambda returns by value, so the tab is copied out while the lock is held.
    auto pending =
        shell_state().pending_settings_tab.with_lock([](std::optional<std::string>& tab) { return tab; });
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(*pending, "general");

    // Ids are compared exactly; anything else does nothing.
    backend().clear_records();
    // Both ids are near misses: "Quit" differs from "quit" in case only, and "settings" lacks the
    // "tray_" prefix. The records were cleared just before, so any window operation seen below
    // comes from these two.
    ASSERT_TRUE(backend().trigger_menu_event("tray", "Quit"));
    ASSERT_TRUE(backend().trigger_menu_event("tray", "settings"));
    EXPECT_TRUE(backend().window_ops().empty());
    EXPECT_FALSE(shell_state().quitting.load());
}

TEST_F(TrayTest, QuitSetsTheFlagAndEndsTheApplicationWithZero) {
    ASSERT_TRUE(build().has_value());
    open_main();
    (void)backend().trigger_menu_event("tray", "quit");
    EXPECT_EQ(m_harness->wait_for_exit(), 0);
    EXPECT_TRUE(shell_state().quitting.load());
}

TEST_F(TrayTest, OnlyAReleasedLeftClickTogglesThePanelAtTheClickPoint) {
    ASSERT_TRUE(build().has_value());
    backend().set_cursor({1800, 1060});
    // The last two rows keep the left button and the released state and differ only in kind, so a
    // handler that looked at button and state alone would fail them.
    static const struct {
        const char* name;
        fw::TrayIconEvent event;
    } ignored[] = {
        {"left press", click(fw::MouseButton::Left, fw::MouseButtonState::Down)},
        {"right release", click(fw::MouseButton::Right, fw::MouseButtonState::Up)},
        {"middle release", click(fw::MouseButton::Middle, fw::MouseButtonState::Up)},
        {"double click",
         click(fw::MouseButton::Left, fw::MouseButtonState::Up, fw::TrayIconEventKind::DoubleClick)},
        {"pointer enters",
         click(fw::MouseButton::Left, fw::MouseButtonState::Up, fw::TrayIconEventKind::Enter)},
    };
    for (const auto& c : ignored) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(backend().trigger_tray_event("tray", c.event));
        // The panel window must not even be created, which is stricter than being hidden.
        EXPECT_FALSE(backend().window("tray").has_value());
    }
    ASSERT_TRUE(backend().trigger_tray_event("tray", click(fw::MouseButton::Left, fw::MouseButtonState::Up)));
    ASSERT_TRUE(backend().window("tray").has_value());
    EXPECT_TRUE(backend().window("tray")->visible);
    // The corner lies left of and above the cursor: 1800 - 1550 = 250 and 1060 - 340 = 720.
    EXPECT_EQ(logical_position("tray"), (fw::LogicalPosition{1550, 340}));
    // The second click hides the panel but keeps its window, so the record can still be read.
    ASSERT_TRUE(backend().trigger_tray_event("tray", click(fw::MouseButton::Left, fw::MouseButtonState::Up)));
    EXPECT_FALSE(backend().window("tray")->visible);
}

TEST_F(TrayTest, SetVisibleAppliesSavesAndAnswersThePreferences) {
    ASSERT_TRUE(build().has_value());
    open_main();
    headless::Answer answer = set_visible(false);
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_EQ(answer.value()["trayVisible"], false);
    EXPECT_FALSE(icon_visible());
    EXPECT_FALSE(shell_state().tray_visible.load());
    // Reads the settings back through the loader, which shows that the change was stored and not
    // just held in memory.
    EXPECT_FALSE(load_desktop_settings(app()).tray_visible);

    // The same value again is not short-cut: the file is written and the answer given.
    std::filesystem::remove(settings_path());
    ASSERT_TRUE(set_visible(true).ok());
    ASSERT_TRUE(set_visible(true).ok());
    EXPECT_TRUE(std::filesystem::exists(settings_path()));
    // Checks the raw text because the stored key is "tray_visible", while the answer to the page
    // spells it "trayVisible".
    EXPECT_NE(settings_text().find("\"tray_visible\": true"), std::string::npos);
    EXPECT_TRUE(icon_visible());
}

TEST_F(TrayTest, SetVisibleRefusalsLeaveIconFlagAndFileAlone) {
    open_main();
    // The page is allowed here, so the missing tray is the sole reason for the refusal.
    EXPECT_EQ(set_visible(false).error_text(), kTrayNotReady);

    ASSERT_TRUE(build().has_value());
    EXPECT_EQ(set_visible(false, url_of("https://elsewhere.example/")).error_text(),
              "此页面无权访问桌面设置");
    EXPECT_EQ(set_visible(false, url_of("http://korvane.example/")).error_text(), "此页面无权访问桌面设置");
    // rfind() with position 0 tests for a prefix, so the rest of the message, after the argument
    // and command names, stays free to change.
    EXPECT_EQ(call("main", service_page(), "desktop_set_tray_visible", R"({"visible":"no"})")
                  .error_text()
                  .rfind("invalid args `visible` for command `desktop_set_tray_visible`", 0),
              0u);
    // The page and argument are valid this time and the icon itself refuses. The command has to
    // stop there, before it touches the flag or the file.
    backend().fail(headless::Op::TraySetVisible, "icon gone", std::nullopt, 1);
    EXPECT_EQ(set_visible(false).error_text(), "icon gone");
    EXPECT_TRUE(icon_visible());
    EXPECT_TRUE(shell_state().tray_visible.load());
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

TEST_F(TrayTest, FailedSaveShowsTheIconAgain) {
    ASSERT_TRUE(build().has_value());
    open_main();
    // Made after the build, so the build still sees no settings and shows the icon. Only the later
    // save runs into the folder.
    std::filesystem::create_directories(settings_path());  // a folder where the file should be
    headless::Answer answer = set_visible(false);
    ASSERT_FALSE(answer.ok());
    // Only the prefix is compared, as the remainder describes the underlying failure.
    EXPECT_EQ(answer.error_text().rfind("写入设置失败: ", 0), 0u) << answer.error_text();
    EXPECT_TRUE(icon_visible());
    EXPECT_TRUE(shell_state().tray_visible.load());
}

}  // namespace
}  // namespace korvane::shell
