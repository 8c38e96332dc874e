// The embedded front end in the real engine: the application (as the program assembles it, on the
// GTK backend, in this process) with the front end from the asset table, against the dev service.
// One test walks the whole way, since each start of the program costs seconds:
//
//   1. local entry without an identity: the main window's "/today" shows the landing page and sends
//      no "/api/" request through the bridge;
//   2. the login window signs in (the dev service signs in by itself) and the front end's hand-over
//      (revocation, flush report, reset, commit) brings the main window back to "/today", which
//      bootstraps, verifies the session through the bridge and syncs;
//   3. a thing typed into "/today" (keys through xdotool) reaches the service;
//   4. a burst of five changes at the service is one refetch;
//   5. a 401 opens the session-rejected dialog, whose button opens the login window, and the sign-in
//      that follows is handed over in place;
//   6. a revocation makes the main window save and report its flush, and its landing page signs in
//      again, back to "/today" with the data intact.
//
// What the pages do is seen at the service (its request log and reports) and in the windows the
// program opens; screenshots go to <build>/test-artifacts. Needs the demo configuration (service host
// on loopback, the dev service's certificate trusted by WebKit); in a product configuration it skips.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "base/json.h"
#include "base/sha256.h"
#include "demo_sign_in.h"
#include "desktop/identity_broadcast.h"
#include "desktop/startup_phase.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/dev_service_fixture.h"
#include "korvane/build_config.h"
#include "net/http_client.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUserName = "Front End User";

// The dev service's user id for a name (docs/dev-service.md).
std::string dev_user_id(const std::string& name) {
    return "dev-" + sha256_hex(name).substr(0, 20);
}

// Waits for `done` up to `timeout`, checking every 100 ms (the state lives in another process or
// thread, with nothing to wait on).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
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
        const std::filesystem::path dir = KORVANE_TEST_ARTIFACT_DIR;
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
    app::LaunchOptions options = app::default_launch_options({KORVANE_DESKTOP_EXE});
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
    std::vector<std::string> failures;
    options.on_built = [&](const fw::App& built) {
        std::lock_guard lock(app_mutex);
        app = built;
    };
    options.on_run_event = [&](fw::App& running, const fw::RunEvent& event) {
        if (event.kind != fw::RunEventKind::Ready) return;
        if (Result<void> entered = demo::enter_local_entry_demo(running); !entered) {
            failures.push_back("enter: " + entered.error());
            running.exit(1);
        }
    };

    FrontEndRun run_state(**service);
    std::thread walker([&] {
        auto fail = [&](const std::string& what) { failures.push_back(what); };
        auto step = [&]() -> bool {
            // 1-2: the sign-in and the hand-over into the planner.
            if (!(*service)->wait_for_report("desktop-login", 90s)) return fail("no sign-in report"), false;
            const std::size_t before_handover = run_state.count(FrontEndRun::from_pages);
            if (before_handover != 0)
                fail("the landing page sent " + std::to_string(before_handover) + " /api/ requests");
            if (!wait_until([&] { return run_state.count(FrontEndRun::things_list) > 0; }, 60s))
                return fail("no sync after the hand-over"), false;
            run_state.screenshot("frontend-today.png");

            // 3: a thing typed into "/today".
            (void)run("xdotool type --delay 30 'Buy milk' && xdotool key Return");
            if (!wait_until(
                    [&] {
                        return run_state.count([](const devservice::DevRequest& r) {
                            return r.path.find("things.upsert") != std::string::npos &&
                                   r.body.find("Buy milk") != std::string::npos;
                        }) > 0;
                    },
                    30s))
                return fail("the typed thing did not reach the service"), false;

            // 4: a burst of changes is one refetch (after the debounce, nothing more comes).
            const std::size_t lists_before = run_state.count(FrontEndRun::things_list);
            if (!run_state.post("/dev/things/changes?user=" + user + "&count=5"))
                return fail("no burst"), false;
            if (!wait_until([&] { return run_state.count(FrontEndRun::things_list) > lists_before; }, 20s))
                return fail("the burst was not refetched"), false;
            std::this_thread::sleep_for(3s);  // a second refetch would come within the debounce
            const std::size_t refetches = run_state.count(FrontEndRun::things_list) - lists_before;
            if (refetches != 1) fail("the burst gave " + std::to_string(refetches) + " refetches");
            run_state.screenshot("frontend-synced.png");

            // 5: a 401 opens the session-rejected dialog; its focused button opens the login window.
            if (!run_state.post("/dev/things/expire?user=" + user + "&expired=1"))
                return fail("no expiry"), false;
            if (!run_state.post("/dev/things/changes?user=" + user + "&count=1"))
                return fail("no change"), false;
            std::this_thread::sleep_for(2s);  // the refetch after the change answers 401
            run_state.screenshot("frontend-session-rejected.png");
            (void)run_state.post("/dev/things/expire?user=" + user + "&expired=0");
            (void)run("xdotool key Return");
            if (!wait_until([&] { return run_state.reports("desktop-login") >= 2; }, 60s))
                return fail("the dialog's button did not open the login window"), false;

            // 6: a revocation; every window saves and reports; the landing page signs in again.
            {
                std::lock_guard lock(app_mutex);
                if (app) app->post([a = *app] { desktop::broadcast_identity_revoked(a); });
            }
            const std::size_t lists_at_revocation = run_state.count(FrontEndRun::things_list);
            std::this_thread::sleep_for(3s);  // the flush and the landing page
            run_state.screenshot("frontend-landing.png");
            (void)run("xdotool key Return");
            if (!wait_until([&] { return run_state.reports("desktop-login") >= 3; }, 60s))
                return fail("the landing page did not open the login window"), false;
            if (!wait_until([&] { return run_state.count(FrontEndRun::things_list) > lists_at_revocation; },
                            60s))
                return fail("no sync after the second hand-over"), false;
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
