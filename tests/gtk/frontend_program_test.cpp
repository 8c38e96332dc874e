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
// The walk waits on what it can see (requests, reports, window URLs, the native flush record). The
// one open-ended wait is for the request log to stay quiet: a sync settles, or a second refetch of a
// burst would have come, within a few seconds of the debounce.
//
// What the pages do is seen at the service (its request log and reports) and in the windows the
// program opens; screenshots go to <build>/test-artifacts. Needs the demo configuration (service host
// on loopback, the dev service's certificate trusted by WebKit); in a product configuration it skips.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/url.h"
#include "demo_sign_in.h"
#include "desktop/identity_broadcast.h"
#include "desktop/startup_phase.h"
#include "desktop/window_labels.h"
#include "framework/app_core.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/build_paths.h"
#include "gtk/dev_service_fixture.h"
#include "korvane/build_config.h"
#include "net/http_client.h"
#include "shell/popovers.h"
#include "support/temp_folder.h"
#include "support/wait.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUserName = "Front End User";
// Where the sidebar's first two route links ("/today", "/tasks") sit, from the window's top edge.
constexpr int kSidebarFirstLinkY = 72;
constexpr int kSidebarSecondLinkY = 102;

// The dev service's user id for a name (docs/dev-service.md).
std::string dev_user_id(const std::string& name) {
    return "dev-" + sha256_hex(name).substr(0, 20);
}

// Waits for `done` up to `timeout`, checking every 100 ms (the state lives in another process or
// thread, with nothing to wait on).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    return test::poll_until(done, timeout, 100ms);
}

int run(const std::string& command) {
    return std::system(command.c_str());
}

class FrontEndRun {
public:
    explicit FrontEndRun(devservice::DevService& service) : m_service(service) {}

    std::size_t count(const std::function<bool(const devservice::DevRequest&)>& match) const {
        std::size_t n = 0;
        for (const auto& request : m_service.api_requests())
            if (match(request)) ++n;
        return n;
    }
    static bool from_pages(const devservice::DevRequest& request) {
        return request.header("Origin").value_or("").rfind("korvane://", 0) == 0;
    }
    static bool things_list(const devservice::DevRequest& request) {
        return request.path.rfind("/api/trpc/", 0) == 0 &&
               request.path.find("things.list") != std::string::npos;
    }
    static bool sync_stream(const devservice::DevRequest& request) {
        return from_pages(request) && request.path == "/api/sync/events";
    }
    std::size_t api_request_count() const { return m_service.api_requests().size(); }
    // The paths of the requests after the first `from` ones (for failure messages).
    std::string paths_since(std::size_t from) const {
        const std::vector<devservice::DevRequest> requests = m_service.api_requests();
        std::string paths;
        for (std::size_t i = from; i < requests.size(); ++i)
            paths += requests[i].method + " " + requests[i].path + "; ";
        return paths;
    }
    std::optional<devservice::DevRequest> first_since(
        std::size_t from, const std::function<bool(const devservice::DevRequest&)>& match) const {
        const std::vector<devservice::DevRequest> requests = m_service.api_requests();
        for (std::size_t i = from; i < requests.size(); ++i)
            if (match(requests[i])) return requests[i];
        return std::nullopt;
    }
    // Waits until no "/api/" request has arrived for `quiet` (the pages' syncs and their debounced
    // refetches have run), up to `timeout`.
    bool wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        std::size_t seen = api_request_count();
        auto since = Clock::now();
        while (Clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            const std::size_t now_seen = api_request_count();
            if (now_seen != seen) {
                seen = now_seen;
                since = Clock::now();
            } else if (Clock::now() - since >= quiet) {
                return true;
            }
        }
        return false;
    }
    std::size_t reports(const std::string& page) const {
        std::size_t n = 0;
        for (const Json& report : m_service.reports())
            if (report.value("page", "") == page) ++n;
        return n;
    }

    // A POST to one of the dev service's test endpoints.
    bool post(const std::string& path) const {
        net::NetConfig config;
        config.ca_bundle_path = build_config::kDevTrustCert;
        config.proxy = net::ProxyPolicy::Direct;
        auto client = net::HttpClient::create(config, {10s, 10s});
        if (!client) return false;
        net::Request request;
        request.method = "POST";
        request.url = std::string("https://") + build_config::kServiceHost + path;
        request.headers = {{"Content-Type", "application/json"}};
        request.body = net::Bytes{'{', '}'};
        auto response = client->send(std::move(request), {});
        if (!response) {
            ADD_FAILURE() << path << ": " << response.error().detail;
            return false;
        }
        return response->status() == 204;
    }

    void screenshot(const std::string& name) const {
        const std::filesystem::path dir = gtk::testing::build::kTestArtifactDir;
        std::filesystem::create_directories(dir);
        (void)run("import -window root '" + (dir / name).string() + "' 2>/dev/null");
    }

private:
    devservice::DevService& m_service;
};

TEST(DesktopProgram, TheFrontEndSignsInSyncsThroughTheBridgeAndSurvivesARevocation) {
    std::optional<devservice::DevServiceOptions> service_options = gtk::testing::demo_service_options();
    if (!service_options) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    service_options->auto_sign_in = kUserName;
    auto service = devservice::DevService::start(*service_options);
    ASSERT_TRUE(service) << service.error();
    const std::string user = dev_user_id(kUserName);

    test::TempFolder home{"korvane-gtk-frontend"};
    gtk::testing::use_private_home(home.path());
    app::LaunchOptions options = app::default_launch_options({gtk::testing::build::kDesktopExe});
    const std::string home_text = home.path().string();
    options.env = [home_text](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home_text;
        return std::nullopt;
    };
    options.net.ca_bundle_path = build_config::kDevTrustCert;
    options.net.proxy = net::ProxyPolicy::Direct;

    std::mutex app_mutex;  // the handle is set on the loop's thread and used by the walker
    std::optional<fw::App> app;
    std::atomic<bool> ended{false};
    std::mutex failures_mutex;  // the loop's thread and the walker both add failures
    std::vector<std::string> failures;
    auto fail = [&](const std::string& what) {
        std::lock_guard lock(failures_mutex);
        failures.push_back(what);
        return false;
    };
    options.on_built = [&](const fw::App& built) {
        std::lock_guard lock(app_mutex);
        app = built;
    };
    options.on_run_event = [&](fw::App& running, const fw::RunEvent& event) {
        if (event.kind != fw::RunEventKind::Ready) return;
        if (Result<void> entered = demo::enter_local_entry_demo(running); !entered) {
            fail("enter: " + entered.error());
            running.exit(1);
        }
    };

    FrontEndRun run_state(**service);
    std::thread walker([&] {
        auto the_app = [&]() -> std::optional<fw::App> {
            std::lock_guard lock(app_mutex);
            return app;
        };
        auto window = [&](const char* label) -> std::optional<fw::WindowHandle> {
            std::optional<fw::App> running = the_app();
            if (!running) return std::nullopt;
            return running->get_webview_window(label);
        };
        auto window_path = [&](const char* label) -> std::string {
            std::optional<fw::WindowHandle> found = window(label);
            if (!found) return "";
            Result<Url> url = found->url();
            return url ? url->pathname() + url->search() : "";
        };
        auto lists = [&] { return run_state.count(FrontEndRun::things_list); };
        auto streams = [&] { return run_state.count(FrontEndRun::sync_stream); };
        auto step = [&]() -> bool {
            // 1-2: the sign-in and the hand-over into the planner.
            if (!(*service)->wait_for_report("desktop-login", 90s)) return fail("no sign-in report");
            const std::size_t before_handover = run_state.count(FrontEndRun::from_pages);
            if (before_handover != 0)
                fail("the landing page sent " + std::to_string(before_handover) + " /api/ requests");
            if (!wait_until([&] { return lists() > 0; }, 60s)) return fail("no sync after the hand-over");
            if (window_path("main") != "/today") fail("the main window shows " + window_path("main"));
            if (!run_state.wait_quiet(1500ms, 30s)) return fail("the first sync did not settle");
            run_state.screenshot("frontend-today.png");

            // 3: a thing typed into "/today". The service's echo of the new row ("changed") is
            // refetched about a second later; the walk goes on once every page request has settled.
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
            run_state.screenshot("frontend-synced.png");

            // 5: an in-app link is followed without a reload: the sidebar's second entry ("/tasks")
            // and back to the first ("/today"), clicked with the pointer.
            std::optional<fw::WindowHandle> main = window("main");
            if (!main) return fail("no main window");
            const std::uint64_t generation = main->core()->page_generation();
            auto click_sidebar = [&](int y) {
                Result<fw::PhysicalPosition<int32_t>> at = main->outer_position();
                if (!at) return;
                (void)run("xdotool mousemove " + std::to_string(at->x + 40) + " " +
                          std::to_string(at->y + y) + " click 1");
            };
            click_sidebar(kSidebarSecondLinkY);
            if (!wait_until([&] { return window_path("main") == "/tasks"; }, 20s))
                return fail("the link to /tasks was not followed: " + window_path("main"));
            click_sidebar(kSidebarFirstLinkY);
            if (!wait_until([&] { return window_path("main") == "/today"; }, 20s))
                return fail("the link back to /today was not followed: " + window_path("main"));
            if (main->core()->page_generation() != generation)
                fail("following an in-app link reloaded the page");

            // 6: a 401 opens the session-rejected dialog; its focused button opens the login window.
            if (!run_state.post("/dev/things/expire?user=" + user + "&expired=1")) return fail("no expiry");
            const std::size_t lists_before_401 = lists();
            if (!run_state.post("/dev/things/changes?user=" + user + "&count=1")) return fail("no change");
            if (!wait_until([&] { return lists() > lists_before_401; }, 20s))
                return fail("the change was not refetched");
            if (!run_state.wait_quiet(1s, 30s)) return fail("the refused refetch did not settle");
            run_state.screenshot("frontend-session-rejected.png");
            (void)run_state.post("/dev/things/expire?user=" + user + "&expired=0");
            (void)run("xdotool key Return");
            if (!wait_until([&] { return run_state.reports("desktop-login") >= 2; }, 60s))
                return fail("the dialog's button did not open the login window");
            const std::size_t lists_at_second = lists();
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
            run_state.screenshot("frontend-tray.png");
            if (std::optional<fw::WindowHandle> tray = window("tray")) (void)tray->hide();

            // 8: a revocation; every window (main and tray) saves and reports its flush, and the main
            // window's landing page signs in again.
            const std::size_t lists_at_revocation = lists();
            const std::size_t requests_at_revocation = run_state.api_request_count();
            if (std::optional<fw::App> running = the_app()) desktop::broadcast_identity_revoked(*running);
            if (!wait_until([&] { return the_app() && desktop::identity_flush_complete(*the_app()); }, 30s))
                return fail("not every window reported its flush after the revocation");
            run_state.screenshot("frontend-landing.png");
            // The flush is reported before the landing page has rendered and focused its button, so
            // the key is pressed again until the login window has signed in.
            bool signed_in = false;
            for (int attempt = 0; attempt < 6 && !signed_in; ++attempt) {
                (void)main->set_focus();
                (void)run("xdotool key Return");
                signed_in = wait_until([&] { return run_state.reports("desktop-login") >= 3; }, 10s);
            }
            if (!signed_in) return fail("the landing page did not open the login window");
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
            run_state.screenshot("frontend-today-again.png");
            return true;
        };
        (void)step();
        std::lock_guard lock(app_mutex);
        if (!ended && app) app->exit(0);
    });
    const int code = app::run_application(demo::with_sign_in_opener(gtk::make_gtk_backend()), options);
    ended = true;
    walker.join();

    EXPECT_EQ(code, 0);
    for (const std::string& failure : failures)
        ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace korvane
