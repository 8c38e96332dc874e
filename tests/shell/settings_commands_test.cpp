/*
 * Drives the desktop settings commands through a headless backend and compares the JSON text or
 * error text that comes back. Each call names a window, the address of the page in it, a command
 * and its arguments; arguments are decoded first, and only then is the page or the window judged.
 * A second theme is the hand-over of a settings tab: open_settings sends it as an event once the
 * main page has reported ready, and otherwise holds it until that page asks. The shared flag
 * main_settings_ready decides between the two, so the order of the ready call and the tray call
 * matters in these tests.
 */
#include "shell/settings_commands.h"

#include <gtest/gtest.h>

#include "base/diagnostics.h"
#include "desktop/service_environment.h"
#include "shell/startup_gate.h"
#include "shell_fixture.h"

namespace korvane::shell {
namespace {

using testing::local_page;
using testing::service_page;
using testing::url_of;

// Each test starts in the RemoteEntry phase with a main and a tray window open. The second window
// matters to the event counts, since an emit is recorded once per open window.
class SettingsCommandsTest : public testing::ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        set_phase(desktop::StartupPhase::RemoteEntry);
        open_window("main", service_page());
        open_window("tray", service_page("/desktop/tray"));
    }

    // The tray menu calls it on the main thread.
    void open_settings_from_tray(const std::string& tab) {
        // The lambda captures by reference and the tests look at the outcome straight afterwards,
        // so both rely on run_on_loop having finished the call when it returns.
        ASSERT_TRUE(backend().run_on_loop([&] { open_settings(app(), tab); }));
    }

    // Picks the settings events out of everything emitted since the test began. The list is never
    // cleared, so counts add up over a test.
    std::vector<headless::EmitRecord> settings_events() {
        std::vector<headless::EmitRecord> events;
        for (const headless::EmitRecord& emit : backend().emits()) {
            if (emit.event == kOpenSettingsEvent) events.push_back(emit);
        }
        return events;
    }
};

TEST_F(SettingsCommandsTest, PreferencesAndFixedAnswers) {
    shell_state().tray_visible = true;
    // Answers are compared as text, so the order of the JSON members is part of what is pinned.
    // Where autostart is not supported the state is null with a reason beside it, not false.
    EXPECT_EQ(call("main", service_page(), "desktop_get_preferences").result,
              R"({"trayVisible":true,"autostartEnabled":null,"autostartError":"此设置仅支持 macOS",)"
              R"("platform":"linux","developerMode":false})");
    EXPECT_EQ(call("tray", local_page(), "desktop_get_app_offline").result,
              R"({"enabled":false,"available":false})");
    EXPECT_EQ(call("main", service_page(), "desktop_set_autostart", R"({"enabled":true})").error_text(),
              "此设置仅支持 macOS");
    // Even switching the offline mode off is refused without developer mode.
    EXPECT_EQ(call("main", service_page(), "desktop_set_app_offline", R"({"enabled":false})").error_text(),
              "DESKTOP_DEVELOPER_MODE_REQUIRED");
    // The flag is read as an argument first; a non-boolean never reaches the check.
    EXPECT_EQ(call("main", url_of("https://elsewhere.test/"), "desktop_set_autostart", R"({"enabled":"yes"})")
                  .error_text()
                  .rfind("invalid args `enabled` for command `desktop_set_autostart`: ", 0),
              0u);
}

TEST_F(SettingsCommandsTest, UntrustedPagesLearnNothing) {
    // The addresses vary the host, the port, the scheme and the user part, because a match on the
    // host name alone is not enough. The localhost address equals the localUrl reported by
    // desktop_get_environment and is refused all the same, as is the application's own settings
    // scheme.
    static const char* pages[] = {
        "https://elsewhere.test/today", "https://korvane.example:8443/today",
        "http://korvane.example/today", "https://user@korvane.example/today",
        "http://localhost:9000/today",  "korvane-settings://localhost/",
    };
    // The arguments are well formed for each command. A bad one would be reported before the page
    // is looked at and would hide the refusal under test.
    static const struct {
        const char* command;
        const char* args;
    } commands[] = {
        {"desktop_settings_ready", "{}"},
        {"desktop_get_preferences", "{}"},
        {"desktop_set_autostart", R"({"enabled":true})"},
        {"desktop_get_app_offline", "{}"},
        {"desktop_set_app_offline", R"({"enabled":true})"},
        {"desktop_get_environment", "{}"},
        {"desktop_set_environment", R"({"environment":"production","localUrl":"http://localhost:9000"})"},
        {"desktop_open_developer_settings", "{}"},
    };
    for (const char* page : pages) {
        for (const auto& c : commands) {
            SCOPED_TRACE(std::string(page) + " " + c.command);
            EXPECT_EQ(call("main", url_of(page), c.command, c.args).error_text(), "此页面无权访问桌面设置");
        }
    }
    // A page whose address cannot be read gets the framework's text.
    backend().set_page_url_unreadable("main", "page address unavailable");
    // This goes to the harness directly because the call carries no page address.
    EXPECT_EQ(m_harness->call("main", std::nullopt, "desktop_get_preferences").error_text(),
              "page address unavailable");
    // The refused calls include desktop_settings_ready and the one that opens a window, and none
    // of them may have caused a settings event.
    EXPECT_TRUE(settings_events().empty());
}

// The tab is handed out once: the first ready call returns it and clears it, so the second gets
// null. The window is shown and focused at once, without waiting for the page.
TEST_F(SettingsCommandsTest, TabChosenBeforeTheMainPageIsReadyWaitsForIt) {
    open_settings_from_tray("general");
    EXPECT_TRUE(settings_events().empty());
    EXPECT_TRUE(backend().window("main")->visible);
    EXPECT_TRUE(backend().window("main")->focused);

    EXPECT_EQ(call("main", service_page(), "desktop_settings_ready").result, R"({"tab":"general"})");
    EXPECT_EQ(call("main", service_page(), "desktop_settings_ready").result, "null");
}

TEST_F(SettingsCommandsTest, TabChosenAfterReadyIsSentAsAnEvent) {
    // With no tab waiting the answer is null, but the call still marks the main page as ready, and
    // that sends the next tab out as an event.
    ASSERT_EQ(call("main", local_page(), "desktop_settings_ready").result, "null");
    open_settings_from_tray("general");
    ASSERT_EQ(settings_events().size(), 2u);  // one per open window
    EXPECT_EQ(settings_events()[0].payload.dump(), R"({"tab":"general"})");
    EXPECT_TRUE(backend().window("main")->visible);
    // A tab that went out as an event is not stored as well; otherwise the page would open it
    // twice.
    EXPECT_EQ(call("main", service_page(), "desktop_settings_ready").result, "null");

    // After the main page navigated, the flag is down again and the tab waits.
    shell_state().main_settings_ready = false;
    open_settings_from_tray("shortcuts");
    // The count is still the two records of the first tab, so "shortcuts" was stored and not sent.
    EXPECT_EQ(settings_events().size(), 2u);
    EXPECT_EQ(call("main", service_page(), "desktop_settings_ready").result, R"({"tab":"shortcuts"})");
}

// The page is ready, so the tab goes out as an event, and that emit is made to fail. The failure
// is logged in one line, the window is still shown, and the tab falls back to waiting for the next
// ready call.
TEST_F(SettingsCommandsTest, FailedEmitKeepsTheTab) {
    ASSERT_EQ(call("main", service_page(), "desktop_settings_ready").result, "null");
    backend().fail(headless::Op::Emit, "emit failed");
    ScopedDiagCapture capture;
    open_settings_from_tray("general");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"打开设置失败: emit failed"});
    backend().clear_failures();
    EXPECT_TRUE(backend().window("main")->visible);
    EXPECT_EQ(call("main", service_page(), "desktop_settings_ready").result, R"({"tab":"general"})");
}

TEST_F(SettingsCommandsTest, OnlyTheMainWindowCollectsTheTab) {
    open_settings_from_tray("general");
    // A ready call from the tray window must change nothing: the flag stays down and the waiting
    // tab is still there for the main window, as the next two checks show.
    EXPECT_EQ(call("tray", service_page("/desktop/tray"), "desktop_settings_ready").error_text(),
              "设置仅由主窗口接收");
    EXPECT_FALSE(shell_state().main_settings_ready.load());
    EXPECT_EQ(call("main", service_page(), "desktop_settings_ready").result, R"({"tab":"general"})");
}

TEST_F(SettingsCommandsTest, MissingMainWindowIsRebuiltAndTheTabKept) {
    // The ready call raises the flag for a page that is then destroyed. The new window's page has
    // not reported yet, so the tab must be held; a flag left over from the old page would send it
    // as an event that nobody receives.
    ASSERT_EQ(call("main", service_page(), "desktop_settings_ready").result, "null");
    ASSERT_TRUE(app().get_webview_window("main")->destroy().has_value());
    ASSERT_TRUE(backend().run_on_loop([] {}));  // let the posted destruction happen
    ASSERT_FALSE(backend().window("main").has_value());

    open_settings_from_tray("general");
    EXPECT_TRUE(settings_events().empty());
    ASSERT_TRUE(backend().window("main").has_value());
    EXPECT_TRUE(backend().window("main")->visible);
    EXPECT_EQ(call("main", service_page(), "desktop_settings_ready").result, R"({"tab":"general"})");
}

TEST_F(SettingsCommandsTest, EnvironmentIsReportedButNeverSwitched) {
    // The expected text takes the service origin from the same function as the product, so only
    // the remaining fields are fixed here.
    const std::string snapshot =
        R"({"environment":"production","localUrl":"http://localhost:9000","effectiveUrl":")" +
        desktop::production_service_origin() + R"(","developerMode":false})";
    EXPECT_EQ(call("main", service_page(), "desktop_get_environment").result, snapshot);
    EXPECT_EQ(call("main", service_page(), "desktop_set_environment",
                   R"({"environment":"production","localUrl":"http://localhost:9000"})")
                  .error_text(),
              "正式版不提供连接环境配置");
    EXPECT_EQ(call("main", local_page(), "desktop_get_environment").result, snapshot);

    EXPECT_EQ(call("main", service_page(), "desktop_open_developer_settings").error_text(),
              "正式版不提供连接环境配置");
    // A refusal has no side effects: no developer window appears and no settings file is created.
    EXPECT_FALSE(backend().window("developer-settings").has_value());
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

TEST_F(SettingsCommandsTest, EnvironmentSwitchReadsItsArgumentsFirst) {
    const Url untrusted = url_of("https://elsewhere.test/");
    // The third case has a wrong environment and no localUrl, and the error names environment.
    // That fixes the order in which the two arguments are read.
    static const struct {
        const char* args;
        const char* key;
    } cases[] = {
        {R"({"environment":"production"})", "localUrl"},
        {R"({"environment":1,"localUrl":"http://localhost:9000"})", "environment"},
        {R"({"environment":1})", "environment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string error = call("main", untrusted, "desktop_set_environment", c.args).error_text();
        EXPECT_EQ(error.rfind(
                      "invalid args `" + std::string(c.key) + "` for command `desktop_set_environment`: ", 0),
                  0u)
            << error;
    }
}

TEST_F(SettingsCommandsTest, DiagnosticsAreRefusedAfterReadingTheirArguments) {
    // Any JSON value will do for event here, null included, and the page is not checked either:
    // the fixed refusal comes back each time. Only leaving the key out, as in the call after this
    // loop, gives an argument error.
    for (const char* event : {"null", "1", "\"boot\"", R"({"step":"x"})"}) {
        SCOPED_TRACE(event);
        EXPECT_EQ(call("tray", url_of("https://elsewhere.test/"), "desktop_record_boot",
                       std::string(R"({"event":)") + event + "}")
                      .error_text(),
                  "BOOT_DIAGNOSTICS_UNAVAILABLE");
    }
    EXPECT_EQ(call("main", service_page(), "desktop_record_boot")
                  .error_text()
                  .rfind("invalid args `event` for command `desktop_record_boot`: ", 0),
              0u);

    // An event is either a bare name or an object with the name as its key and null as its value.
    // Names are case-sensitive, and when both arguments are wrong the event is reported, because
    // it is read first. "select" is not an accepted input kind.
    static const struct {
        const char* args;
        const char* refused_key;  // empty: the fixed answer
    } cases[] = {
        {R"({"event":"focusin","inputKind":"password"})", ""},
        {R"({"event":{"keydown":null},"inputKind":"contenteditable"})", ""},
        {R"({"event":"Focusin","inputKind":"password"})", "event"},
        {R"({"event":"Focusin","inputKind":"nonsense"})", "event"},
        {R"({"event":{"keydown":1},"inputKind":"text"})", "event"},
        {R"({"event":"input","inputKind":"select"})", "inputKind"},
        {R"({"event":"input"})", "inputKind"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string error =
            call("main", service_page(), "desktop_record_input_focus", c.args).error_text();
        if (*c.refused_key == '\0') {
            EXPECT_EQ(error, "Input diagnostics are only available in the development main window");
        } else {
            EXPECT_EQ(error.rfind("invalid args `" + std::string(c.refused_key) +
                                      "` for command `desktop_record_input_focus`: ",
                                  0),
                      0u)
                << error;
        }
    }
}

}  // namespace
}  // namespace korvane::shell
