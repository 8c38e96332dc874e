// The desktop program: the application on the GTK 3 + WebKitGTK backend. Everything else (arguments,
// single instance, windows, tray) is the application's; this file only picks the backend.
//
// `--help`, `--version` and an unknown option are answered first (command_line.h), before anything
// starts. A build made for the dev service (demo configuration) also takes "--demo-sign-in", which puts the
// application into local entry and opens the login window (see demo_sign_in.h), and
// "--demo-migration", which runs the offline migration through its windows (see demo_migration.h).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "app/application.h"
#include "base/diagnostics.h"
#include "command_line.h"
#include "demo_migration.h"
#include "demo_sign_in.h"
#include "framework/gtk/gtk_backend.h"
#include "korvane/build_config.h"

namespace {

constexpr std::string_view kDemoSignIn = "--demo-sign-in";
constexpr std::string_view kDemoMigration = "--demo-migration";
constexpr std::string_view kBackground = "--background";

// Every start of a demo build: the native side's requests (the login's session fetch, the transfers,
// the update check) go to the dev service, whose certificate only this build trusts.
korvane::app::LaunchOptions demo_launch_options(std::vector<std::string> args) {
    using namespace korvane;
    app::LaunchOptions options = app::default_launch_options(std::move(args));
    options.net.ca_bundle_path = build_config::kDevTrustCert;
    options.net.proxy = net::ProxyPolicy::Direct;
    // The dev service also stands in for the object storage, whose host the transfers address.
    options.net.connect_to.push_back(std::string("bucket-1.cos.region-1.") + build_config::kStorageDomain +
                                     ":443:127.0.0.1:443");
    return options;
}

[[noreturn]] void run_sign_in_demo(std::vector<std::string> args) {
    using namespace korvane;
    args.erase(std::remove(args.begin(), args.end(), kDemoSignIn), args.end());
    app::LaunchOptions options = demo_launch_options(std::move(args));
    options.on_run_event = [](fw::App& app, const fw::RunEvent& event) {
        if (event.kind != fw::RunEventKind::Ready) return;
        if (Result<void> entered = demo::enter_local_entry_demo(app); !entered) {
            diag("demo sign-in: " + entered.error());
            app.exit(1);
        }
    };
    std::exit(app::run_application(demo::with_sign_in_opener(gtk::make_gtk_backend()), std::move(options)));
}

// The option stays in the arguments: the migration's restarts re-execute the program with them, and
// every start of the run comes back here.
[[noreturn]] void run_migration_demo(std::vector<std::string> args) {
    using namespace korvane;
    // The set-up builds the main window; in the background it is never shown before it goes.
    if (std::find(args.begin(), args.end(), kBackground) == args.end()) args.emplace_back(kBackground);
    app::LaunchOptions options = demo_launch_options(std::move(args));
    options.on_run_event = [](fw::App& app, const fw::RunEvent& event) {
        if (event.kind != fw::RunEventKind::Ready) return;
        if (Result<void> entered = demo::enter_migration_demo(app); !entered) {
            diag("demo migration: " + entered.error());
            app.exit(1);
        }
    };
    std::exit(app::run_application(demo::with_migration_pages(gtk::make_gtk_backend()), std::move(options)));
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const bool demo_build = std::string_view(korvane::build_config::kDevTrustCert).size() > 0;
    if (std::optional<korvane::desktop_program::CommandLineAnswer> answer =
            korvane::desktop_program::answer_command_line(args, demo_build,
                                                          korvane::build_config::kVersion)) {
        std::fputs(answer->out.c_str(), stdout);
        std::fputs(answer->err.c_str(), stderr);
        return answer->exit_code;
    }
    if (demo_build) {
        // A demo's service is the dev service on loopback, which a computer without a network reaches
        // too. The pages count themselves offline when the engine says so, and WebKit's navigator.onLine
        // follows GLib's network monitor, which says "no network" without a default route; a demo build
        // therefore sees the network through GLib's plain monitor, which takes it as there. Set before
        // anything asks for the monitor (the web processes inherit it); a choice in the environment wins.
        setenv("GIO_USE_NETWORK_MONITOR", "base", 0);
    }
    if (demo_build && std::find(args.begin(), args.end(), kDemoSignIn) != args.end()) {
        run_sign_in_demo(std::move(args));
    }
    if (demo_build && std::find(args.begin(), args.end(), kDemoMigration) != args.end()) {
        run_migration_demo(std::move(args));
    }
    if (demo_build) {
        std::exit(korvane::app::run_application(korvane::gtk::make_gtk_backend(),
                                                demo_launch_options(std::move(args))));
    }
    korvane::app::run(korvane::gtk::make_gtk_backend(), argc, argv);
}
