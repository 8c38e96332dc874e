/*
 * Checks the commands of the migration's control page and the check on who may report the source
 * page's progress. Commands go through a real dispatcher in a headless app, with a chosen window
 * label and page address, so caller checks are exercised as well as effects. The tests steer the
 * shared start-up state, the files in the migration folder and the set of open windows, then look
 * at answers, phase, status text, windows and restarts. Outside a cold start that may fall back,
 * the ways out are refused; allow_fallback() has to come first where they should work.
 */
#include "migration/migration_control_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "cold_start.h"
#include "commands/command_table.h"
#include "desktop/desktop_state.h"
#include "desktop/identity_broadcast.h"
#include "desktop/main_window_presenter.h"
#include "desktop/service_environment.h"
#include "desktop/startup_phase.h"
#include "desktop/startup_state.h"
#include "desktop/startup_status.h"
#include "framework/app.h"
#include "framework/headless/headless_app.h"
#include "migration/migration_app.h"
#include "migration/source_caller.h"
#include "shell/identity_commands.h"
#include "shell/main_window.h"
#include "shell/shell_state.h"
#include "shell/startup_gate.h"
#include "support/temp_folder.h"
#include "support/test_values.h"

namespace korvane::migration {
namespace {

namespace fs = std::filesystem;
using desktop::StartupPhase;
using test::poison;
using test::url_of;

// An application in the cold start that the migration windows belong to: the shell's start-up
// state, the migration state linked to the shell, the four commands, a main-window template and
// private data and configuration folders. Not set up; each test opens the windows it needs.
class MigrationControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_home = m_folder.emplace("korvane-control").path();

        commands::CommandTable table;
        register_migration_control_commands(table);
        // The table is moved into the dispatcher, so commands have to be registered before this
        // line.
        commands::Dispatcher dispatcher(std::move(table));

        fw::Builder builder;
        builder.manage(std::make_unique<desktop::DesktopState>());
        builder.manage(std::make_unique<shell::ShellState>());
        builder.manage(std::make_unique<DesktopMigrationState>());
        builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
        builder.invoke_handler(dispatcher.invoke_handler());
        desktop::register_main_window_presenter(builder, shell::show_main_window);
        const std::string home = m_home.string();
        // The lambda holds its own copy of the path, since it is handed to the builder and may be
        // called after SetUp's locals are gone.
        builder.environment([home](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_CONFIG_HOME") return home + "/config";
            if (name == "XDG_DATA_HOME") return home + "/data";
            // Other variables read as unset, which keeps the settings of the machine running the
            // tests out of the result.
            return std::nullopt;
        });

        headless::HeadlessOptions options;
        fw::WindowConfig main_template;
        main_template.label = "main";
        main_template.title = "Korvane";
        main_template.width = 1024;
        main_template.height = 768;
        // This is only a template: no main window is open after the start, and the tests rely on
        // that when they check that "main" is absent.
        options.config.windows.push_back(main_template);
        auto harness = headless::HeadlessApp::start(std::move(builder), std::move(options));
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);

        // Needs the running app, because the folder is worked out from its handle. It lies under
        // the temporary home through the environment function above.
        Result<fs::path> root = migration_storage_root(app());
        ASSERT_TRUE(root.has_value()) << root.error();
        m_root = *root;
    }

    void TearDown() override {
        // The app goes before its folder, so it is not left running on deleted files. Both resets
        // are harmless if SetUp ended early and left the harness empty.
        m_harness.reset();
        m_folder.reset();
    }

    fw::App& app() { return m_harness->app(); }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }
    desktop::DesktopStartupState& startup_state() { return *app().state<desktop::DesktopStartupState>(); }

    // Changes the phase alone and does not allow falling back; use allow_fallback() for that. A
    // failed assertion here leaves only this helper, and the calling test goes on.
    void set_phase(StartupPhase phase) {
        ASSERT_TRUE(
            startup_state().phase.with_lock([&](StartupPhase& stored) { stored = phase; }).has_value());
    }
    // What no start does: a cold start that may fall back to the remote pages.
    void allow_fallback() { testing::allow_cold_start_fallback(startup_state()); }
    std::string status_message() { return testing::startup_status_message(startup_state()); }

    fw::WindowHandle open_window(const std::string& label, const Url& page) {
        return test::open_test_window(app(), label, page);
    }
    Url control_page() { return url_of(std::string(desktop::kMigrationControlPageUrl)); }
    // The text is appended to the service origin as it stands, so it must begin with a slash:
    // "/today" gives the origin followed by /today.
    Url source_page(const std::string& rest = "/desktop-migration") {
        return url_of(desktop::service_origin(app()) + rest);
    }

    // Always sends the control window's label with the exact control page address, the pair the
    // commands accept. Tests of foreign callers use m_harness->call directly.
    headless::Answer control(const std::string& command) {
        return m_harness->call("offline-migration-control", control_page(), command);
    }
    // The arguments are raw JSON text, so a test can leave out a key, as "{}" does.
    headless::Answer progress(const std::string& label, const std::string& args) {
        return m_harness->call(label, std::nullopt, "desktop_migration_source_progress", args);
    }

    void write_file(const std::string& name, const std::string& text) {
        fs::create_directories(m_root);
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before the next command runs. An existing file is replaced.
        std::ofstream(m_root / name, std::ios::binary | std::ios::trunc) << text;
    }

    // Optional so that SetUp can create the folder and TearDown can remove it at a chosen moment.
    // It is declared before m_harness, so plain destruction would also drop the app first.
    std::optional<test::TempFolder> m_folder;
    fs::path m_home;
    fs::path m_root;
    std::unique_ptr<headless::HeadlessApp> m_harness;
};

TEST_F(MigrationControlTest, ThisReleaseShowsTheStatusAndRefusesBothWaysOut) {
    open_window("offline-migration-control", control_page());
    // Being in ColdStart is not enough to get out: without permission to fall back, both phases
    // give the same refusals.
    for (StartupPhase phase : {StartupPhase::RemoteEntry, StartupPhase::ColdStart}) {
        SCOPED_TRACE(static_cast<int>(phase));
        set_phase(phase);
        headless::Answer status = control("desktop_migration_status");
        ASSERT_TRUE(status.ok()) << status.error_text();
        // Compared as text, so the order of the keys and the absence of further fields are part of
        // what is checked.
        EXPECT_EQ(status.result, R"({"message":"正在准备本机入口…","stalled":false,"canContinue":false})");
        EXPECT_EQ(control("desktop_migration_retry").error_text(), "MIGRATION_RETRY_DENIED");
        EXPECT_EQ(control("desktop_migration_continue_legacy").error_text(),
                  "MIGRATION_LEGACY_FALLBACK_DENIED");
        // A refused command must leave the phase as it found it.
        EXPECT_EQ(desktop::startup_phase(app()), phase);
    }
    EXPECT_TRUE(backend().restarts().empty());
    EXPECT_TRUE(app().get_webview_window("offline-migration-control").has_value());
    EXPECT_FALSE(app().get_webview_window("main").has_value());
}

TEST_F(MigrationControlTest, ForeignCallersAreRefusedBeforeAnythingElse) {
    // With falling back allowed, retry and continue would succeed for the right caller, so the
    // refusals below come from the caller check and not from the state.
    allow_fallback();
    open_window("offline-migration-control", control_page());
    open_window("offline-migration-source", source_page());
    for (const char* command :
         {"desktop_migration_status", "desktop_migration_retry", "desktop_migration_continue_legacy"}) {
        SCOPED_TRACE(command);
        // Right window, wrong page: a query added to the control page's address is enough to be
        // refused. The second call below turns this round, with the right address from the wrong
        // window.
        const Url with_query = url_of(std::string(desktop::kMigrationControlPageUrl) + "?x=1");
        EXPECT_EQ(m_harness->call("offline-migration-control", with_query, command).error_text(),
                  "DESKTOP_CALLER_DENIED");
        EXPECT_EQ(m_harness->call("offline-migration-source", control_page(), command).error_text(),
                  "DESKTOP_CALLER_DENIED");
    }
    EXPECT_TRUE(backend().restarts().empty());
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::ColdStart);
}

TEST_F(MigrationControlTest, RetryRestartsWithoutAnAnswerWhenFallingBackIsAllowed) {
    allow_fallback();
    open_window("offline-migration-control", control_page());
    // Uses invoke and not call, because the command ends the program instead of answering. The
    // pending answer is looked at only after the exit, when it has settled as Unanswered.
    auto answer = m_harness->invoke("offline-migration-control", control_page(), "desktop_migration_retry");
    ASSERT_TRUE(m_harness->wait_for_exit().has_value());
    EXPECT_EQ(backend().restarts().size(), 1u);
    EXPECT_EQ(headless::wait_for(answer)->kind, headless::Answer::Kind::Unanswered);
}

TEST_F(MigrationControlTest, ContinuingLeavesTheMigrationForTheRemotePages) {
    allow_fallback();
    // The leftover run is an empty object, without a run id or phase; continuing still has to
    // delete it.
    write_file("pending.json", "{}");
    open_window("offline-migration-source", source_page());
    open_window("offline-migration-control", control_page());

    headless::Answer answer = control("desktop_migration_continue_legacy");
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    EXPECT_EQ(answer.result, "null");
    // An empty task is run on the event loop to let work queued there by the command finish before
    // the windows are checked.
    backend().run_on_loop([] {});

    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::RemoteEntry);
    EXPECT_FALSE(fs::exists(m_root / "pending.json"));
    EXPECT_FALSE(app().get_webview_window("offline-migration-source").has_value());
    EXPECT_FALSE(app().get_webview_window("offline-migration-control").has_value());
    // The window did not exist before the command. It has to be created, shown and already pointed
    // at the remote /today page.
    std::optional<headless::WindowState> main = backend().window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_TRUE(main->visible);
    ASSERT_TRUE(main->url.has_value());
    EXPECT_EQ(main->url->href(), desktop::service_origin(app()) + "/today");
}

TEST_F(MigrationControlTest, ContinuingThatCannotLeaveGoesBackToColdStart) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* error;
    };
    // The order matters. The poisoned lock stays poisoned, and activated.json from the first case
    // is still there in the second, where the lock's error is the one answered. With the cases
    // swapped, the activated host would report MIGRATION_STATE_UNAVAILABLE too.
    const Case cases[] = {
        {"activated host", [this] { write_file("activated.json", R"({"schemaVersion":1,"runId":"r"})"); },
         "MIGRATION_LEGACY_FALLBACK_DENIED"},
        {"poisoned run lock", [this] { poison(app().state<DesktopMigrationState>()->run_lock); },
         "MIGRATION_STATE_UNAVAILABLE"},
    };
    open_window("offline-migration-source", source_page());
    open_window("offline-migration-control", control_page());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set again for each case, so that both begin from the same start-up state whatever the
        // refused command before did to it.
        allow_fallback();
        c.arrange();
        EXPECT_EQ(control("desktop_migration_continue_legacy").error_text(), c.error);
        backend().run_on_loop([] {});
        // The failed attempt must end in ColdStart, not RemoteEntry, with both migration windows
        // kept so that the user still has a page to act from.
        EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::ColdStart);
        EXPECT_TRUE(app().get_webview_window("offline-migration-source").has_value());
        EXPECT_TRUE(app().get_webview_window("offline-migration-control").has_value());
        EXPECT_FALSE(app().get_webview_window("main").has_value());
    }
}

TEST_F(MigrationControlTest, SourceCallerIsTheSourcePageDuringAFallbackColdStart) {
    fw::WindowHandle source = open_window("offline-migration-source", source_page());
    const std::string origin = desktop::service_origin(app());
    // Runs the check afresh on the same window handle, so it sees whatever phase, windows and page
    // address the test has set by then.
    auto check = [&] { return check_migration_source_caller(app(), source); };

    // Not a cold start that may fall back.
    set_phase(StartupPhase::ColdStart);
    // The window and its page are already right here; only the permission to fall back is lacking.
    // The same call succeeds after allow_fallback().
    EXPECT_EQ(check().error(), "MIGRATION_REQUIRES_COLD_START");
    allow_fallback();
    ASSERT_TRUE(check().has_value());
    // On success the caller gets the service origin without the page's path.
    EXPECT_EQ(*check(), origin);

    // Another window, or a planner window open, is outside the cold start as well.
    fw::WindowHandle other = open_window("offline-migration-target", source_page());
    // The page is right and only the label differs. This window stays open to the end of the test,
    // and the later MIGRATION_CALLER_DENIED answers show that it does not count as a planner
    // window.
    EXPECT_EQ(check_migration_source_caller(app(), other).error(), "MIGRATION_REQUIRES_COLD_START");
    for (const char* planner : {"main", "quick-add", "tray"}) {
        SCOPED_TRACE(planner);
        fw::WindowHandle window = open_window(planner, source_page("/today"));
        EXPECT_EQ(check().error(), "MIGRATION_REQUIRES_COLD_START");
        // Each planner window is gone before the next opens, so every label is tested alone. After
        // the last one the cold start holds again, which the page checks below need to get past
        // the first refusal.
        ASSERT_TRUE(window.destroy().has_value());
        backend().run_on_loop([] {});
    }

    // The page must be exactly the service's migration page.
    for (const std::string& page :
         {origin + "/desktop-migration/", origin + "/desktop-migration?", origin + "/desktop-migration#",
          origin + "/desktop-migration?step=2", origin + ":8443/desktop-migration",
          std::string("http://") + url_of(origin).hostname() + "/desktop-migration",
          desktop::service_origin(app()) + "/Desktop-Migration"}) {
        // The addresses differ by one detail each: a trailing slash, an empty query, an empty
        // fragment, a filled query, a port, the scheme or the case of the path. Comparing only the
        // path would let several of them through.
        SCOPED_TRACE(page);
        ASSERT_TRUE(backend().set_page_url("offline-migration-source", url_of(page)));
        EXPECT_EQ(check().error(), "MIGRATION_CALLER_DENIED");
    }
    // A page address that cannot be read counts as a wrong page, not as an error of its own.
    ASSERT_TRUE(backend().set_page_url_unreadable("offline-migration-source", "unreadable"));
    EXPECT_EQ(check().error(), "MIGRATION_CALLER_DENIED");
}

TEST_F(MigrationControlTest, SourceProgressReadsItsArgumentThenChecksItsCaller) {
    allow_fallback();
    open_window("offline-migration-source", source_page());
    open_window("offline-migration-control", control_page());

    // The argument is refused first, whoever calls.
    for (const char* label : {"offline-migration-source", "offline-migration-control"}) {
        SCOPED_TRACE(label);
        // The control window, which may not report progress, gets the same text as the source
        // window, which shows that the argument is read before the caller is checked.
        EXPECT_EQ(progress(label, "{}").error_text(),
                  "invalid args `failed` for command `desktop_migration_source_progress`: command "
                  "desktop_migration_source_progress missing required key failed");
    }
    EXPECT_EQ(status_message(), desktop::kInitialStartupStatus);

    // Now the argument is valid and the caller is refused. The window is judged before its page:
    // the answer is the cold-start error, although the control page is not the migration page
    // either.
    EXPECT_EQ(progress("offline-migration-control", R"({"failed":true})").error_text(),
              "MIGRATION_REQUIRES_COLD_START");
    // The refused report must not reach the status text that the control page shows.
    EXPECT_EQ(status_message(), desktop::kInitialStartupStatus);

    headless::Answer failed = progress("offline-migration-source", R"({"failed":true})");
    ASSERT_TRUE(failed.ok()) << failed.error_text();
    EXPECT_EQ(failed.result, "null");
    EXPECT_EQ(status_message(), "暂时无法准备本机入口。请先登录并确认网络，或继续使用当前功能。");

    // A later report without failure replaces the failure message, so the status follows the
    // latest accepted report.
    ASSERT_TRUE(progress("offline-migration-source", R"({"failed":false})").ok());
    EXPECT_EQ(status_message(), "正在读取已有任务与文件…");
}

}  // namespace
}  // namespace korvane::migration
