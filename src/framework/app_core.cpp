#include "framework/app_core.h"

#include <chrono>
#include <exception>
#include <future>
#include <utility>

#include "base/diagnostics.h"
#include "base/json_text.h"
#include "framework/window_placement.h"

namespace korvane::fw::detail {

namespace {

constexpr const char* kCookieStoreOnMain = "the cookie store cannot be used from the main thread";
constexpr const char* kCookieNeedsDomain = "a cookie needs a domain";
constexpr auto kCookieStoreTimeout = std::chrono::seconds(30);
// How long the end of the run waits for aborted tasks to return.
constexpr auto kTasksAfterTheRun = std::chrono::seconds(10);

}  // namespace

AppCore::AppCore(Builder::Parts parts, AppConfig config, std::unique_ptr<Backend> backend)
    : m_parts(std::move(parts)),
      m_config(std::move(config)),
      m_backend(std::move(backend)),
      m_main_thread(std::this_thread::get_id()) {
    if (!m_parts.clock) m_parts.clock = make_real_clock();
    if (!m_parts.env) m_parts.env = process_environment();
    m_runtime = std::make_unique<Runtime>(m_parts.clock);
}

AppCore::~AppCore() {
    // Tasks first: they may still use states and windows.
    m_runtime.reset();
}

Result<std::shared_ptr<AppCore>> AppCore::create(Builder::Parts parts, AppConfig config,
                                                 std::unique_ptr<Backend> backend) {
    std::shared_ptr<AppCore> core(new AppCore(std::move(parts), std::move(config), std::move(backend)));
    for (auto& [type, value] : core->m_parts.states)
        core->manage(type, value);
    core->m_parts.states.clear();
    core->set_up_window_state();

    BackendSetup setup;
    setup.config = core->m_config;
    for (const auto& [name, _] : core->m_parts.schemes)
        setup.scheme_names.push_back(name);
    setup.data_dir = core->path().app_data_dir().value_or(std::filesystem::path());
    setup.cache_dir = core->path().app_cache_dir().value_or(std::filesystem::path());
    setup.args = core->m_parts.args;
    setup.single_instance = static_cast<bool>(core->m_parts.single_instance);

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

bool AppCore::manage(std::type_index type, std::shared_ptr<void> value) {
    std::lock_guard lock(m_states_mutex);
    if (m_states.count(type)) return false;
    m_states.emplace(type, value);
    m_state_order.push_back(std::move(value));
    return true;
}

// ---- Windows ----

Result<WindowHandle> AppCore::build_window(WindowSpec spec) {
    const std::string label = spec.attributes.label;
    if (m_terminating) return Err(kLoopNotRunning);
    if (find_window(label)) return Err("a window with the label `" + label + "` already exists");
    if (m_window_state && m_window_state->handles(label)) {
        // Monitors that cannot be read leave no place to check a saved position against; the window
        // then opens where the program puts it.
        auto monitors = m_backend->available_monitors();
        m_window_state->restore(spec.attributes, monitors ? *monitors : std::vector<Monitor>{});
    }
    auto url = spec.attributes.url.resolve(m_config.local_scheme);
    if (!url) return Err(url.error());
    auto window = std::make_shared<WindowCore>(weak_from_this(), spec);
    auto native = m_backend->create_window(spec, *url, *window);
    if (!native) return Err(native.error());
    window->attach(std::move(*native));
    {
        std::lock_guard lock(m_windows_mutex);
        m_windows[label] = window;
    }
    return WindowHandle(window);
}

std::shared_ptr<WindowCore> AppCore::find_window(const std::string& label) const {
    std::lock_guard lock(m_windows_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end() || !it->second->alive()) return nullptr;
    return it->second;
}

std::vector<std::shared_ptr<WindowCore>> AppCore::windows() const {
    std::lock_guard lock(m_windows_mutex);
    std::vector<std::shared_ptr<WindowCore>> out;
    for (const auto& [_, window] : m_windows) {
        if (window->alive()) out.push_back(window);
    }
    return out;
}

void AppCore::window_destroyed(WindowCore& window) {
    std::shared_ptr<WindowCore> removed;
    bool none_left = false;
    {
        std::lock_guard lock(m_windows_mutex);
        auto it = m_windows.find(window.label());
        if (it != m_windows.end() && it->second.get() == &window) {
            removed = it->second;
            m_windows.erase(it);
        }
        none_left = m_windows.empty();
    }
    // The native object reported from inside its own code; release it once that code has returned.
    if (removed) {
        post([removed] { removed->drop_native(); });
    }
    if (removed && none_left && m_loop_state == LoopState::Running && !m_exiting) {
        post([weak = weak_from_this()] {
            if (auto core = weak.lock()) core->request_exit(0);
        });
    }
}

// ---- Window state ----

void AppCore::set_up_window_state() {
    for (const auto& plugin : m_parts.plugins) {
        if (plugin.name != kWindowStatePluginName) continue;
        // Without a configuration folder there is nowhere to keep the state; the plugin then does nothing.
        auto folder = path().app_config_dir();
        if (!folder) return;
        m_window_state = std::make_unique<WindowStateStore>(parse_window_state_settings(plugin.settings),
                                                            *folder / kWindowStateFileName);
        m_window_state->load();
        return;
    }
}

void AppCore::capture_window_state(WindowCore& window) {
    if (!m_window_state || !m_window_state->handles(window.label())) return;
    NativeWindow* native = window.native();
    if (!native) return;
    auto snapshot = read_window_snapshot(*native);
    if (!snapshot) return;  // keeps what was captured last
    // A place whose title bar is off every monitor would bring the window back where it cannot be
    // dragged from: what was captured last stays. Monitors that cannot be read do not stop it.
    if (auto monitors = m_backend->available_monitors(); monitors && !monitors->empty()) {
        const double scale = snapshot->scale_factor > 0 ? snapshot->scale_factor : 1.0;
        const LogicalRect place{snapshot->position.x / scale, snapshot->position.y / scale,
                                snapshot->size.width / scale, snapshot->size.height / scale};
        if (!title_bar_on_a_monitor(place, *monitors)) return;
    }
    m_window_state->record(window.label(), *snapshot, window.attributes().decorations);
}

void AppCore::window_state_event(WindowCore& window, const WindowEvent& event) {
    if (!m_window_state || !m_window_state->handles(window.label())) return;
    switch (event.kind()) {
        case WindowEventKind::Moved:
        case WindowEventKind::Resized:
        case WindowEventKind::ScaleFactorChanged:
            // Kept in memory only: a drag reports many moves, and the file is written at the next
            // focus loss, close or exit.
            capture_window_state(window);
            break;
        case WindowEventKind::Focused:
            if (event.is_focused()) break;
            capture_window_state(window);
            m_window_state->save();
            break;
        case WindowEventKind::CloseRequested:
            capture_window_state(window);
            m_window_state->save();
            break;
        case WindowEventKind::Destroyed:
            // The native window no longer answers here; what was captured before is written.
            m_window_state->save();
            break;
        default:
            break;
    }
}

void AppCore::save_window_states() {
    if (!m_window_state) return;
    for (const auto& window : windows())
        capture_window_state(*window);
    m_window_state->save();
}

// ---- IPC ----

void AppCore::dispatch(const std::shared_ptr<WindowCore>& window, IpcRequest request,
                       std::unique_ptr<IpcReply> reply) {
    if (m_terminating) return;
    auto state = std::make_shared<ResponderState>();
    state->app = weak_from_this();
    state->window = window;
    state->page_generation = window->page_generation();
    state->reply = std::move(reply);
    Responder responder(state);
    Invoke invoke{std::move(request.command), Webview(window), std::move(request.payload), responder, Json()};
    const std::string command = invoke.command;

    bool handled = false;
    try {
        if (command.rfind("plugin:", 0) == 0) {
            // "plugin:<name>|<command>": checked against the access table before any plugin code
            // runs; a key the table does not hold is refused like a call no context covers.
            if (m_parts.access_check) {
                auto check = m_parts.access_check;
                std::optional<AccessGrant> grant = check(command, invoke.webview);
                if (!grant) {
                    responder.reject(Json(command_not_allowed(command)));
                    return;
                }
                invoke.acl = std::move(grant->scope);
            }
            const std::string rest = command.substr(7);
            const std::size_t bar = rest.find('|');
            const std::string name = rest.substr(0, bar);
            bool plugin_found = false;
            for (const auto& plugin : m_parts.plugins) {
                if (plugin.name == name && plugin.invoke_handler && bar != std::string::npos) {
                    plugin_found = true;
                    auto handler = plugin.invoke_handler;
                    handled = handler(invoke);
                    break;
                }
            }
            // The framework's own namespaces and the plugins without a handler of their own.
            if (!plugin_found && bar != std::string::npos && m_parts.plugin_commands) {
                auto handler = m_parts.plugin_commands;
                handled = handler(invoke);
            }
        } else if (m_parts.invoke_handler) {
            auto handler = m_parts.invoke_handler;
            handled = handler(invoke);
        }
    } catch (const std::exception& error) {
        // Exceptions never reach the page's IPC machinery; the call gets an answer all the same.
        responder.reject(Json(std::string(error.what())));
        return;
    } catch (...) {
        responder.reject(Json("internal error"));
        return;
    }
    if (!handled) responder.reject(Json(command_not_found(command)));
}

// ---- Emits ----

Result<void> AppCore::emit(const std::optional<std::string>& label, const std::string& event,
                           const Json& payload, const Json& source) {
    if (!valid_event_name(event)) return Err("invalid event name");
    if (m_terminating) return Err(kLoopNotRunning);
    const std::string text = to_compact_text(payload);
    const std::string source_text = source.is_null() ? std::string() : to_compact_text(source);
    Result<void> outcome;
    for (const auto& window : windows()) {
        if (label && window->label() != *label) continue;
        NativeWindow* native = window->native();
        if (!native) continue;
        auto delivered = native->deliver_event(event, text, source_text);
        if (!delivered && outcome) outcome = Err(delivered.error());
    }
    return outcome;
}

// ---- Trays ----

Result<TrayHandle> AppCore::build_tray(TraySpec spec, MenuEventHandler on_menu, TrayIconEventHandler on_icon,
                                       TrayHostHandler on_host) {
    auto tray = std::make_shared<TrayCore>(weak_from_this(), spec.id, std::move(on_menu), std::move(on_icon),
                                           std::move(on_host));
    auto native = m_backend->create_tray(spec, *tray);
    if (!native) return Err(native.error());
    tray->attach(std::move(*native));
    std::shared_ptr<TrayCore> replaced;
    {
        std::lock_guard lock(m_trays_mutex);
        auto& slot = m_trays[spec.id];
        replaced = std::move(slot);
        slot = tray;
    }
    if (replaced) replaced->drop();
    return TrayHandle(tray);
}

std::shared_ptr<TrayCore> AppCore::find_tray(const std::string& id) const {
    std::lock_guard lock(m_trays_mutex);
    auto it = m_trays.find(id);
    return it == m_trays.end() ? nullptr : it->second;
}

// ---- Shortcuts ----

Result<void> AppCore::register_shortcut(const Shortcut& shortcut) {
    if (is_shortcut_registered(shortcut))
        return Err("shortcut " + shortcut.to_string() + " is already registered");
    auto grabbed = m_backend->grab_shortcut(shortcut);
    if (!grabbed) return grabbed;
    std::lock_guard lock(m_shortcuts_mutex);
    m_shortcuts.insert(shortcut.id());
    return {};
}

Result<void> AppCore::unregister_shortcut(const Shortcut& shortcut) {
    if (!is_shortcut_registered(shortcut))
        return Err("shortcut " + shortcut.to_string() + " is not registered");
    auto released = m_backend->ungrab_shortcut(shortcut);
    if (!released) return released;
    std::lock_guard lock(m_shortcuts_mutex);
    m_shortcuts.erase(shortcut.id());
    return {};
}

bool AppCore::is_shortcut_registered(const Shortcut& shortcut) const {
    std::lock_guard lock(m_shortcuts_mutex);
    return m_shortcuts.count(shortcut.id()) != 0;
}

// ---- Cookie store ----

namespace {

// Runs one asynchronous cookie operation on the main thread and waits for its completion.
template <typename T, typename Start>
Result<T> await_cookie_op(AppCore& core, Start start) {
    if (core.is_main_thread()) return Err(kCookieStoreOnMain);
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    bool posted = core.post([&core, promise, start = std::move(start)]() mutable {
        // The backend may complete before returning or later; only the first completion counts.
        auto once = std::make_shared<std::once_flag>();
        start(core.backend(), [promise, once](Result<T> outcome) {
            std::call_once(*once, [&] { promise->set_value(std::move(outcome)); });
        });
    });
    if (!posted) return Err(kLoopNotRunning);
    if (future.wait_for(kCookieStoreTimeout) != std::future_status::ready) {
        return Err("the cookie store did not answer");
    }
    return future.get();
}

// Queues one asynchronous cookie write for the main thread and returns; `done` gets its answer there.
template <typename Start>
Result<void> post_cookie_write(AppCore& core, Start start, CookieWriteDone done) {
    // Held weakly: a write still queued when the loop ends must not keep the application alive.
    bool posted = core.post([weak = core.weak_from_this(), start = std::move(start), done = std::move(done)] {
        auto owner = weak.lock();
        if (!owner) return;
        // The backend may complete before returning or later; only the first completion counts.
        auto once = std::make_shared<std::once_flag>();
        start(owner->backend(), [once, done](Result<void> outcome) {
            std::call_once(*once, [&] {
                if (done) done(std::move(outcome));
            });
        });
    });
    if (!posted) return Err(kLoopNotRunning);
    return {};
}

}  // namespace

Result<std::vector<Cookie>> AppCore::cookies(const std::optional<Url>& url) {
    return await_cookie_op<std::vector<Cookie>>(
        *this, [url](Backend& backend, auto done) { backend.get_cookies(url, std::move(done)); });
}

Result<void> AppCore::set_cookie(const Cookie& cookie) {
    if (!cookie.domain || cookie.domain->empty()) return Err(kCookieNeedsDomain);
    return await_cookie_op<void>(
        *this, [cookie](Backend& backend, auto done) { backend.set_cookie(cookie, std::move(done)); });
}

Result<void> AppCore::delete_cookie(const Cookie& cookie) {
    return await_cookie_op<void>(
        *this, [cookie](Backend& backend, auto done) { backend.delete_cookie(cookie, std::move(done)); });
}

Result<void> AppCore::post_set_cookie(const Cookie& cookie, CookieWriteDone done) {
    if (!cookie.domain || cookie.domain->empty()) return Err(kCookieNeedsDomain);
    return post_cookie_write(
        *this, [cookie](Backend& backend, auto answer) { backend.set_cookie(cookie, std::move(answer)); },
        std::move(done));
}

Result<void> AppCore::post_delete_cookie(const Cookie& cookie, CookieWriteDone done) {
    return post_cookie_write(
        *this, [cookie](Backend& backend, auto answer) { backend.delete_cookie(cookie, std::move(answer)); },
        std::move(done));
}

// ---- Run ----

void AppCore::deliver_run_event(const RunEvent& event) {
    if (!m_on_run_event) return;
    App app = handle();
    m_on_run_event(app, event);
}

void AppCore::start_up() {
    for (const auto& config : m_config.windows) {
        if (!config.create) continue;
        WindowSpec spec;
        spec.attributes = config;
        auto built = build_window(spec);
        if (!built) {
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
    post([this] { start_up(); });
    m_backend->run_loop();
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
        static auto* kept = new std::vector<std::shared_ptr<AppCore>>();
        kept->push_back(shared_from_this());
    }
    return m_exit_code;
}

void AppCore::request_exit(int code) {
    if (m_exiting || m_terminating) return;
    m_exiting = true;
    m_exit_code = code;
    deliver_run_event({RunEventKind::ExitRequested, code});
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

void AppCore::shutdown() {
    m_shut_down = true;
    m_terminating = true;
    m_runtime->abort_all();
    m_runtime->wait_idle(std::chrono::seconds(30));
    std::map<std::string, std::shared_ptr<WindowCore>> windows;
    {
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
        states.swap(m_state_order);
        m_states.clear();
    }
    while (!states.empty())
        states.pop_back();  // reverse registration order
}

// ---- EngineSink ----

SchemeResponse AppCore::on_scheme_request(const std::string& scheme, const SchemeRequest& request) {
    for (const auto& [name, handler] : m_parts.schemes) {
        if (name != scheme || !handler) continue;
        try {
            return handler(request);
        } catch (...) {
            return SchemeResponse{500, {{"Content-Type", "text/plain"}}, {}};
        }
    }
    return SchemeResponse{404, {{"Content-Type", "text/plain"}}, {}};
}

void AppCore::on_shortcut(const Shortcut& shortcut, ShortcutState state) {
    if (!is_shortcut_registered(shortcut) || !m_parts.shortcut_handler) return;
    App app = handle();
    auto handler = m_parts.shortcut_handler;
    handler(app, shortcut, state);
}

void AppCore::on_second_instance(std::vector<std::string> args, std::string cwd) {
    if (!m_parts.single_instance) return;
    App app = handle();
    auto handler = m_parts.single_instance;
    handler(app, std::move(args), std::move(cwd));
}

void AppCore::on_network_available() {
    if (!m_parts.network_available_handler) return;
    App app = handle();
    auto handler = m_parts.network_available_handler;
    handler(app);
}

}  // namespace korvane::fw::detail
