// The program's side of the front-end start benchmark (scripts/bench-frontend-start): the
// application as the program assembles it, on the GTK backend, in this process.
//
//   frontend_start prepare RECORD_FILE THINGS
//       With the dev service on the service host (it signs in by itself): an account of THINGS
//       things more than the dev service starts one with (its "/dev/things/seed": one in fifty due
//       today), the demo's way into local entry, the sign-in and hand-over, and the first sync, which
//       brings every row into the page's database; once the database holds them all, the main
//       window's bootstrap record is written to RECORD_FILE (the bare window's stub answers it) and
//       the program ends. Each step has a bound, and a step that runs out says which it was. HOME is
//       the profile the runs start from.
//   frontend_start run ROWS [first-sync-rest | first-sync-typing]
//       A start into local entry (as the demo build's sign-in enters it, without the opener page):
//       when the loop is ready the main window goes to the front end's "/today"; once its list holds
//       ROWS things and the interactions after it are timed (or, with a mode, once the page has begun
//       its first sync, the user at rest or typing meanwhile), the process prints the probe's line
//       (frontend_probe.h) and ends. No service is needed.
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/application.h"
#include "base/sha256.h"
#include "demo_sign_in.h"
#include "desktop/page_urls.h"
#include "desktop/startup_phase.h"
#include "desktop/startup_state.h"
#include "dev_service.h"
#include "framework/app_core.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/gtk_window.h"
#include "frontend_probe.h"
#include "gtk/page_script.h"
#include "korvane/build_config.h"
#include "net/http_client.h"
#include "session/offline_bootstrap.h"
#include "support/wait.h"

namespace {

using namespace korvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUserName = "Bench User";

app::LaunchOptions launch_options(const char* argv0) {
    app::LaunchOptions options = app::default_launch_options({argv0});
    options.net.ca_bundle_path = build_config::kDevTrustCert;
    options.net.proxy = net::ProxyPolicy::Direct;
    return options;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout) {
    return korvane::test::poll_until(done, timeout, 100ms);
}

bool seed(const std::string& user, int count) {
    net::NetConfig config;
    config.ca_bundle_path = build_config::kDevTrustCert;
    config.proxy = net::ProxyPolicy::Direct;
    auto client = net::HttpClient::create(config, {10s, 10s});
    if (!client) return false;
    net::Request request;
    request.method = "POST";
    request.url = std::string("https://") + build_config::kServiceHost + "/dev/things/seed?user=" + user +
                  "&count=" + std::to_string(count);
    request.body = net::Bytes{'{', '}'};
    auto response = client->send(std::move(request), {});
    return response && response->status() == 204;
}

int prepare(const char* argv0, const std::string& record_file, int rows) {
    if (std::string(build_config::kDevTrustCert).empty()) {
        std::fprintf(stderr, "needs the demo configuration (KORVANE_DEV_TRUST_CERT)\n");
        return 2;
    }
    devservice::DevServiceOptions service_options;
    service_options.host = build_config::kServiceHost;
    service_options.cert_dir = std::filesystem::path(build_config::kDevTrustCert).parent_path().string();
    service_options.auto_sign_in = kUserName;
    auto service = devservice::DevService::start(service_options);
    if (!service) {
        std::fprintf(stderr, "dev service: %s\n", service.error().c_str());
        return 1;
    }
    const std::string user = "dev-" + sha256_hex(kUserName).substr(0, 20);

    // The account holds every row before the page's first sync, which takes them page by page.
    constexpr int kStartingThings = 3;  // what the dev service starts an account with
    if (!seed(user, rows)) {
        std::fprintf(stderr, "the dev service seeded no things\n");
        return 1;
    }

    app::LaunchOptions options = launch_options(argv0);
    std::mutex app_mutex;
    std::optional<fw::App> app;
    std::atomic<bool> ok{false};
    options.on_built = [&](const fw::App& built) {
        std::lock_guard lock(app_mutex);
        app = built;
    };
    options.on_run_event = [&](fw::App& running, const fw::RunEvent& event) {
        if (event.kind != fw::RunEventKind::Ready) return;
        if (Result<void> entered = demo::enter_local_entry_demo(running); !entered) {
            std::fprintf(stderr, "enter: %s\n", entered.error().c_str());
            running.exit(1);
        }
    };
    auto lists = [&] {
        std::size_t n = 0;
        for (const devservice::DevRequest& request : (*service)->api_requests())
            if (request.path.find("things.list") != std::string::npos) ++n;
        return n;
    };
    std::thread walker([&] {
        auto step = [&]() -> bool {
            auto failed = [](const std::string& what) {
                std::fprintf(stderr, "prepare: %s\n", what.c_str());
                return false;
            };
            const auto start = Clock::now();
            if (!(*service)->wait_for_report("desktop-login", 90s))
                return failed("the sign-in page did not report within 90 s");
            if (!wait_until([&] { return lists() > 0; }, 60s))
                return failed("the page asked for no things within 60 s of the sign-in");
            const auto asked = Clock::now();
            std::optional<fw::App> running;
            {
                std::lock_guard lock(app_mutex);
                running = app;
            }
            if (!running) return failed("the application is gone");
            // Every row in the page's database: the count rises page by page; a minute without a new
            // row (or a page that never answers the count) ends the wait.
            const long want = rows + kStartingThings;
            long stored = 0;
            std::optional<Clock::time_point> first_row;
            auto progress = Clock::now();
            while (stored < want) {
                std::optional<std::string> counted = gtk::testing::page_result(
                    *running, "main", gtk::testing::stored_rows_script("localThings"), 30s);
                const long now_stored = counted ? std::atol(counted->c_str()) : stored;
                if (now_stored > stored) {
                    stored = now_stored;
                    progress = Clock::now();
                    if (!first_row) first_row = progress;
                }
                if (Clock::now() - progress > 60s)
                    return failed("the page's database holds " + std::to_string(stored) + " of " +
                                  std::to_string(want) + " things, and no more for 60 s");
                if (stored < want) std::this_thread::sleep_for(250ms);
            }
            using Seconds = std::chrono::duration<double>;
            std::fprintf(
                stderr,
                "prepare: %ld things stored; the list asked for %.1f s after the start, the first rows "
                "%.1f s and all %.1f s after that\n",
                stored, Seconds(asked - start).count(), Seconds(*first_row - asked).count(),
                Seconds(Clock::now() - asked).count());
            std::optional<fw::WindowHandle> main =
                running ? running->get_webview_window("main") : std::nullopt;
            if (!main) return false;
            Result<Json> record = session::desktop_offline_bootstrap_v1(*running, *main);
            if (!record) {
                std::fprintf(stderr, "bootstrap record: %s\n", record.error().c_str());
                return false;
            }
            std::ofstream(record_file) << record->dump();
            return true;
        };
        ok = step();
        std::lock_guard lock(app_mutex);
        if (app) app->exit(ok ? 0 : 1);
    });
    const int code = app::run_application(demo::with_sign_in_opener(gtk::make_gtk_backend()), options);
    walker.join();
    return ok && code == 0 ? 0 : 1;
}

int run(const char* argv0, int rows, bench::ProbeMode mode) {
    app::LaunchOptions options = launch_options(argv0);
    options.on_run_event = [rows, mode](fw::App& running, const fw::RunEvent& event) {
        if (event.kind != fw::RunEventKind::Ready) return;
        auto fail = [&](const std::string& what) {
            std::fprintf(stderr, "%s\n", what.c_str());
            running.exit(1);
        };
        auto* startup = running.state<desktop::DesktopStartupState>();
        if (startup == nullptr) return fail("no start-up state");
        if (!startup->phase.with_lock_or(
                "the start-up phase is unavailable",
                [](desktop::StartupPhase& phase) { phase = desktop::StartupPhase::LocalEntry; }))
            return fail("cannot enter local entry");
        std::optional<fw::WindowHandle> main = running.get_webview_window("main");
        auto* native = main ? dynamic_cast<gtk::GtkNativeWindow*>(main->core()->native()) : nullptr;
        if (native == nullptr) return fail("no main window");
        auto report = std::make_shared<bench::ProbeReport>([running] { running.exit(0); });
        bench::install_probe(
            native->web_view(), rows, [report](const std::string& json) { report->posted(json); }, mode);
        Result<Url> today = Url::parse(desktop::local_origin() + "/today");
        if (!today || !main->navigate(*today)) return fail("cannot open /today");
    };
    return app::run_application(gtk::make_gtk_backend(), options);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "prepare" && argc == 4) return prepare(argv[0], argv[2], std::atoi(argv[3]));
    if (mode == "run" && (argc == 3 || argc == 4))
        return run(argv[0], std::atoi(argv[2]), bench::probe_mode(argc == 4 ? argv[3] : ""));
    std::fprintf(stderr,
                 "usage: %s prepare RECORD_FILE ROWS | run ROWS [first-sync-rest | first-sync-typing]\n",
                 argv[0]);
    return 2;
}
