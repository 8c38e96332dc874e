/*
 * Forwards the public App calls to one shared AppCore and adds, where a call needs it, the step
 * onto the main thread. Calls that need the platform's answer go through invoke_on_main, which
 * waits for it. Openings of URLs, files and settings go through hand_over, which starts the
 * backend's work on the main thread and reports through a callback. WeakApp refers to the same
 * core without owning it. Builder collects its settings in a Parts object, which build() passes to
 * AppCore::create with the configuration and the backend.
 */
#include "framework/app.h"

#include <cstdlib>
#include <utility>

#include "base/diagnostics.h"
#include "framework/app_core.h"

namespace korvane::fw {

// ---- App ----

App::App(std::shared_ptr<detail::AppCore> core) : m_core(std::move(core)) {}

void App::run(RunEventHandler on_event) {
    int code = m_core->run(std::move(on_event));
    m_core->backend().exit_process(code, "");
    // Reached when the backend's exit_process returns, as the headless one does after recording
    // the call. This method is declared noreturn, so it must not fall off its end.
    std::exit(code);
}

int App::run_until_exit(RunEventHandler on_event) {
    return m_core->run(std::move(on_event));
}

void App::exit(int code) const {
    // Posted even on the main thread: the caller is usually a handler that must finish before the
    // windows go down.
    m_core->post([weak = std::weak_ptr<detail::AppCore>(m_core), code] {
        // The weak reference keeps a queued exit from holding the application alive; when the core
        // is gone by then, there is nothing left to end and the task does nothing.
        if (auto core = weak.lock()) core->request_exit(code);
    });
}

void App::exit_process(int code, const std::string& message) const {
    // Only a debug check: the call is not moved to the main thread, so the caller has to be there
    // already.
    assert_main_thread();
    m_core->backend().exit_process(code, message);
}

void App::restart() const {
    invoke_on_main([core = m_core] { core->restart(); });
}

void App::set_restart_executable(std::filesystem::path executable) const {
    m_core->set_restart_executable(std::move(executable));
}

std::filesystem::path App::restart_executable() const {
    return m_core->restart_executable();
}

// Pairs the window's label with the generation of the page it shows now. A resource added for
// "main" at generation 3 therefore does not match a lookup made for "main" at generation 4, after
// a new page load. When the core finds no window of that label, the generation is 0.
ResourceOwner App::resource_owner(const Webview& webview) const {
    const std::string label = webview.window().label();
    auto window = m_core->find_window(label);
    return ResourceOwner{label, window ? window->page_generation() : 0};
}

uint32_t App::add_resource(const ResourceOwner& owner, std::shared_ptr<Resource> resource) const {
    return m_core->resources().add(owner, std::move(resource));
}

// Finds by id and owner only; the type is checked by resource<T>(), whose dynamic cast turns a
// resource of another type into null.
std::shared_ptr<Resource> App::resource_by_id(const ResourceOwner& owner, uint32_t rid) const {
    return m_core->resources().find(rid, owner);
}

// Hands out a reference, not a copy: code that may outlive the application has to copy the list.
// The same goes for config() and plugins().
const std::vector<std::string>& App::args() const {
    return m_core->args();
}

PackageInfo App::package_info() const {
    return {m_core->config().product_name, m_core->config().version};
}

const AppConfig& App::config() const {
    return m_core->config();
}

PathResolver App::path() const {
    return m_core->path();
}

// state<T>() casts this pointer back to T without a check, so a value must be filed under the
// type_index of exactly its own type, as the manage templates do with typeid(T).
void* App::state_by_type(std::type_index type) const {
    return m_core->state(type);
}

bool App::manage_by_type(std::type_index type, std::shared_ptr<void> value) const {
    return m_core->manage(type, std::move(value));
}

bool App::is_main_thread() const {
    return m_core->is_main_thread();
}

// The parameters are marked maybe_unused because NDEBUG removes the whole body, which is their
// only use.
void App::assert_main_thread([[maybe_unused]] const char* function, [[maybe_unused]] const char* file,
                             [[maybe_unused]] int line) const {
#ifndef NDEBUG
    if (m_core->is_main_thread()) return;
    diag_line("off the main thread: ", std::string_view(function), " (", std::string_view(file), ":", line,
              ")");
    std::abort();
#endif
}

void App::post(std::function<void()> task) const {
    m_core->post(std::move(task));
}

Result<void> App::try_post(std::function<void()> task) const {
    if (!m_core->post(std::move(task))) return Err(detail::kLoopNotRunning);
    return {};
}

// On the main thread the task has finished when this returns, and it runs under whatever locks the
// caller holds. From another thread success means only that the task was queued, so what it
// captures must outlive this call.
Result<void> App::run_or_post(std::function<void()> task) const {
    if (!m_core->is_main_thread()) return try_post(std::move(task));
    task();
    return {};
}

bool App::post_checked(std::function<void()> task) const {
    return m_core->post(std::move(task));
}

Runtime& App::runtime() const {
    return m_core->runtime();
}

Clock& App::clock() const {
    return m_core->clock();
}

std::optional<WindowHandle> App::get_webview_window(const std::string& label) const {
    auto window = m_core->find_window(label);
    if (!window) return std::nullopt;
    return WindowHandle(window);
}

// The vector is a snapshot of handles: a window opened or closed afterwards does not change it.
std::vector<WindowHandle> App::webview_windows() const {
    std::vector<WindowHandle> out;
    for (auto& window : m_core->windows())
        out.emplace_back(window);
    return out;
}

Result<void> App::emit(const std::string& event, const Json& payload) const {
    // Capturing by reference works because invoke_on_main waits for the lambda's result; a task
    // that is merely posted would need its own copies. The nullopt label addresses every window,
    // where emit_to names one.
    return invoke_on_main([&] { return m_core->emit(std::nullopt, event, payload); });
}

Result<void> App::emit_to(const std::string& label, const std::string& event, const Json& payload) const {
    return invoke_on_main([&] { return m_core->emit(label, event, payload); });
}

Result<std::vector<Monitor>> App::available_monitors() const {
    return invoke_on_main([&] { return m_core->backend().available_monitors(); });
}

bool App::network_available() const {
    // A plain bool has no room for the error that the Result-returning calls give once the loop
    // has ended: the answer is then the value-initialised false, which looks the same as having no
    // network.
    return invoke_on_main([&] { return m_core->backend().network_available(); });
}

Result<std::optional<Monitor>> App::primary_monitor() const {
    return invoke_on_main([&] { return m_core->backend().primary_monitor(); });
}

Result<PhysicalPosition<double>> App::cursor_position() const {
    return invoke_on_main([&] { return m_core->backend().cursor_position(); });
}

std::optional<TrayHandle> App::tray_by_id(const std::string& id) const {
    auto tray = m_core->find_tray(id);
    if (!tray) return std::nullopt;
    return TrayHandle(tray);
}

Result<void> App::register_shortcut(const Shortcut& shortcut) const {
    return invoke_on_main([&] { return m_core->register_shortcut(shortcut); });
}

Result<void> App::unregister_shortcut(const Shortcut& shortcut) const {
    return invoke_on_main([&] { return m_core->unregister_shortcut(shortcut); });
}

bool App::is_shortcut_registered(const Shortcut& shortcut) const {
    // Asked of the core on the calling thread, without the step to the main thread that making or
    // releasing a grab takes.
    return m_core->is_shortcut_registered(shortcut);
}

void App::open_url(const std::string& url, OpenDone done, const std::optional<WindowHandle>& page) const {
    // The URL is captured by value because the lambda may run on the main thread after this call
    // has returned and the caller's string is gone. The path and fallback URI of the similar calls
    // are copied for the same reason.
    hand_over(page, std::move(done),
              [url](Backend& backend, OpenDone outcome) { backend.open_url(url, std::move(outcome)); });
}

void App::open_path(const std::filesystem::path& path, OpenDone done,
                    const std::optional<WindowHandle>& page) const {
    hand_over(page, std::move(done),
              [path](Backend& backend, OpenDone outcome) { backend.open_path(path, std::move(outcome)); });
}

void App::reveal_item_in_dir(const std::filesystem::path& path, OpenDone done,
                             const std::optional<WindowHandle>& page) const {
    hand_over(page, std::move(done), [path](Backend& backend, OpenDone outcome) {
        backend.reveal_item_in_dir(path, std::move(outcome));
    });
}

Result<void> App::open_url(const std::string& url, const std::optional<WindowHandle>& page) const {
    return wait_for_hand_over(
        page, [url](Backend& backend, OpenDone outcome) { backend.open_url(url, std::move(outcome)); });
}

Result<void> App::open_path(const std::filesystem::path& path,
                            const std::optional<WindowHandle>& page) const {
    return wait_for_hand_over(
        page, [path](Backend& backend, OpenDone outcome) { backend.open_path(path, std::move(outcome)); });
}

Result<void> App::reveal_item_in_dir(const std::filesystem::path& path,
                                     const std::optional<WindowHandle>& page) const {
    return wait_for_hand_over(page, [path](Backend& backend, OpenDone outcome) {
        backend.reveal_item_in_dir(path, std::move(outcome));
    });
}

void App::hand_over(const std::optional<WindowHandle>& page, OpenDone done,
                    std::function<void(Backend&, OpenDone)> start) const {
    // Holding the WindowCore keeps the object alive while the task is queued, but not the native
    // window, which may be destroyed in the meantime.
    std::shared_ptr<detail::WindowCore> window = page ? page->core() : nullptr;
    // `done` is copied into the closure, not moved, because the last line of this method still
    // needs it when the closure cannot be posted.
    auto run = [core = m_core, window = std::move(window), done, start = std::move(start)]() mutable {
        if (!window) return start(core->backend(), std::move(done));
        // Looked up when the task runs, not when it is queued: a window closed in between gives
        // null here and the caller is told that the window was not found.
        NativeWindow* native = window->native();
        if (native == nullptr) return done(Err(kWindowNotFound));
        // The inner lambda refers to this closure's own members, so it has to run inside
        // as_page_request and must not be kept for later.
        native->as_page_request([&] { start(core->backend(), std::move(done)); });
    };
    if (m_core->is_main_thread()) return run();
    // A refused post drops the closure with its copy of `done` unrun, so reporting the failure
    // here does not answer the caller twice.
    if (!post_checked(std::move(run))) done(Err(detail::kLoopNotRunning));
}

Result<void> App::wait_for_hand_over(const std::optional<WindowHandle>& page,
                                     std::function<void(Backend&, OpenDone)> start) const {
    // Only the hand-over's callbacks own the promise: one that the loop drops unrun leaves the future
    // a broken promise instead of a wait for ever.
    auto promise = std::make_shared<std::promise<Result<void>>>();
    std::future<Result<void>> outcome = promise->get_future();
    hand_over(
        page, [promise](Result<void> result) { promise->set_value(std::move(result)); }, std::move(start));
    try {
        return outcome.get();
    } catch (const std::future_error&) {
        return Err(detail::kLoopNotRunning);
    }
}

std::unique_ptr<ToastClient> App::create_toast_client() const {
    // Unlike the monitor and cursor calls, this one reaches the backend on the caller's own
    // thread, so a backend must accept it from any thread.
    return m_core->backend().create_toast_client();
}

void App::open_notification_settings(const std::string& fallback_uri, OpenDone done,
                                     const std::optional<WindowHandle>& page) const {
    hand_over(page, std::move(done), [fallback_uri](Backend& backend, OpenDone outcome) {
        backend.open_notification_settings(fallback_uri, std::move(outcome));
    });
}

Result<std::vector<Cookie>> App::cookies() const {
    // nullopt asks for the whole store; cookies_for_url makes the same call narrowed to one URL.
    return m_core->cookies(std::nullopt);
}

Result<std::vector<Cookie>> App::cookies_for_url(const Url& url) const {
    return m_core->cookies(url);
}

Result<void> App::set_cookie(const Cookie& cookie) const {
    return m_core->set_cookie(cookie);
}

Result<void> App::delete_cookie(const Cookie& cookie) const {
    return m_core->delete_cookie(cookie);
}

Result<void> App::post_set_cookie(const Cookie& cookie, CookieWriteDone done) const {
    return m_core->post_set_cookie(cookie, std::move(done));
}

Result<void> App::post_delete_cookie(const Cookie& cookie, CookieWriteDone done) const {
    return m_core->post_delete_cookie(cookie, std::move(done));
}

const std::vector<PluginConfig>& App::plugins() const {
    return m_core->plugins();
}

// ---- WeakApp ----

WeakApp::WeakApp(const App& app) : m_core(app.core()) {}

std::optional<App> WeakApp::lock() const {
    // The strong reference is taken before the shut-down test, so the core cannot be destroyed
    // between the test and the making of the App.
    std::shared_ptr<detail::AppCore> core = m_core.lock();
    // A shut-down application has dropped its handlers, windows and states: handing it out would
    // let a late closure act on an empty shell that a test still holds.
    if (!core || core->is_shut_down()) return std::nullopt;
    return App(std::move(core));
}

// ---- Builder ----

Builder::Builder() : m_parts(std::make_shared<Parts>()) {}

// Appends without looking for an equal name, unlike register_scheme. Parts is held by a shared
// pointer, so a copy of this Builder writes into the same settings.
Builder& Builder::plugin(PluginConfig plugin) {
    m_parts->plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::register_scheme(std::string name, SchemeHandler handler) {
    for (auto& [existing, existing_handler] : m_parts->schemes) {
        if (existing == name) {
            // Only the handler changes and the name keeps its first place: registering "a", "b"
            // and "a" again leaves the order "a", "b", with the later handler for "a".
            existing_handler = std::move(handler);
            return *this;
        }
    }
    m_parts->schemes.emplace_back(std::move(name), std::move(handler));
    return *this;
}

Builder& Builder::manage_by_type(std::type_index type, std::shared_ptr<void> value) {
    for (const auto& [existing, _] : m_parts->states) {
        // The new value is released and the caller gets no sign of it, whereas App::manage answers
        // false for a type that is already there.
        if (existing == type) return *this;
    }
    m_parts->states.emplace_back(type, std::move(value));
    return *this;
}

// This setter and those below it overwrite what was set before: after two calls of setup(), for
// example, only the second hook is left.
Builder& Builder::invoke_handler(InvokeHandler handler) {
    m_parts->invoke_handler = std::move(handler);
    return *this;
}

Builder& Builder::plugin_commands(InvokeHandler handler) {
    m_parts->plugin_commands = std::move(handler);
    return *this;
}

Builder& Builder::access_check(AccessCheck check) {
    m_parts->access_check = std::move(check);
    return *this;
}

Builder& Builder::page_emit_policy(PageEmitPolicy policy) {
    m_parts->page_emit_policy = std::move(policy);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    m_parts->setup = std::move(hook);
    return *this;
}

Builder& Builder::single_instance(SecondInstanceHandler handler) {
    m_parts->single_instance = std::move(handler);
    return *this;
}

Builder& Builder::network_available_handler(NetworkAvailableHandler handler) {
    m_parts->network_available_handler = std::move(handler);
    return *this;
}

Builder& Builder::web_process_ended_page(std::string html) {
    m_parts->web_process_ended_page = std::move(html);
    return *this;
}

Builder& Builder::global_shortcut_handler(ShortcutHandler handler) {
    m_parts->shortcut_handler = std::move(handler);
    return *this;
}

Builder& Builder::clock(std::shared_ptr<Clock> clock) {
    m_parts->clock = std::move(clock);
    return *this;
}

Builder& Builder::environment(EnvLookup env) {
    m_parts->env = std::move(env);
    return *this;
}

Builder& Builder::args(std::vector<std::string> args) {
    m_parts->args = std::move(args);
    return *this;
}

// Takes over the configuration and the backend, so a caller whose build failed needs a new backend
// for another try. An error from AppCore::create is passed on with its text unchanged.
Result<App> Builder::build(AppConfig config, std::unique_ptr<Backend> backend) {
    if (!backend) return Err("no backend");
    auto core = detail::AppCore::create(*m_parts, std::move(config), std::move(backend));
    if (!core) return Err(core.error());
    return App(*core);
}

}  // namespace korvane::fw
