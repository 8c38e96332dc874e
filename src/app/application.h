// The program's single entry and the assembly of the application: plugins, custom schemes, the nine
// managed states, the command table, the set-up hook; then the application context on its own thread,
// the built application, `NotificationState`, and the event loop.
//
// A desktop main() is `korvane::app::run(std::make_unique<SomeBackend>(), argc, argv);`. Tests
// and the headless driver call run_application() on a thread of their own with a headless backend.
//
// Threads: run() and run_application() on the thread that becomes the main thread; the callbacks run
// where the framework delivers them (set-up, run events, second launch and shortcuts on the main
// thread). Lifetime: the application lives until the event loop ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assets/host_dist_table.h"
#include "base/result.h"
#include "framework/app.h"
#include "framework/backend.h"
#include "net/net_config.h"

namespace korvane::app {

// What a launch is made of. The defaults are the product's; tests and the headless driver change the
// environment (folders), the clock, the HTTP clients' settings or the window templates.
struct LaunchOptions {
    std::vector<std::string> args;  // program path included
    fw::AppConfig config;           // the compiled configuration (compiled_app_config())
    std::shared_ptr<fw::Clock> clock;
    fw::EnvLookup env;
    net::NetConfig net;
    // Called with the name of each managed state right after it is registered while assembling.
    std::function<void(std::string_view state_name)> on_state_registered;
    // Called once the application is built and `NotificationState` registered, before the loop runs.
    std::function<void(const fw::App&)> on_built;
    // Told every run event after the application's own handler.
    fw::RunEventHandler on_run_event;
    // The files of the app's own local origin: the built front end, compiled into the program.
    const assets::EmbeddedAssetTable* assets = &assets::host_dist_asset_table();
    // The self-updater: the manifest's endpoint and the Base64 of the minisign public-key file (the
    // configuration's unless a test replaces them), and the program file an update replaces (empty:
    // this process's own executable). Its HTTP settings are `net`'s.
    std::string updater_endpoint;
    std::string updater_public_key;
    std::filesystem::path executable;
};

LaunchOptions default_launch_options(std::vector<std::string> args);

// Steps 1 to 8 of the start: a builder with the single-instance plugin, the three schemes and the
// local origin, the platform plugins, the window-state deny list, the shortcut handler, the nine
// states in order, the command handler behind the page gate of command_gate.h, and the set-up hook.
fw::Builder assemble_application(const LaunchOptions& options);

// The whole start on `backend`, returning the loop's exit code. A fatal start-up failure is handed to
// the backend's exit_process(101, message) (which does not return on a real backend) and answers
// 101; a second launch answers 0 once the first process has its arguments.
int run_application(std::unique_ptr<fw::Backend> backend, LaunchOptions options);

// The program's entry: run_application with the process arguments, then ends the process with the
// exit code.
[[noreturn]] void run(std::unique_ptr<fw::Backend> backend, int argc, char** argv);

// --- The callbacks run installs (exposed for the tests) ---

Result<void> setup_app(fw::App& app);
void on_second_instance(fw::App& app, const std::vector<std::string>& args, const std::string& cwd);
void global_shortcut_handler(fw::App& app, const fw::Shortcut& shortcut, fw::ShortcutState state);
void on_run_event(fw::App& app, const fw::RunEvent& event);

// The labels the window-state plugin leaves alone, in order.
const std::vector<std::string>& window_state_deny_list();

}  // namespace korvane::app
