#include "app/application.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>

#include "app/command_table_assembly.h"
#include "app/service_probe.h"
#include "app/stale_temp_files.h"
#include "assets/local_origin.h"
#include "config/access_table.h"
#include "config/app_config.h"
#include "config/command_gate.h"
#include "desktop/desktop_state.h"
#include "desktop/http_context.h"
#include "desktop/local_qualification.h"
#include "desktop/main_window_presenter.h"
#include "desktop/missing_state.h"
#include "desktop/service_environment.h"
#include "desktop/startup_state.h"
#include "framework/builtin_plugins.h"
#include "integrations/notification_state.h"
#include "integrations/notification_worker.h"
#include "korvane/build_config.h"
#include "migration/migration_app.h"
#include "migration/migration_host.h"
#include "migration/run_state.h"
#include "session/http_state.h"
#include "session/login_state.h"
#include "session/session_services.h"
#include "session/sync_subscriptions.h"
#include "shell/global_shortcuts.h"
#include "shell/identity_commands.h"
#include "shell/load_error_pages.h"
#include "shell/main_window.h"
#include "shell/scheme_pages.h"
#include "shell/settings_file.h"
#include "shell/shell_state.h"
#include "shell/startup_gate.h"
#include "shell/tray.h"
#include "transfer/transfer_states.h"
#include "updater/package.h"
#include "updater/updater_plugin.h"

namespace korvane::app {
namespace {

constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;
constexpr int kFatalExitCode = 101;
// What Builder::build answers on the headless backend when the first process took this launch's
// arguments (a real backend has ended the process with 0 by then).
constexpr std::string_view kSecondInstance = "second instance";

fw::PluginConfig plugin(std::string name, Json settings = Json::object()) {
    return fw::PluginConfig{std::move(name), std::move(settings), {}};
}

updater::UpdaterPluginOptions updater_options(const LaunchOptions& options,
                                              const std::filesystem::path& executable) {
    updater::UpdaterPluginOptions updater;
    updater.plugin_settings = config::updater_settings();
    updater.settings.endpoint = options.updater_endpoint;
    updater.settings.public_key = options.updater_public_key;
    updater.settings.net = options.net;
    updater.executable = executable;
    return updater;
}

void register_states(fw::Builder& builder, const LaunchOptions& options) {
    auto registered = [&](std::string_view name) {
        if (options.on_state_registered) options.on_state_registered(name);
    };

    // The core's state and the shell's own, registered as one step.
    builder.manage(std::make_unique<desktop::DesktopState>());
    auto shell_state = std::make_unique<shell::ShellState>();
    shell_state->service_probe = [net = options.net](const Url& page, const fw::AbortHandle& abort) {
        return service_answers(net, page, abort);
    };
    builder.manage(std::move(shell_state));
    registered("DesktopState");

    // The transfers stand beside the session: their identity sweeps are handed to it here.
    session::SessionServices services;
    services.net = options.net;
    services.sweeps.cancel_all_downloads = transfer::cancel_all_downloads;
    services.sweeps.cancel_all_uploads = transfer::cancel_all_uploads;
    services.sweeps.cancel_all_local_exports = transfer::cancel_all_local_exports;
    builder.manage(std::make_unique<session::DesktopHttpState>(std::move(services)));
    // The transfers reach the bridge's caller and identity checks through the core.
    desktop::register_http_context_checks(builder, session::http_context_checks());
    registered("DesktopHttpState");

    builder.manage(std::make_unique<session::DesktopLoginState>());
    registered("DesktopLoginState");
    builder.manage(std::make_unique<transfer::DesktopDownloadState>(options.net));
    registered("DesktopDownloadState");
    builder.manage(std::make_unique<transfer::DesktopUploadState>(options.net));
    registered("DesktopUploadState");

    builder.manage(std::make_unique<migration::DesktopMigrationState>());
    // The session reaches the migration store's qualification through the core.
    desktop::register_local_qualification(builder, migration::local_qualification_store());
    // The migration control page brings the shell's main window forward through the core.
    desktop::register_main_window_presenter(builder, shell::show_main_window);
    registered("DesktopMigrationState");

    builder.manage(std::make_unique<session::DesktopSyncState>());
    registered("DesktopSyncState");

    const fw::MonoTime now = options.clock ? options.clock->now() : fw::RealClock().now();
    builder.manage(std::make_unique<desktop::DesktopStartupState>(now));
    registered("DesktopStartupState");

    builder.manage(std::make_unique<transfer::DesktopLocalAttachmentState>());
    registered("DesktopLocalAttachmentState");

    // Not one of the nine states: the notification worker's record (its platform is the backend's
    // toast client). `NotificationState` itself is registered once the application is built.
    integrations::register_notification_worker(builder);
}

// The context is built on a thread of its own with a large stack, as the embedded-file table and the
// configuration are big values; nothing else runs there.
struct ContextJob {
    const fw::AppConfig* compiled = nullptr;
    std::optional<Result<fw::AppConfig>> context;
    std::string failure;  // an exception that escaped building
};

void* build_context_thread(void* raw) {
    auto* job = static_cast<ContextJob*>(raw);
    try {
        job->context = config::build_app_context(*job->compiled);
    } catch (const std::exception& error) {
        job->failure = error.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

// Either the context, or the fatal message for the process's exit.
Expected<fw::AppConfig, std::string> build_context_on_own_thread(const fw::AppConfig& compiled) {
    ContextJob job;
    job.compiled = &compiled;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kContextThreadStack);
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, build_context_thread, &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        return Err(std::string("unable to create thread with 8MiB stack: ") + std::strerror(started));
    }
    pthread_join(thread, nullptr);
    if (!job.failure.empty()) return Err("the generated context failed during creation: " + job.failure);
    if (!job.context || !*job.context) {
        return Err("the generated context failed during creation: " +
                   (job.context ? job.context->error() : std::string("no context")));
    }
    return std::move(**job.context);
}

}  // namespace

const std::vector<std::string>& window_state_deny_list() {
    static const std::vector<std::string> labels = {
        "quick-add",
        "tray",
        "main",
        "developer-settings",
        "offline-migration-control",
        "offline-migration-source",
        "offline-migration-target",
    };
    return labels;
}

LaunchOptions default_launch_options(std::vector<std::string> args) {
    LaunchOptions options;
    options.args = std::move(args);
    options.config = config::compiled_app_config();
    options.updater_endpoint = build_config::kUpdaterEndpoint;
    options.updater_public_key = build_config::kUpdaterPublicKey;
    return options;
}

fw::Builder assemble_application(const LaunchOptions& options) {
    fw::Builder builder;
    builder.args(options.args);
    if (options.clock) builder.clock(options.clock);
    if (options.env) builder.environment(options.env);

    builder.single_instance([](fw::App& app, std::vector<std::string> args, std::string cwd) {
        on_second_instance(app, args, cwd);
    });
    shell::register_scheme_pages(builder);
    // The app's own local origin, after the shell's pages: the embedded front end.
    assets::register_local_origin(builder, options.config.local_scheme,
                                  options.assets != nullptr ? *options.assets : assets::empty_asset_table());

    builder.plugin(fw::clipboard_manager_plugin());
    const std::filesystem::path executable =
        options.executable.empty() ? updater::running_executable() : options.executable;
    const updater::UpdaterPluginOptions updater = updater_options(options, executable);
    builder.plugin(updater::updater_plugin(updater));
    builder.plugin(plugin("process"));
    builder.plugin(fw::opener_plugin(Json{{"linkClickScript", true}}));
    builder.plugin(plugin("positioner"));
    builder.plugin(
        plugin("window-state", Json{{"stateFlags", "all"}, {"denylist", window_state_deny_list()}}));
    builder.global_shortcut_handler(global_shortcut_handler);
    // Pages that could not be loaded are tried again when the network comes back.
    builder.network_available_handler(shell::retry_failed_pages);

    register_states(builder, options);

    // Framework and plugin commands answer only the windows and pages the capability sets cover.
    builder.access_check(config::access_check());
    builder.page_emit_policy(config::page_emit_policy());
    // One table serves every command a page can call. Pages outside the origins the program serves
    // or trusts are refused before any of the program's own commands runs; the framework's and
    // plugins' commands have passed the access check.
    const commands::Dispatcher dispatcher(assemble_command_table(updater));
    builder.plugin_commands(dispatcher.invoke_handler());
    builder.invoke_handler(config::gate_own_commands(dispatcher));
    builder.setup([executable](fw::App& app) {
        // This start is the restart that an install asked for, or a later one: the program it
        // replaced is no longer needed, nor anything an install cut short left beside it.
        updater::discard_previous_executable(executable);
        sweep_update_leftovers(executable);
        return setup_app(app);
    });
    return builder;
}

int run_application(std::unique_ptr<fw::Backend> backend, LaunchOptions options) {
    fw::Builder builder = assemble_application(options);

    Expected<fw::AppConfig, std::string> context = build_context_on_own_thread(options.config);
    if (!context) {
        backend->exit_process(kFatalExitCode, context.error());
        return kFatalExitCode;
    }

    Result<fw::App> app = builder.build(std::move(*context), std::move(backend));
    if (!app) {
        if (app.error() == kSecondInstance) return 0;
        // The backend went with the failed build: the message goes straight to the error stream.
        const std::string message = "error while running the application: " + app.error();
        std::fprintf(stderr, "%s\n", message.c_str());
        return kFatalExitCode;
    }

    if (Result<void> managed = integrations::manage_notification_state(*app); !managed) {
        app->exit_process(kFatalExitCode, "failed to initialize notifications: " + managed.error());
        return kFatalExitCode;
    }
    if (options.on_built) options.on_built(*app);

    return app->run_until_exit(
        [extra = std::move(options.on_run_event)](fw::App& running, const fw::RunEvent& event) {
            on_run_event(running, event);
            if (extra) extra(running, event);
        });
}

void run(std::unique_ptr<fw::Backend> backend, int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const int code = run_application(std::move(backend), default_launch_options(std::move(args)));
    std::exit(code);
}

Result<void> setup_app(fw::App& app) {
    // Set-up runs only in the process that holds the single instance, so no other launch of the
    // program is writing these folders now.
    sweep_stale_temp_files(app);
    // Retained folders of exports opened in place and the staging of a crashed run's exports.
    transfer::remove_local_export_leftovers(app);
    shell::init_desktop_state(app);
    const bool background = shell::launched_in_background(app.args());
    TRY(shell::start_main_entry(
        app, background ? shell::MainWindowStart::Background : shell::MainWindowStart::Shown));
    TRY(shell::build_tray(app));
    shell::register_persisted_shortcuts(app);
    return {};
}

void on_second_instance(fw::App& app, const std::vector<std::string>& args, const std::string& cwd) {
    (void)cwd;
    if (shell::launched_in_background(args)) return;
    shell::show_main_window(app);
}

void global_shortcut_handler(fw::App& app, const fw::Shortcut& shortcut, fw::ShortcutState state) {
    if (state != fw::ShortcutState::Pressed) return;
    shell::on_global_shortcut(app, shortcut);
}

void on_run_event(fw::App& app, const fw::RunEvent& event) {
    if (event.kind != fw::RunEventKind::ExitRequested) return;
    // The exit is never held back; the flag only tells the main window that a close is final.
    if (auto* state = desktop::state_if_registered<shell::ShellState>(app)) state->quitting.store(true);
}

}  // namespace korvane::app
