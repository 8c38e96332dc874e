// The login hand-over on real windows: the application (as the program assembles it, on the GTK
// backend, in this process) in local entry, a page of the app's own origin that asks for the login
// window, the dev service's "/desktop-login" page in that window signing in by itself, and the native
// session fetch against the dev service. The pages report their answers to the dev service.
//
// In process rather than the `korvane` executable, so that the test can hand the dev service's
// certificate to the HTTP client and read the window-state file of a private home: it arranges the
// start as `korvane --demo-sign-in` does (demo_sign_in.h), local entry and a page of the app's own
// origin that asks for the login window, and lets the dev service's page sign in by itself.
//
// One test runs the `korvane` executable itself, twice, as a person runs `korvane --demo-sign-in`.
//
// Needs the demo configuration (service host on loopback, the dev service's certificate trusted by
// WebKit); in a product configuration the tests skip.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "demo_sign_in.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/build_paths.h"
#include "gtk/dev_service_fixture.h"
#include "korvane/build_config.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DesktopLogin, TheLoginPageSignsInAndTheNativeSideConfirmsTheSession) {
    std::optional<devservice::DevServiceOptions> service_options = gtk::testing::demo_service_options();
    if (!service_options) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    const std::string cert = build_config::kDevTrustCert;
    service_options->auto_sign_in = "Demo User";
    auto service = devservice::DevService::start(*service_options);
    ASSERT_TRUE(service) << service.error();

    // A private home for the app's folders, WebKit's data and the single-instance lock.
    test::TempFolder home{"korvane-gtk"};
    gtk::testing::PrivateHome private_home(home.path());

    app::LaunchOptions options = app::default_launch_options({gtk::testing::build::kDesktopExe});
    const std::string home_text = home.path().string();
    options.env = [home_text](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return home_text;
        return std::nullopt;
    };
    options.net.ca_bundle_path = cert;
    options.net.proxy = net::ProxyPolicy::Direct;

    std::mutex app_mutex;  // the handle is set on the loop's thread and used by the watcher
    std::optional<fw::App> app;
    std::atomic<bool> ended{false};
    std::vector<std::string> ready_errors;
    options.on_built = [&](const fw::App& built) {
        std::lock_guard lock(app_mutex);
        app = built;
    };
    options.on_run_event = [&](fw::App& running, const fw::RunEvent& event) {
        if (event.kind != fw::RunEventKind::Ready) return;
        if (Result<void> entered = demo::enter_sign_in_demo(running); !entered) {
            ready_errors.push_back(entered.error());
            running.exit(1);
        }
    };

    // Ends the app once the login page has reported (or the time is up): the test's own thread runs the loop.
    std::optional<Json> login_report;
    std::thread watcher([&] {
        const auto deadline = std::chrono::steady_clock::now() + 150s;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            login_report = (*service)->wait_for_report("desktop-login", 200ms);
            if (login_report) break;
            // Without a login window there is nothing to wait for.
            auto opened = (*service)->wait_for_report("open-login", 0ms);
            if (opened && !opened->at("results").at("desktop_open_login").value("ok", false)) break;
        }
        std::lock_guard lock(app_mutex);
        if (!ended && app) app->exit(0);
    });
    const int code = app::run_application(demo::with_sign_in_opener(gtk::make_gtk_backend()), options);
    ended = true;
    watcher.join();

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ready_errors.empty()) << ready_errors.front();
    const std::optional<Json> opened = (*service)->wait_for_report("open-login", 0ms);
    ASSERT_TRUE(opened) << "the page of the app's origin did not report";
    EXPECT_EQ(opened->at("results").at("desktop_open_login"), Json::parse(R"({"ok": true, "value": null})"));

    ASSERT_TRUE(login_report) << "no report from /desktop-login";
    SCOPED_TRACE(login_report->dump(2));
    EXPECT_TRUE(login_report->at("desktop").get<bool>());
    EXPECT_TRUE(login_report->at("auto").get<bool>());
    const Json& results = login_report->at("results");
    EXPECT_EQ(results.at("desktop_login_context"),
              Json::parse(R"({"ok": true, "value": {"authOnly": true, "callbackPath": "/desktop-login"}})"));
    EXPECT_TRUE(results.at("sign_in").at("ok").get<bool>());
    EXPECT_EQ(results.at("sign_in").at("value").at("user").at("name"), "Demo User");
    EXPECT_EQ(results.at("desktop_login_confirm"),
              Json::parse(R"({"ok": true, "value": {"authenticated": true}})"));

    // The native fetch: the login window's cookie, the service origin, the uncached variant.
    const std::string origin = std::string("https://") + build_config::kServiceHost;
    std::vector<devservice::DevRequest> fetches;
    for (const auto& request : (*service)->api_requests()) {
        if (request.path == "/api/auth/get-session") fetches.push_back(request);
    }
    ASSERT_EQ(fetches.size(), 1u);
    EXPECT_EQ(fetches[0].query, "disableCookieCache=true");
    EXPECT_EQ(fetches[0].header("Origin"), origin);
    EXPECT_NE(fetches[0].header("Cookie").value_or("").find("better-auth.session_token="), std::string::npos);

    // The window-state plugin kept the login window, and no other.
    const Json saved = Json::parse(
        read_text(home.path() / ".config" / build_config::kIdentifier / "window-state.json"), nullptr, false);
    ASSERT_TRUE(saved.is_object()) << "no window-state file";
    EXPECT_TRUE(saved.contains("desktop-login")) << saved.dump();
    EXPECT_EQ(saved.size(), 1u) << saved.dump();
}

// `korvane --demo-sign-in` as a person runs it twice: the first start opens the login window, whose page
// signs in (here by itself), and the planner syncs; the second start, on the same profile and service,
// goes straight to the planner, signed in, without asking for the login window again.
TEST(DesktopLogin, ASecondDemoSignInStartsInThePlannerWithoutTheLoginWindow) {
    std::unique_ptr<devservice::DevService> service = gtk::testing::start_demo_service("Demo User");
    if (!service) GTEST_SKIP() << "needs the demo configuration (KORVANE_DEV_TRUST_CERT)";
    gtk::testing::init_gtk_once();
    test::TempFolder home{"korvane-gtk"};
    const auto syncs = [&] {
        std::size_t count = 0;
        for (const devservice::DevRequest& request : service->api_requests())
            if (request.path.starts_with("/api/trpc/") &&
                request.path.find("things.list") != std::string::npos)
                ++count;
        return count;
    };
    // What the service saw, for a failure's message.
    const auto seen = [&] {
        std::string text = "\nreports:";
        for (const Json& report : service->reports())
            text += " " + report.dump();
        text += "\nrequests:";
        for (const devservice::DevRequest& request : service->api_requests())
            text += " " + request.method + " " + request.path;
        return text;
    };
    const auto openers = [&] {
        std::size_t count = 0;
        for (const Json& report : service->reports())
            if (report.value("page", "") == "open-login") ++count;
        return count;
    };

    {
        gtk::testing::ProgramRun first(gtk::testing::build::kDesktopExe, home.path(), {"--demo-sign-in"},
                                       gtk::testing::kHomeFolderVariables, home.path() / "first.txt");
        ASSERT_TRUE(gtk::testing::spin_until([&] { return service->sign_ins() == 1 && syncs() > 0; }, 120s))
            << "the first start did not sign in and sync: " << read_text(home.path() / "first.txt") << seen();
        ASSERT_EQ(openers(), 1u);
    }

    const std::size_t synced = syncs();
    gtk::testing::ProgramRun second(gtk::testing::build::kDesktopExe, home.path(), {"--demo-sign-in"},
                                    gtk::testing::kHomeFolderVariables, home.path() / "second.txt");
    ASSERT_TRUE(gtk::testing::spin_until([&] { return syncs() > synced; }, 120s))
        << "the second start did not sync: " << read_text(home.path() / "second.txt") << seen();
    // The opener reports before it hands over to the planner, so a login window asked for would be
    // known by now.
    EXPECT_EQ(openers(), 1u) << "the second start asked for the login window";
    EXPECT_EQ(service->sign_ins(), 1u);
    EXPECT_EQ(second.visible_windows().size(), 1u) << "the second start shows more than its main window";
}

}  // namespace
}  // namespace korvane
