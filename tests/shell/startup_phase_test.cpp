/*
 * Exercises the start-up phase and what depends on it: the entry addresses, which pages count as
 * the app's own, and the gate that is asked before a window is opened. The fixture runs no set-up
 * hook, so each test begins in ColdStart; set_phase() writes another phase directly, while
 * start_main_entry() and the gate change it themselves. The gate answers whether the caller may go
 * on with its window, and on a refusal it can bring another window forward or start the main
 * entry. The results are read from the headless backend's windows.
 */
#include "shell/startup_gate.h"

#include <gtest/gtest.h>

#include "base/diagnostics.h"
#include "desktop/page_urls.h"
#include "desktop/service_environment.h"
#include "desktop/startup_phase.h"
#include "shell/main_window.h"
#include "shell_fixture.h"

namespace korvane::shell {
namespace {

using testing::local_page;
using testing::poison;
using testing::service_page;
using testing::url_of;

class StartupPhaseTest : public testing::ShellTest {};

TEST_F(StartupPhaseTest, MainEntryEntersRemoteEntryAndShowsTheMainWindow) {
    EXPECT_EQ(desktop::startup_phase(app()), desktop::StartupPhase::ColdStart);
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Shown).has_value());
    EXPECT_EQ(desktop::startup_phase(app()), desktop::StartupPhase::RemoteEntry);

    std::optional<headless::WindowState> main = backend().window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    ASSERT_TRUE(main->url.has_value());
    EXPECT_EQ(main->url->href(), desktop::service_origin(app()) + "/today");
}

TEST_F(StartupPhaseTest, BackgroundMainEntryBuildsTheWindowHidden) {
    // The phase moves on just as for a visible start; only showing and focusing are left out.
    ASSERT_TRUE(start_main_entry(app(), MainWindowStart::Background).has_value());
    EXPECT_EQ(desktop::startup_phase(app()), desktop::StartupPhase::RemoteEntry);
    std::optional<headless::WindowState> main = backend().window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_FALSE(main->visible);
    EXPECT_FALSE(main->focused);
}

TEST_F(StartupPhaseTest, MainEntryReportsTheFirstFailingWindowStep) {
    // Only showing the window "main" fails, and the backend's text must reach the caller
    // unchanged.
    backend().fail(headless::Op::Show, "show failed", "main");
    Result<void> started = start_main_entry(app(), MainWindowStart::Shown);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "show failed");
    // Focusing is not tried after a failed show.
    for (const headless::WindowOpRecord& op : backend().window_ops())
        EXPECT_NE(op.op, "set_focus");
}

// RemoteEntry is the only phase whose base is the service's origin; the others, ColdStart among
// them, use the local one.
TEST_F(StartupPhaseTest, EntryUrlAppendsThePathToTheBaseOfThePhase) {
    static const struct {
        desktop::StartupPhase phase;
        bool remote;
    } phases[] = {{desktop::StartupPhase::ColdStart, false},
                  {desktop::StartupPhase::RemoteEntry, true},
                  {desktop::StartupPhase::LocalEntry, false},
                  {desktop::StartupPhase::IdentityLocked, false}};
    for (const auto& p : phases) {
        SCOPED_TRACE(static_cast<int>(p.phase));
        set_phase(p.phase);
        const std::string base = p.remote ? desktop::production_service_origin() : desktop::local_origin();
        Result<Url> today = desktop::entry_url(app(), "/today");
        ASSERT_TRUE(today.has_value());
        EXPECT_EQ(today->href(), base + "/today");
        // No separator is added: the path is appended as it is.
        Result<Url> bare = desktop::entry_url(app(), "x");
        ASSERT_TRUE(bare.has_value());
        // The x lands directly behind the origin, so the expected text is parsed as well, to
        // compare both in the form the URL parser gives them.
        EXPECT_EQ(bare->href(), url_of(base + "x").href());
    }
    set_phase(desktop::StartupPhase::RemoteEntry);
    // Behind the origin this reads as a port, and 99999 is above the highest port, 65535, so the
    // joined text is not a valid URL.
    Result<Url> invalid = desktop::entry_url(app(), ":99999/");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(), "DESKTOP_URL_INVALID");
}

TEST_F(StartupPhaseTest, EntryWindowUrlKindFollowsThePhase) {
    set_phase(desktop::StartupPhase::RemoteEntry);
    Result<EntryWindowUrl> remote = entry_window_url(app(), "quick-add", "/desktop/quick-add");
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(remote->kind, EntryKind::External);

    set_phase(desktop::StartupPhase::LocalEntry);
    Result<EntryWindowUrl> local = entry_window_url(app(), "quick-add", "/desktop/quick-add");
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->kind, EntryKind::AppProtocol);
    EXPECT_EQ(local->url.href(), desktop::local_origin() + "/desktop/quick-add");
    // The address handed to the webview is resolved with the local scheme and must give the same
    // URL as the `url` field, so the two cannot drift apart.
    Result<Url> resolved = local->webview_url().resolve(build_config::kLocalScheme);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->href(), local->url.href());

    // entry_url() still gives a local address in this phase, as the test above shows, but an entry
    // window is refused one.
    set_phase(desktop::StartupPhase::IdentityLocked);
    Result<EntryWindowUrl> pending = entry_window_url(app(), "tray", "/desktop/tray");
    ASSERT_FALSE(pending.has_value());
    EXPECT_EQ(pending.error(), "DESKTOP_STARTUP_PENDING");
}

TEST_F(StartupPhaseTest, GateInColdStartBringsAMigrationWindowForward) {
    // A window from open_window() starts hidden, as the next test relies on, so its being visible
    // below is the gate's doing.
    open_window("offline-migration-target", local_page("/migration"));
    // Even "main" is refused: while a migration window exists in ColdStart, the gate neither
    // builds the main window nor changes the phase.
    EXPECT_FALSE(startup_window_gate(app(), "main"));

    std::optional<headless::WindowState> target = backend().window("offline-migration-target");
    ASSERT_TRUE(target.has_value());
    EXPECT_TRUE(target->visible);
    EXPECT_TRUE(target->focused);
    EXPECT_FALSE(backend().window("main").has_value());
    EXPECT_EQ(desktop::startup_phase(app()), desktop::StartupPhase::ColdStart);
}

TEST_F(StartupPhaseTest, GatePrefersTheMigrationControlWindow) {
    // The target is opened first, so the control window is not chosen merely for being the older
    // one.
    open_window("offline-migration-target", local_page("/migration"));
    open_window("offline-migration-control", url_of("korvane-migration://localhost/"));
    EXPECT_FALSE(startup_window_gate(app(), "quick-add"));
    EXPECT_TRUE(backend().window("offline-migration-control")->visible);
    EXPECT_FALSE(backend().window("offline-migration-target")->visible);
}

TEST_F(StartupPhaseTest, GateInColdStartWithoutMigrationWindowStartsTheMainEntry) {
    // The answer is false although the main entry starts: the caller must not build its quick-add
    // window, and the main window appears in its place.
    EXPECT_FALSE(startup_window_gate(app(), "quick-add"));
    EXPECT_EQ(desktop::startup_phase(app()), desktop::StartupPhase::RemoteEntry);
    std::optional<headless::WindowState> main = backend().window("main");
    ASSERT_TRUE(main.has_value());
    EXPECT_TRUE(main->visible);
    EXPECT_TRUE(main->focused);
    EXPECT_FALSE(backend().window("quick-add").has_value());
}

TEST_F(StartupPhaseTest, GateWhileIdentityLockedAdmitsOnlyTheMainWindow) {
    set_phase(desktop::StartupPhase::IdentityLocked);
    open_window("main", local_page());
    EXPECT_TRUE(startup_window_gate(app(), "main"));
    // Admission alone does not show the window; that is left to the caller. A refusal, as for
    // quick-add below, does bring the main window forward.
    EXPECT_FALSE(backend().window("main")->visible);

    EXPECT_FALSE(startup_window_gate(app(), "quick-add"));
    EXPECT_TRUE(backend().window("main")->visible);
    EXPECT_TRUE(backend().window("main")->focused);
    EXPECT_FALSE(startup_window_gate(app(), "tray"));
    EXPECT_EQ(desktop::startup_phase(app()), desktop::StartupPhase::IdentityLocked);
}

// Reading a poisoned phase falls back to ColdStart, while changing it reports an error. The gate
// therefore takes the ColdStart path, finds no migration window and tries the main entry, which
// fails. The error ends up as one diagnostic line, and the answer is false with no window built.
TEST_F(StartupPhaseTest, PoisonedPhaseReadsAsColdStartAndRefusesEveryWindow) {
    poison(startup_state().phase);
    EXPECT_EQ(desktop::startup_phase(app()), desktop::StartupPhase::ColdStart);

    Result<void> started = start_main_entry(app(), MainWindowStart::Shown);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "DESKTOP_STATE_UNAVAILABLE");

    ScopedDiagCapture capture;
    EXPECT_FALSE(startup_window_gate(app(), "main"));
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"恢复迁移窗口失败: DESKTOP_STATE_UNAVAILABLE"});
    EXPECT_FALSE(backend().window("main").has_value());
}

TEST_F(StartupPhaseTest, OwnPagesDependOnThePhase) {
    const Url local = local_page();
    const Url start_page = url_of("korvane-start://localhost/");
    const Url service = service_page();
    const Url foreign = url_of("https://elsewhere.test/");
    // In ColdStart not even the local page is the app's own. RemoteEntry accepts the local, start
    // and service pages; LocalEntry and IdentityLocked accept the local one alone. The foreign
    // page is refused in all four phases.
    static const struct {
        desktop::StartupPhase phase;
        bool local, start_page, service, foreign;
    } cases[] = {
        {desktop::StartupPhase::ColdStart, false, false, false, false},
        {desktop::StartupPhase::RemoteEntry, true, true, true, false},
        {desktop::StartupPhase::LocalEntry, true, false, false, false},
        {desktop::StartupPhase::IdentityLocked, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        set_phase(c.phase);
        EXPECT_EQ(desktop::is_own_page_url(app(), local), c.local);
        EXPECT_EQ(desktop::is_own_page_url(app(), start_page), c.start_page);
        EXPECT_EQ(desktop::is_own_page_url(app(), service), c.service);
        EXPECT_EQ(desktop::is_own_page_url(app(), foreign), c.foreign);
    }
    // In local entry port and credentials are not looked at.
    set_phase(desktop::StartupPhase::LocalEntry);
    EXPECT_TRUE(desktop::is_own_page_url(
        app(), url_of(build_config::kLocalScheme + std::string("://u:p@localhost:5/x"))));
}

}  // namespace
}  // namespace korvane::shell
