// The embedded front end in the real engine: the application (as the program assembles it, on the
// GTK backend, in this process) with the front end from the asset table, against the dev service.
// One test walks the whole way, since each start of the program costs seconds:
//
//   1. local entry without an identity (the bootstrap record names no owner the page holds): the
//      main window's "/today" shows the landing page and sends no "/api/" request through the bridge;
//   2. the login window signs in (the dev service signs in by itself) and the front end's hand-over
//      (revocation, flush report, reset, commit) brings the main window back to "/today", which
//      bootstraps, verifies the session through the bridge and syncs;
//   3. a thing typed into "/today" (keys through xdotool) reaches the service;
//   4. a burst of five changes at the service is one refetch;
//   5. clicks on the sidebar's links go to "/tasks" and back without reloading the page;
//   6. a 401 opens the session-rejected dialog, whose button opens the login window; the sign-in that
//      follows is handed over in place and the sync runs again;
//   7. the tray window's page bootstraps on "/desktop/tray?x" and syncs once shown;
//   8. a revocation makes every window (main and tray) save and report its flush, and the main
//      window's landing page signs in again, back to "/today" with the data intact.
//
// The walk waits on what it can see (requests, reports, window URLs, the native flush record, the
// pages' elements and focus) and clicks the pages' elements by name (page_probe.h). The one
// open-ended wait is for the request log to stay quiet: a sync settles, or a second refetch of a burst
// would have come, within a few seconds of the debounce.
//
// What the pages do is seen at the service (its request log and reports) and in the windows the
// program opens; screenshots go to <build>/test-artifacts. Needs the demo configuration (service host
// on loopback, the dev service's certificate trusted by WebKit); in a product configuration it skips.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/identity_broadcast.h"
#include "desktop/startup_phase.h"
#include "desktop/window_labels.h"
#include "gtk/dev_service_fixture.h"
#include "gtk/frontend_walk.h"
#include "shell/popovers.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
// The walks' shared support (frontend_walk.h), by name.
using namespace gtk::testing;

constexpr const char* kUserName = "Front End User";
constexpr const char* kLoginWindow = "desktop-login";
// The elements the walk presses (page_probe.h): the sidebar's first two route links and the sign-in
// buttons of the session-rejected dialog and the landing page,
// which take the focus when they show.
const gtk::testing::PageElement kTodayLink{"nav[aria-label=main] a", "今天"};
const gtk::testing::PageElement kTasksLink{"nav[aria-label=main] a", "任务"};
const gtk::testing::PageElement kDialogSignIn{"[role=dialog] button", "重新登录"};
const gtk::testing::PageElement kLandingSignIn{".landing button", "重新登录"};

int run(const std::string& command) {
    return gtk::testing::run_command(command);
}

TEST(DesktopProgram, TheFrontEndSignsInSyncsThroughTheBridgeAndSurvivesARevocation) {
    std::unique_ptr<devservice::DevService> service = gtk::testing::start_demo_service(kUserName);
    if (!service) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    const std::string user = dev_user_id(kUserName);

    test::TempFolder home{"korvane-gtk-frontend"};
    FrontEndRun run_state(*service);
    auto walk = [&](FrontEndWalk& walking) {
        auto the_app = [&] { return walking.app(); };
        auto window = [&](const char* label) { return walking.window(label); };
        auto window_path = [&](const char* label) { return walking.window_path(label); };
        auto fail = [&](const std::string& what) { return walking.fail(what); };
        auto lists = [&] { return run_state.count(FrontEndRun::things_list); };
        auto streams = [&] { return run_state.count(FrontEndRun::sync_stream); };
        // What the main page and the login window show after a key that opened nothing: whether the
        // dialog is still there and which element has the keyboard, the toasts, and the login window.
        auto where_the_key_went = [&]() -> std::string {
            std::string seen = "the login window: ";
            seen += walking.visible(kLoginWindow) ? "shown at \"" + window_path(kLoginWindow) + "\""
                    : window(kLoginWindow)        ? "hidden"
                                                  : "none";
            if (std::optional<fw::WindowHandle> login = window(kLoginWindow)) {
                Result<Json> login_page = gtk::testing::page_value(
                    *login, "document.body ? document.body.innerText.slice(0, 600) : null");
                seen += ", showing " + (login_page ? login_page->dump() : login_page.error());
            }
            std::optional<fw::WindowHandle> main = window("main");
            if (!main) return seen + "; no main window";
            Result<Json> page = gtk::testing::page_value(
                *main,
                "({path: location.pathname, focused: document.hasFocus(), dialog: "
                "!!document.querySelector('[role=dialog]'), active: document.activeElement ? "
                "document.activeElement.outerHTML.slice(0, 200) : null, toasts: "
                "[...document.querySelectorAll('[role=status], [role=alert], .toast')].map((e) => "
                "e.textContent)})");
            return seen + "; the main page: " + (page ? page->dump() : page.error());
        };
        auto step = [&]() -> bool {
            // 1-2: the sign-in and the hand-over into the planner.
            if (!wait_until([&] { return service->sign_ins() > 0; }, 90s)) return fail("no sign-in");
            const std::size_t before_handover = run_state.count(FrontEndRun::from_pages);
            if (before_handover != 0)
                fail("the landing page sent " + std::to_string(before_handover) + " /api/ requests");
            if (!wait_until([&] { return lists() > 0; }, 60s)) return fail("no sync after the hand-over");
            if (window_path("main") != "/today") fail("the main window shows " + window_path("main"));
            if (!run_state.wait_quiet(1500ms, 30s)) return fail("the first sync did not settle");
            walking.screenshot_after_frame("main", "frontend-today.png");

            // 3: a thing typed into "/today". The service's echo of the new row ("changed") is
            // refetched about a second later; the walk goes on once every page request has settled.
            if (!walking.ok(walking.focus("main", gtk::testing::kAddThingInput))) return false;
            (void)run("xdotool type --delay 30 'Buy milk' && xdotool key Return");
            if (!wait_until(
                    [&] {
                        return run_state.count([](const devservice::DevRequest& r) {
                            return r.path.find("things.upsert") != std::string::npos &&
                                   r.body.find("Buy milk") != std::string::npos;
                        }) > 0;
                    },
                    30s))
                return fail("the typed thing did not reach the service");
            if (!run_state.wait_quiet(2s, 30s)) return fail("the sync after the typed thing did not settle");

            // 4: a burst of changes is one refetch (after the debounce, nothing more comes).
            const std::size_t before_burst = run_state.api_request_count();
            const std::size_t lists_before = lists();
            if (!run_state.post("/dev/things/changes?user=" + user + "&count=5")) return fail("no burst");
            if (!wait_until([&] { return lists() > lists_before; }, 20s))
                return fail("the burst was not refetched");
            // A second refetch would come within the debounce of a later "changed".
            if (!run_state.wait_quiet(2500ms, 30s)) return fail("the refetch of the burst did not settle");
            const std::size_t refetches = lists() - lists_before;
            if (refetches != 1)
                fail("the burst gave " + std::to_string(refetches) +
                     " refetches: " + run_state.paths_since(before_burst));
            walking.screenshot_after_frame("main", "frontend-synced.png");

            // 5: an in-app link is followed without a reload: the sidebar's second entry ("/tasks")
            // and back to the first ("/today"), clicked with the pointer.
            std::optional<fw::WindowHandle> main = window("main");
            if (!main) return fail("no main window");
            const std::uint64_t generation = main->core()->page_generation();
            if (!walking.ok(walking.click("main", kTasksLink))) return false;
            if (!wait_until([&] { return window_path("main") == "/tasks"; }, 20s))
                return fail("the link to /tasks was not followed: " + window_path("main"));
            if (!walking.ok(walking.click("main", kTodayLink))) return false;
            if (!wait_until([&] { return window_path("main") == "/today"; }, 20s))
                return fail("the link back to /today was not followed: " + window_path("main"));
            if (main->core()->page_generation() != generation)
                fail("following an in-app link reloaded the page");

            // 6: a 401 opens the session-rejected dialog; its focused button opens the login window.
            const std::size_t requests_at_expiry = run_state.api_request_count();
            if (!run_state.post("/dev/things/expire?user=" + user + "&expired=1")) return fail("no expiry");
            const std::size_t lists_before_401 = lists();
            if (!run_state.post("/dev/things/changes?user=" + user + "&count=1")) return fail("no change");
            if (!wait_until([&] { return lists() > lists_before_401; }, 20s))
                return fail("the change was not refetched");
            if (!walking.ok(walking.focus("main", kDialogSignIn))) return false;
            walking.screenshot_after_frame("main", "frontend-session-rejected.png");
            // The expiry stays until the login window signs in anew: while it holds, a check of
            // the session that the page may still make is refused too and the dialog stays. The
            // rejected page syncs no more, so the next list is the hand-over's.
            const std::size_t lists_at_second = lists();
            (void)run("xdotool key Return");
            // The login window's sign-in is counted at the service (its page's report can be cut
            // off by the hand-over closing the window).
            if (!wait_until([&] { return service->sign_ins() >= 2; }, 60s)) {
                walking.screenshot_after_frame("main", "frontend-session-rejected-after-return.png");
                return fail("the dialog's button did not open the login window; " + where_the_key_went() +
                            "; the requests since the expiry: " + run_state.paths_since(requests_at_expiry));
            }
            if (!wait_until([&] { return lists() > lists_at_second; }, 60s))
                return fail("no sync after the second hand-over");
            if (!run_state.wait_quiet(1500ms, 30s))
                return fail("the sync after the second hand-over did not settle");

            // 7: the tray window's page bootstraps on "/desktop/tray?x" and, shown, syncs by itself.
            const std::size_t streams_before_tray = streams();
            const std::size_t lists_before_tray = lists();
            if (std::optional<fw::App> running = the_app()) {
                running->post([a = *running] {
                    std::optional<fw::WindowHandle> tray = shell::ensure_child_window(
                        a, desktop::kTrayWindowLabel, std::string(shell::kTrayPanelPath) + "?x", 370, 520);
                    if (!tray) return;
                    (void)tray->show();
                });
            }
            if (!wait_until([&] { return streams() > streams_before_tray && lists() > lists_before_tray; },
                            30s))
                return fail("the tray window's page did not start its sync: " + window_path("tray"));
            if (window_path("tray") != "/desktop/tray?x")
                fail("the tray window shows " + window_path("tray"));
            if (!run_state.wait_quiet(1500ms, 30s)) return fail("the tray window's sync did not settle");
            walking.screenshot_after_frame("tray", "frontend-tray.png");
            if (std::optional<fw::WindowHandle> tray = window("tray")) (void)tray->hide();

            // 8: a revocation; every window (main and tray) saves and reports its flush, and the main
            // window's landing page signs in again.
            const std::size_t lists_at_revocation = lists();
            const std::size_t requests_at_revocation = run_state.api_request_count();
            if (std::optional<fw::App> running = the_app()) desktop::broadcast_identity_revoked(*running);
            if (!wait_until([&] { return the_app() && desktop::identity_flush_complete(*the_app()); }, 30s))
                return fail("not every window reported its flush after the revocation");
            // The flush is reported before the landing page has rendered and focused its button: the
            // key goes once the button has the focus.
            if (!walking.ok(walking.focus("main", kLandingSignIn))) return false;
            walking.screenshot_after_frame("main", "frontend-landing.png");
            (void)run("xdotool key Return");
            if (!wait_until([&] { return service->sign_ins() >= 3; }, 60s))
                return fail(
                    "the landing page did not open the login window; " + where_the_key_went() +
                    "; the requests since the revocation: " + run_state.paths_since(requests_at_revocation));
            if (!wait_until([&] { return lists() > lists_at_revocation; }, 60s))
                return fail("no sync after the third hand-over");
            // The local data survived the hand-over: the planner syncs on from its stored cursor.
            if (std::optional<devservice::DevRequest> first =
                    run_state.first_since(requests_at_revocation, FrontEndRun::things_list);
                !first || first->body.find("\"since\":null") != std::string::npos)
                fail("the first sync after the hand-over started over: " +
                     (first ? first->body : std::string("none")));
            if (window_path("main") != "/today")
                fail("after the hand-over the main window shows " + window_path("main"));
            walking.screenshot_after_frame("main", "frontend-today-again.png");
            return true;
        };
        (void)step();
    };
    gtk::testing::expect_walk(home.path(), walk);
}

}  // namespace
}  // namespace korvane
