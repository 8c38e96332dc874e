// The desktop program with the fixture bundle (tests/assets/bundle) as its embedded front end, for
// the real-window test of the local origin (asset_program_test.cpp). Everything is the program's own
// start; only the table differs, and once the application is ready one window opens "/today" on the
// local origin, whose page reports its checks to the service's "/report".
//
// Built only in the demo configuration (the service host is the dev service on loopback).
#include <cstdlib>
#include <string>
#include <vector>

#include "app/application.h"
#include "base/diagnostics.h"
#include "framework/gtk/gtk_backend.h"
#include "framework/window.h"
#include "korvane/build_config.h"

namespace korvane::assets {
const EmbeddedAssetTable& fixture_asset_table();
}

int main(int argc, char** argv) {
    using namespace korvane;
    std::vector<std::string> args(argv, argv + argc);
    // The main window (remote entry) stays hidden; the fixture's window is the one that matters.
    args.emplace_back("--background");
    app::LaunchOptions options = app::default_launch_options(std::move(args));
    options.assets = &assets::fixture_asset_table();
    options.on_run_event = [](fw::App& app, const fw::RunEvent& event) {
        if (event.kind != fw::RunEventKind::Ready) return;
        const std::string report = std::string("https://") + build_config::kServiceHost + "/report";
        Result<fw::WindowHandle> window =
            fw::WindowBuilder(app, "asset-fixture", fw::WebviewUrl::app("/today?report=" + report))
                .title("Asset fixture")
                .inner_size(480, 320)
                .build();
        if (!window) {
            diag("asset fixture: " + window.error());
            app.exit(1);
        }
    };
    std::exit(app::run_application(gtk::make_gtk_backend(), std::move(options)));
}
