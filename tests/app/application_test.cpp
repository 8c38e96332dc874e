// Start-up of the whole application on the headless backend: the order of assembly, "--background",
// second launches, exit requests and a failing set-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "app_launch.h"
#include "desktop/desktop_state.h"
#include "desktop/identity_broadcast.h"
#include "desktop/startup_state.h"
#include "framework/headless/headless_app.h"
#include "framework/headless/headless_backend.h"
#include "integrations/notification_state.h"
#include "korvane/build_config.h"
#include "shell/identity_commands.h"
#include "shell/shell_state.h"
#include "shell/tray.h"

namespace korvane::app {
namespace {

using fixture::Launch;
using headless::HeadlessBackend;
using headless::Op;

// False means either hidden or not there at all, so a test that needs to tell the two apart has to
// check that window("main") has a value first.
bool main_visible(HeadlessBackend& backend) {
    auto window = backend.window("main");
    return window && window->visible;
}

// Launch's `adjust` hook installs the callback before the loop thread starts. `states` is declared
// ahead of `launch` so that it outlives that thread, which ~Launch joins, and it is read only
// after ready() has returned.
TEST(Application, AssemblesStatesPluginsAndSchemesInOrder) {
    std::vector<std::string> states;
    Launch launch({"/usr/bin/korvane"}, {}, [&](LaunchOptions& options) {
        options.on_state_registered = [&](std::string_view name) { states.emplace_back(name); };
    });
    ASSERT_TRUE(launch.ready());
    // The whole vector is compared, so a missing, additional or reordered state fails. Code that
    // relies on an earlier state being present depends on this order.
    EXPECT_EQ(states, (std::vector<std::string>{"DesktopState", "DesktopHttpState", "DesktopLoginState",
                                                "DesktopDownloadState", "DesktopUploadState",
                                                "DesktopMigrationState", "DesktopSyncState",
                                                "DesktopStartupState", "DesktopLocalAttachmentState"}));
    // This state is not among the names reported to the callback above, so it is looked up by its
    // type instead.
    EXPECT_NE(launch.app().state<integrations::NotificationState>(), nullptr);

    std::vector<std::string> plugins;
    for (const fw::PluginConfig& plugin : launch.app().plugins())
        plugins.push_back(plugin.name);
    EXPECT_EQ(plugins, (std::vector<std::string>{"clipboard-manager", "updater", "process", "opener",
                                                 "positioner", "window-state"}));
    // back() is the window-state plugin because the list checked just above ends with it; a plugin
    // added after it would make this line read other settings.
    EXPECT_EQ(launch.app().plugins().back().settings["denylist"],
              Json({"quick-add", "tray", "main", "developer-settings", "offline-migration-control",
                    "offline-migration-source", "offline-migration-target"}));
    EXPECT_EQ(launch.backend().scheme_names(),
              (std::vector<std::string>{"korvane-start", "korvane-settings", "korvane-migration",
                                        "korvane-error", build_config::kLocalScheme}));
}

// The argument counts at any position after the program name but has to match exactly: "--x
// --background --y" hides the window, while another case, a trailing space, "=1" or a single dash
// leaves it shown.
TEST(Application, BackgroundArgumentKeepsTheMainWindowHidden) {
    static const struct {
        std::vector<std::string> args;
        bool shown;
    } cases[] = {
        {{"/usr/bin/korvane"}, true},
        {{"/usr/bin/korvane", "--background"}, false},
        {{"/usr/bin/korvane", "--x", "--background", "--y"}, false},
        {{"/usr/bin/korvane", "--Background"}, true},
        {{"/usr/bin/korvane", "--background "}, true},
        {{"/usr/bin/korvane", "--background=1"}, true},
        {{"/usr/bin/korvane", "-background"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // Each case gets a launch and home folder of its own; the destructor ends the program and
        // joins its thread before the next case starts.
        Launch launch(c.args);
        ASSERT_TRUE(launch.ready());
        ASSERT_TRUE(launch.backend().window("main").has_value());
        EXPECT_EQ(main_visible(launch.backend()), c.shown);
        // Focus has to follow visibility: a start in the background must not take the keyboard
        // from the program in use.
        EXPECT_EQ(launch.backend().window("main")->focused, c.shown);
        // The tray is set up either way.
        EXPECT_TRUE(launch.backend().tray(shell::kTrayIconId).has_value());
    }
}

TEST(Application, SecondLaunchShowsTheMainWindowUnlessInBackground) {
    Launch launch({"/usr/bin/korvane", "--background"});
    ASSERT_TRUE(launch.ready());
    HeadlessBackend& backend = launch.backend();

    // The first launch left the window hidden, and a second one carrying the same argument must
    // not bring it up. "--BACKGROUND" is not that argument, so the next launch does show it.
    ASSERT_TRUE(backend.trigger_second_instance({"/usr/bin/korvane", "--background"}, "/"));
    EXPECT_FALSE(main_visible(backend));
    ASSERT_TRUE(backend.trigger_second_instance({"/usr/bin/korvane", "--BACKGROUND"}, "/"));
    EXPECT_TRUE(main_visible(backend));

    // The window is already visible and may have focus from the previous step. Minimizing it and
    // taking the focus away first makes the expectations below depend on what this third launch
    // does.
    ASSERT_TRUE(backend.set_minimized("main", true));
    ASSERT_TRUE(backend.trigger_focus("main", false));
    ASSERT_TRUE(backend.trigger_second_instance({"/usr/bin/korvane"}, "/home"));
    auto window = backend.window("main");
    ASSERT_TRUE(window.has_value());
    EXPECT_FALSE(window->minimized);
    EXPECT_TRUE(window->visible);
    EXPECT_TRUE(window->focused);
    // The same window came forward; nothing was rebuilt.
    EXPECT_EQ(backend.built_windows().size(), 1u);
}

// Two things have to happen together: the navigation inside the window is denied, and the same
// address is handed over for opening outside, exactly once. Denial alone would leave the user with
// a dead link.
TEST(Application, MainWindowSendsForeignPagesToTheBrowser) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    auto foreign = Url::parse("https://elsewhere.test/page");
    ASSERT_TRUE(foreign.has_value());
    EXPECT_EQ(launch.backend().trigger_navigation("main", *foreign), fw::NavigationDecision::Deny);
    EXPECT_EQ(launch.backend().opened_urls(), std::vector<std::string>{"https://elsewhere.test/page"});
}

// A pop-over's flush destroys the pop-over; the page must still get its answer first.
TEST(Application, PopoverFlushIsAnsweredBeforeThePopoverGoes) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    fw::App& app = launch.app();
    ASSERT_TRUE(fw::WindowBuilder(app, "quick-add", fw::WebviewUrl::app("desktop/quick-add")).build());
    // The phase is set directly instead of walking through start-up, and under its lock because
    // the loop thread runs alongside this test.
    ASSERT_TRUE(app.state<desktop::DesktopStartupState>()->phase.with_lock(
        [](desktop::StartupPhase& phase) { phase = desktop::StartupPhase::LocalEntry; }));
    desktop::broadcast_identity_revoked(app);

    auto future =
        launch.backend().invoke("quick-add", std::nullopt, "desktop_local_identity_flushed", "{\"epoch\":1}");
    // The result is empty when no answer arrives, so it is checked before it is read. A pop-over
    // destroyed too early would show up here or as an answer of another kind.
    auto answer = headless::wait_for(future);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, headless::Answer::Kind::Resolved) << answer->error.dump();
    EXPECT_EQ(answer->result, "null");
    // The empty task takes its turn on the loop after work already queued there, so the removal of
    // the pop-over is not still pending when the window is looked up.
    ASSERT_TRUE(launch.backend().run_on_loop([] {}));
    EXPECT_FALSE(app.get_webview_window("quick-add").has_value());
}

// Launch records `quitting` at the moment the ExitRequested event reaches its hook, so the last
// line proves that the flag was set by then and not just some time before the end. exit_code()
// waits for the loop to finish, which puts that record in place before it is read.
TEST(Application, ExitRequestSetsQuittingAndEndsTheProcess) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    EXPECT_FALSE(launch.app().state<shell::ShellState>()->quitting.load());
    launch.app().exit(0);
    EXPECT_EQ(launch.exit_code(), 0);
    EXPECT_TRUE(launch.quitting_at_exit_request());
}

// The page asks for code 3 and the test later exits with 0. Ending with 0 shows that the refused
// request neither stopped the program nor left its code behind.
TEST(Application, PageExitThroughTheProcessPluginIsRefused) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    // No capability set grants the process plugin's exit, to any window or page.
    auto pending = launch.backend().invoke("main", std::nullopt, "plugin:process|exit", "{\"code\":3}");
    EXPECT_EQ(headless::wait_for(pending)->error_text(), "Command plugin:process|exit not allowed by ACL");
    EXPECT_FALSE(launch.app().state<shell::ShellState>()->quitting.load());
    launch.app().exit(0);
    EXPECT_EQ(launch.exit_code(), 0);
}

// A bare builder registers none of the program's states, so the application's event handler finds
// nothing to mark as quitting. It has to cope with that and let the code through unchanged: 7 in,
// 7 out.
TEST(Application, ExitRequestWithoutDesktopStateChangesNothing) {
    headless::HeadlessOptions options;
    options.on_run_event = on_run_event;
    auto harness = headless::HeadlessApp::start(fw::Builder(), std::move(options));
    ASSERT_TRUE(harness.has_value());
    EXPECT_EQ((*harness)->stop(7), 7);
}

// The failure is limited to the window "main". That neither a tray nor a shortcut exists
// afterwards pins the order of set-up: the window comes first, and its failure ends the rest.
TEST(Application, FailingMainWindowEndsSetUpBeforeTrayAndShortcuts) {
    Launch launch({"/usr/bin/korvane"},
                  [](HeadlessBackend& backend) { backend.fail(Op::BuildWindow, "no display", "main"); });
    EXPECT_EQ(launch.exit_code(), 101);
    // The application was already built when set-up failed, so Launch still holds it and the
    // backend stays readable until the destructor shuts it down.
    std::vector<headless::ExitRecord> exits = launch.backend().exits();
    ASSERT_FALSE(exits.empty());
    EXPECT_EQ(exits.front().code, 101);
    // The text is nested: the program's prefix, then the framework's, then the backend's own "no
    // display".
    EXPECT_EQ(exits.front().message, "Failed to setup app: error encountered during setup hook: no display");
    EXPECT_FALSE(launch.backend().tray(shell::kTrayIconId).has_value());
    EXPECT_TRUE(launch.backend().grabbed_shortcuts().empty());
}

// A tray that cannot be built is as fatal as a missing window: the program ends with 101 instead
// of running on without it.
TEST(Application, FailingTrayEndsSetUpWithTheFrameworkError) {
    Launch launch({"/usr/bin/korvane"},
                  [](HeadlessBackend& backend) { backend.fail(Op::TrayBuild, "no tray host"); });
    EXPECT_EQ(launch.exit_code(), 101);
    std::vector<headless::ExitRecord> exits = launch.backend().exits();
    ASSERT_FALSE(exits.empty());
    EXPECT_EQ(exits.front().message,
              "Failed to setup app: error encountered during setup hook: no tray host");
}

// The windows are cleared in `adjust`, after the default options are made, so run_application
// receives a configuration without any.
TEST(Application, ConfigurationWithoutWindowsIsFatalBeforeBuilding) {
    Launch launch({"/usr/bin/korvane"}, {}, [](LaunchOptions& options) { options.config.windows.clear(); });
    // The backend went with the failed start, so only the exit code is left to see here.
    EXPECT_EQ(launch.exit_code(), 101);
}

// The backend is marked in `prepare`, before the loop thread starts, so start-up sees it from the
// beginning. If the program kept running, exit_code() would give up after kTimeout and return an
// empty value, which is not equal to 0.
TEST(Application, SecondProcessEndsWithZero) {
    Launch launch({"/usr/bin/korvane"},
                  [](HeadlessBackend& backend) { backend.set_secondary_instance(true); });
    EXPECT_EQ(launch.exit_code(), 0);
}

}  // namespace
}  // namespace korvane::app
