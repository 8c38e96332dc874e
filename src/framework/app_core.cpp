// The engine's lifetime: its creation, the run and its end (exit, restart, shutdown), the managed
// states and the backend's application-wide reports (a second launch, a usable network).
#include "framework/app_core.h"

#include <chrono>
#include <exception>
#include <utility>

#include "base/diagnostics.h"

namespace korvane::fw::detail {

namespace {

// How long the end of the run waits for aborted tasks to return.
constexpr auto kTasksAfterTheRun = std::chrono::seconds(10);

}  // namespace

// The constructing thread is recorded as the main thread, which is_main_thread() compares against,
// so create() has to be called on the thread that will later call run().
AppCore::AppCore(Builder::Parts parts, AppConfig config, std::unique_ptr<Backend> backend)
    : m_parts(std::move(parts)),
      m_config(std::move(config)),
      m_backend(std::move(backend)),
      m_main_thread(std::this_thread::get_id()) {
    if (!m_parts.clock) m_parts.clock = make_real_clock();
    if (!m_parts.env) m_parts.env = process_environment();
    // Built only after the clock default is in place, because the runtime takes the clock and
    // m_parts.clock may arrive null.
    m_runtime = std::make_unique<Runtime>(m_parts.clock);
}

AppCore::~AppCore() {
    // Tasks first: they may still use states and windows.
    m_runtime.reset();
}

Result<std::shared_ptr<AppCore>> AppCore::create(Builder::Parts parts, AppConfig config,
                                                 std::unique_ptr<Backend> backend) {
    // The constructor is private, which rules out std::make_shared. The core must be owned by a
    // shared_ptr before anything calls handle(), since that uses shared_from_this().
    std::shared_ptr<AppCore> core(new AppCore(std::move(parts), std::move(config), std::move(backend)));
    // manage() refuses a type it already holds, and its result is ignored here, so of two states
    // with the same type the first one registered stays.
    for (auto& [type, value] : core->m_parts.states)
        core->manage(type, value);
    core->m_parts.states.clear();
    core->set_up_window_state();

    BackendSetup setup;
    setup.config = core->m_config;
    for (const auto& [name, _] : core->m_parts.schemes)
        setup.scheme_names.push_back(name);
    // A directory that cannot be resolved is passed on as an empty path and does not fail the
    // creation.
    setup.data_dir = core->path().app_data_dir().value_or(std::filesystem::path());
    setup.cache_dir = core->path().app_cache_dir().value_or(std::filesystem::path());
    setup.args = core->m_parts.args;
    setup.single_instance = static_cast<bool>(core->m_parts.single_instance);
    setup.web_process_ended_page = core->m_parts.web_process_ended_page;

    // The role is settled before initialize(), so a second launch ends without initializing the
    // backend. The error after exit_process() covers a backend whose call returns.
    if (setup.single_instance) {
        auto role = core->m_backend->acquire_single_instance(setup);
        if (!role) return Err(role.error());
        if (*role == InstanceRole::Secondary) {
            core->m_backend->exit_process(0, "");
            return Err("second instance");
        }
    }
    auto initialized = core->m_backend->initialize(setup, *core);
    if (!initialized) return Err(initialized.error());
    return core;
}

// ---- Threads ----

bool AppCore::post(std::function<void()> task) {
    // A false result means the task was dropped and will not run. Tasks posted before the loop
    // starts are accepted and handed to the backend.
    if (m_loop_state.load() == LoopState::Ended) return false;
    m_backend->post(std::move(task));
    return true;
}

// ---- Managed state ----

void* AppCore::state(std::type_index type) const {
    std::lock_guard lock(m_states_mutex);
    auto it = m_states.find(type);
    return it == m_states.end() ? nullptr : it->second.get();
}

// The first registration of a type wins. Entries are not replaced or removed before shutdown(), so
// the raw pointer from state() stays valid until then. The map serves lookups, while the vector
// keeps the order for teardown.
bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(m_states_mutex);
    if (m_states.count(type)) return false;
    m_states.emplace(type, value);
    m_state_order.push_back(std::move(value));
    return true;
}

// ---- Run ----

void AppCore::deliver_run_event(const RunEvent& event) {
    if (!m_on_run_event) return;
    App app = handle();
    m_on_run_event(app, event);
}

void AppCore::start_up() {
    // Asked to end before it started (a signal during the start-up): nothing is built, and the loop
    // that would have run it ends.
    if (m_exiting || m_terminating) {
        m_backend->quit_loop();
        return;
    }
    for (const auto& config : m_config.windows) {
        if (!config.create) continue;
        WindowSpec spec;
        spec.attributes = config;
        auto built = build_window(spec);
        if (!built) {
            // With this flag set, request_exit() and restart() return at once and run() leaves out
            // the Exit event. The exit code is stored as well, for a backend whose exit_process()
            // returns and lets run() finish normally.
            m_terminating = true;
            m_backend->exit_process(101, "Failed to setup app: " + built.error());
            m_exit_code = 101;
            m_backend->quit_loop();
            return;
        }
    }
    if (m_parts.setup) {
        App app = handle();
        Result<void> outcome;
        // The hook can fail by returning an error or by throwing a std::exception; both end up in
        // `outcome` and take the same exit path.
        try {
            outcome = m_parts.setup(app);
        } catch (const std::exception& error) {
            outcome = Err(error.what());
        }
        if (!outcome) {
            m_terminating = true;
            m_exit_code = 101;
            m_backend->exit_process(
                101, "Failed to setup app: error encountered during setup hook: " + outcome.error());
            m_backend->quit_loop();
            return;
        }
    }
    deliver_run_event({RunEventKind::Ready, 0});
}

int AppCore::run(RunEventHandler on_event) {
    m_on_run_event = std::move(on_event);
    m_loop_state = LoopState::Running;
    // Queued instead of called directly, so that windows and the setup hook are built from inside
    // the running loop.
    post([this] { start_up(); });
    m_backend->run_loop();
    // From here on post() refuses new tasks, as no loop is left to run them.
    m_loop_state = LoopState::Ended;
    save_window_states();
    if (!m_terminating) {
        deliver_run_event({RunEventKind::Exit, m_exit_code});
    }
    m_terminating = true;
    // No task outlives the run: one holding the last handle of the application would destroy it, and
    // the platform's objects with it, on its worker after the program's exit handlers have run. A
    // task that does not end in time keeps the application to the end of the process instead.
    if (!m_runtime->stop(kTasksAfterTheRun)) {
        diag_line("[exit] tasks still run ", kTasksAfterTheRun.count(),
                  " s after the loop ended; the application stays to the end of the process");
        // Allocated with new and not deleted, so static destruction at process exit does not
        // release the application held in it.
        static auto* kept = new std::vector<std::shared_ptr<AppCore>>();
        kept->push_back(shared_from_this());
    }
    return m_exit_code;
}

// The first request decides the exit code. m_exiting is set before the event goes out, so a
// handler that asks for exit again returns immediately instead of recursing.
void AppCore::request_exit(int code) {
    if (m_exiting || m_terminating) return;
    m_exiting = true;
    m_exit_code = code;
    deliver_run_event({RunEventKind::ExitRequested, code});
    // windows() returns its own vector of shared pointers, so a window leaving the registry during
    // destroy() does not disturb the loop. The state is captured first because it can only be read
    // while the native window still answers.
    for (const auto& window : windows()) {
        capture_window_state(*window);
        if (NativeWindow* native = window->native()) native->destroy();
    }
    m_backend->quit_loop();
}

void AppCore::restart() {
    if (m_terminating) return;
    m_terminating = true;
    save_window_states();
    // Given up before the new process starts; otherwise that process could find the instance still
    // held, take the secondary role and exit.
    m_backend->release_single_instance();
    m_backend->restart_process(restart_executable(), m_parts.args);
    // Only a backend that records restarts gets here.
    m_backend->quit_loop();
}

void AppCore::set_restart_executable(std::filesystem::path executable) {
    std::lock_guard lock(m_restart_mutex);
    m_restart_executable = std::move(executable);
}

std::filesystem::path AppCore::restart_executable() const {
    std::lock_guard lock(m_restart_mutex);
    return m_restart_executable;
}

// The order matters: tasks are aborted and given up to 30 seconds to finish, then windows and
// trays go, then the handlers, and the managed states last, since the earlier ones may still use
// them.
void AppCore::shutdown() {
    m_shut_down = true;
    m_terminating = true;
    m_runtime->abort_all();
    m_runtime->wait_idle(std::chrono::seconds(30));
    std::map<std::string, std::shared_ptr<WindowCore>> windows;
    {
        // The registry is emptied under the lock but the windows are torn down outside it, so code
        // reached from the teardown can take m_windows_mutex without deadlocking. The trays below
        // follow the same pattern.
        std::lock_guard lock(m_windows_mutex);
        windows.swap(m_windows);
    }
    for (auto& [_, window] : windows) {
        window->mark_destroyed();
        window->drop_native();
    }
    std::map<std::string, std::shared_ptr<TrayCore>> trays;
    {
        std::lock_guard lock(m_trays_mutex);
        trays.swap(m_trays);
    }
    for (auto& [_, tray] : trays)
        tray->drop();
    m_on_run_event = nullptr;
    m_parts.invoke_handler = nullptr;
    m_parts.plugin_commands = nullptr;
    m_parts.setup = nullptr;
    m_parts.single_instance = nullptr;
    m_parts.shortcut_handler = nullptr;
    m_parts.network_available_handler = nullptr;
    m_parts.schemes.clear();
    m_parts.plugins.clear();
    std::vector<std::shared_ptr<void>> states;
    {
        std::lock_guard lock(m_states_mutex);
        // The swapped vector still owns every state when the map is cleared, so the destructors
        // run in the loop below, outside the lock. States registered as A, B, C are released as C,
        // B, A.
        states.swap(m_state_order);
        m_states.clear();
    }
    while (!states.empty())
        states.pop_back();  // reverse registration order
}

// ---- Application-wide reports ----

void AppCore::on_second_instance(std::vector<std::string> args, std::string cwd) {
    if (!m_parts.single_instance) return;
    App app = handle();
    // The local copy keeps the closure alive for the whole call, even if shutdown() clears the
    // member meanwhile.
    auto handler = m_parts.single_instance;
    handler(app, std::move(args), std::move(cwd));
}

void AppCore::on_exit_signal(int signal) {
    // Follows the shell convention for a process ended by a signal: SIGINT (2) gives exit code 130
    // and SIGTERM (15) gives 143.
    request_exit(128 + signal);
}

void AppCore::on_network_available() {
    if (!m_parts.network_available_handler) return;
    App app = handle();
    auto handler = m_parts.network_available_handler;
    handler(app);
}

}  // namespace korvane::fw::detail
