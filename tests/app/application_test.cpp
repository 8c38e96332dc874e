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
#include "app/notification_services.h"
#include "framework/app_core.h"
#include "framework/headless/headless_app.h"
#include "framework/headless/headless_backend.h"
#include "shell/desktop_state.h"
#include "shell/identity_flush.h"
#include "shell/startup_state.h"
#include "shell/tray.h"

namespace korvane::app {
namespace {

using headless::HeadlessBackend;
using headless::Op;

constexpr std::chrono::seconds kTimeout{30};

// One launch of the program on a loop thread of its own, as its main() would do it.
class Launch {
public:
    explicit Launch(std::vector<std::string> args, std::function<void(HeadlessBackend&)> prepare = {},
                    std::function<void(LaunchOptions&)> adjust = {}) {
        m_home = std::filesystem::temp_directory_path() /
                 ("korvane-app-test-" + std::to_string(::getpid()) + "-" + std::to_string(++s_counter));
        std::filesystem::create_directories(m_home);
        const std::string home = m_home.string();
        LaunchOptions options = default_launch_options(std::move(args));
        options.env = [home](const std::string& name) -> std::optional<std::string> {
            if (name == "HOME") return home;
            return std::nullopt;
        };
        auto ready = std::make_shared<std::promise<void>>();
        m_ready = ready->get_future();
        options.on_run_event = [this, ready](fw::App& app, const fw::RunEvent& event) {
            if (event.kind == fw::RunEventKind::ExitRequested) {
                auto* state = app.state<shell::DesktopState>();
                m_quitting_at_exit_request = state != nullptr && state->quitting.load();
            }
            if (event.kind == fw::RunEventKind::Ready) ready->set_value();
        };
        options.on_built = [this](const fw::App& app) { m_app = app; };
        if (adjust) adjust(options);

        auto backend = std::make_unique<HeadlessBackend>();
        m_backend = backend.get();
        if (prepare) prepare(*backend);
        m_exit = m_exit_promise.get_future().share();
        m_loop = std::thread([this, backend = std::move(backend), options = std::move(options)]() mutable {
            m_exit_promise.set_value(run_application(std::move(backend), std::move(options)));
        });
    }

    ~Launch() {
        if (m_app && m_exit.wait_for(std::chrono::seconds(0)) != std::future_status::ready) m_app->exit(0);
        m_loop.join();
        if (m_app) m_app->core()->shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(m_home, ignored);
    }

    bool ready() { return m_ready.wait_for(kTimeout) == std::future_status::ready; }
    std::optional<int> exit_code() {
        if (m_exit.wait_for(kTimeout) != std::future_status::ready) return std::nullopt;
        return m_exit.get();
    }
    fw::App& app() { return *m_app; }
    HeadlessBackend& backend() { return *m_backend; }
    bool quitting_at_exit_request() const { return m_quitting_at_exit_request; }

private:
    static inline int s_counter = 0;
    std::filesystem::path m_home;
    HeadlessBackend* m_backend = nullptr;  // owned by the application; valid until shutdown
    std::optional<fw::App> m_app;
    std::future<void> m_ready;
    std::promise<int> m_exit_promise;
    std::shared_future<int> m_exit;
    std::thread m_loop;
    std::atomic<bool> m_quitting_at_exit_request{false};
};

bool main_visible(HeadlessBackend& backend) {
    auto window = backend.window("main");
    return window && window->visible;
}

TEST(Application, AssemblesStatesPluginsAndSchemesInOrder) {
    std::vector<std::string> states;
    Launch launch({"/usr/bin/korvane"}, {}, [&](LaunchOptions& options) {
        options.on_state_registered = [&](std::string_view name) { states.emplace_back(name); };
    });
    ASSERT_TRUE(launch.ready());
    EXPECT_EQ(states, (std::vector<std::string>{"DesktopState", "DesktopHttpState", "DesktopLoginState",
                                                "DesktopDownloadState", "DesktopUploadState",
                                                "DesktopMigrationState", "DesktopSyncState",
                                                "DesktopStartupState", "DesktopLocalAttachmentState"}));
    EXPECT_NE(launch.app().state<NotificationState>(), nullptr);

    std::vector<std::string> plugins;
    for (const fw::PluginConfig& plugin : launch.app().plugins())
        plugins.push_back(plugin.name);
    EXPECT_EQ(plugins, (std::vector<std::string>{"clipboard-manager", "updater", "process", "opener",
                                                 "positioner", "window-state"}));
    EXPECT_EQ(launch.app().plugins().back().settings["denylist"],
              Json({"quick-add", "tray", "main", "developer-settings", "offline-migration-control",
                    "offline-migration-source", "offline-migration-target"}));
    EXPECT_EQ(launch.backend().scheme_names(),
              (std::vector<std::string>{"korvane-start", "korvane-settings", "korvane-migration"}));
}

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
        Launch launch(c.args);
        ASSERT_TRUE(launch.ready());
        ASSERT_TRUE(launch.backend().window("main").has_value());
        EXPECT_EQ(main_visible(launch.backend()), c.shown);
        EXPECT_EQ(launch.backend().window("main")->focused, c.shown);
        // The tray is set up either way.
        EXPECT_TRUE(launch.backend().tray(shell::kTrayIconId).has_value());
    }
}

TEST(Application, SecondLaunchShowsTheMainWindowUnlessInBackground) {
    Launch launch({"/usr/bin/korvane", "--background"});
    ASSERT_TRUE(launch.ready());
    HeadlessBackend& backend = launch.backend();

    ASSERT_TRUE(backend.trigger_second_instance({"/usr/bin/korvane", "--background"}, "/"));
    EXPECT_FALSE(main_visible(backend));
    ASSERT_TRUE(backend.trigger_second_instance({"/usr/bin/korvane", "--BACKGROUND"}, "/"));
    EXPECT_TRUE(main_visible(backend));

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
    ASSERT_TRUE(app.state<shell::DesktopStartupState>()->phase.with_lock(
        [](shell::StartupPhase& phase) { phase = shell::StartupPhase::LocalEntry; }));
    shell::broadcast_identity_revoked(app);

    auto future =
        launch.backend().invoke("quick-add", std::nullopt, "desktop_local_identity_flushed", "{\"epoch\":1}");
    auto answer = headless::wait_for(future);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, headless::Answer::Kind::Resolved) << answer->error.dump();
    EXPECT_EQ(answer->result, "null");
    ASSERT_TRUE(launch.backend().run_on_loop([] {}));
    EXPECT_FALSE(app.get_webview_window("quick-add").has_value());
}

TEST(Application, ExitRequestSetsQuittingAndEndsTheProcess) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    EXPECT_FALSE(launch.app().state<shell::DesktopState>()->quitting.load());
    launch.app().exit(0);
    EXPECT_EQ(launch.exit_code(), 0);
    EXPECT_TRUE(launch.quitting_at_exit_request());
}

TEST(Application, PageExitThroughTheProcessPluginSetsQuitting) {
    Launch launch({"/usr/bin/korvane"});
    ASSERT_TRUE(launch.ready());
    auto pending = launch.backend().invoke("main", std::nullopt, "plugin:process|exit", "{\"code\":3}");
    EXPECT_EQ(launch.exit_code(), 3);
    EXPECT_TRUE(launch.quitting_at_exit_request());
}

TEST(Application, ExitRequestWithoutDesktopStateChangesNothing) {
    headless::HeadlessOptions options;
    options.on_run_event = on_run_event;
    auto harness = headless::HeadlessApp::start(fw::Builder(), std::move(options));
    ASSERT_TRUE(harness.has_value());
    EXPECT_EQ((*harness)->stop(7), 7);
}

TEST(Application, FailingMainWindowEndsSetUpBeforeTrayAndShortcuts) {
    Launch launch({"/usr/bin/korvane"},
                  [](HeadlessBackend& backend) { backend.fail(Op::BuildWindow, "no display", "main"); });
    EXPECT_EQ(launch.exit_code(), 101);
    std::vector<headless::ExitRecord> exits = launch.backend().exits();
    ASSERT_FALSE(exits.empty());
    EXPECT_EQ(exits.front().code, 101);
    EXPECT_EQ(exits.front().message, "Failed to setup app: error encountered during setup hook: no display");
    EXPECT_FALSE(launch.backend().tray(shell::kTrayIconId).has_value());
    EXPECT_TRUE(launch.backend().grabbed_shortcuts().empty());
}

TEST(Application, FailingTrayEndsSetUpWithTheFrameworkError) {
    Launch launch({"/usr/bin/korvane"},
                  [](HeadlessBackend& backend) { backend.fail(Op::TrayBuild, "no tray host"); });
    EXPECT_EQ(launch.exit_code(), 101);
    std::vector<headless::ExitRecord> exits = launch.backend().exits();
    ASSERT_FALSE(exits.empty());
    EXPECT_EQ(exits.front().message,
              "Failed to setup app: error encountered during setup hook: no tray host");
}

TEST(Application, ConfigurationWithoutWindowsIsFatalBeforeBuilding) {
    Launch launch({"/usr/bin/korvane"}, {}, [](LaunchOptions& options) { options.config.windows.clear(); });
    // The backend went with the failed start, so only the exit code is left to see here.
    EXPECT_EQ(launch.exit_code(), 101);
}

TEST(Application, SecondProcessEndsWithZero) {
    Launch launch({"/usr/bin/korvane"},
                  [](HeadlessBackend& backend) { backend.set_secondary_instance(true); });
    EXPECT_EQ(launch.exit_code(), 0);
}

}  // namespace
}  // namespace korvane::app
