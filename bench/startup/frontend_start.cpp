// The program's side of the front-end start benchmark (scripts/bench-frontend-start): the
// application as the program assembles it, on the GTK backend, in this process.
//
//   frontend_start prepare RECORD_FILE ROWS
//       With the dev service on the service host (it signs in by itself): the demo's way into local
//       entry, the sign-in and hand-over, and the first sync, which brings the account's rows (ROWS
//       more than the dev service seeds) into the page's database; then the main window's bootstrap
//       record is written to RECORD_FILE (the bare window's stub answers it) and the program ends.
//       HOME is the profile the runs start from.
//   frontend_start run ROWS
//       A start into local entry (as the demo build's sign-in enters it, without the opener page):
//       when the loop is ready the main window goes to the front end's "/today"; once it has rendered
//       ROWS thing rows the process prints "rendered cpu_ms=... page_ms=..." and ends. No service is needed.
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

bool post_changes(const std::string& user, int count) {
    net::NetConfig config;
    config.ca_bundle_path = build_config::kDevTrustCert;
    config.proxy = net::ProxyPolicy::Direct;
    auto client = net::HttpClient::create(config, {10s, 10s});
    if (!client) return false;
    net::Request request;
    request.method = "POST";
    request.url = std::string("https://") + build_config::kServiceHost + "/dev/things/changes?user=" + user +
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

    // The account holds every row before the page's first sync, which takes them all at once.
    for (int made = 0; made < rows; made += 100) {
        if (!post_changes(user, std::min(100, rows - made))) {
            std::fprintf(stderr, "the dev service took no changes\n");
            return 1;
        }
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
            if (!(*service)->wait_for_report("desktop-login", 90s)) return false;
            if (!wait_until([&] { return lists() > 0; }, 60s)) return false;
            // The page has taken every row into its database well before the request log has stayed quiet
            // for ten seconds (the driver counts the rows afterwards).
            std::size_t seen = 0;
            auto since = Clock::now();
            if (!wait_until(
                    [&] {
                        const std::size_t now_seen = (*service)->api_requests().size();
                        if (now_seen != seen) seen = now_seen, since = Clock::now();
                        return Clock::now() - since > 10s;
                    },
                    120s))
                return false;
            std::optional<fw::App> running;
            {
                std::lock_guard lock(app_mutex);
                running = app;
            }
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

int run(const char* argv0, int rows) {
    app::LaunchOptions options = launch_options(argv0);
    options.on_run_event = [rows](fw::App& running, const fw::RunEvent& event) {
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
        bench::install_probe(native->web_view(), rows, [running](double page_ms) {
            bench::report_rendered(page_ms);
            running.exit(0);
        });
        Result<Url> today = Url::parse(desktop::local_origin() + "/today");
        if (!today || !main->navigate(*today)) return fail("cannot open /today");
    };
    return app::run_application(gtk::make_gtk_backend(), options);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "prepare" && argc == 4) return prepare(argv[0], argv[2], std::atoi(argv[3]));
    if (mode == "run" && argc == 3) return run(argv[0], std::atoi(argv[2]));
    std::fprintf(stderr, "usage: %s prepare RECORD_FILE ROWS | run ROWS\n", argv[0]);
    return 2;
}
