// The shared engine behind App, WindowHandle, Responder, Channel and TrayHandle: managed states, the
// window registry, IPC dispatch, emits, trays, shortcuts and the run-event plumbing. Backends report
// to it through the sinks of backend.h and never include this header.
// Threads: members marked "main" run on the main thread only; the rest are safe from any thread.
// Lifetime: one AppCore per application, shared by every handle; shutdown() drops every handler and
// native object so that handles kept by tests do not keep closures alive.
// AppCore is defined by job: app_core.cpp (lifetime, run, states), app_core_windows.cpp (windows,
// window state, emits), app_core_dispatch.cpp (page calls, scheme requests), app_core_cookies.cpp and
// app_core_trays_shortcuts.cpp; WindowCore in window.cpp, TrayCore in tray.cpp.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "framework/app.h"
#include "framework/backend.h"
#include "framework/core_commands.h"
#include "framework/window_state_store.h"

namespace korvane::fw {

struct Builder::Parts {
    std::vector<PluginConfig> plugins;
    std::vector<std::pair<std::string, SchemeHandler>> schemes;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    InvokeHandler invoke_handler;
    InvokeHandler plugin_commands;
    AccessCheck access_check;
    PageEmitPolicy page_emit_policy;
    SetupHook setup;
    SecondInstanceHandler single_instance;
    ShortcutHandler shortcut_handler;
    NetworkAvailableHandler network_available_handler;
    std::string web_process_ended_page;
    std::shared_ptr<Clock> clock;
    EnvLookup env;
    std::vector<std::string> args;
};

namespace detail {

class AppCore;

class WindowCore final : public WindowSink, public std::enable_shared_from_this<WindowCore> {
public:
    WindowCore(std::weak_ptr<AppCore> app, WindowSpec spec);

    const std::string& label() const { return m_spec.attributes.label; }
    // As built (after the window-state plugin restored its saved state).
    const WindowConfig& attributes() const { return m_spec.attributes; }
    std::shared_ptr<AppCore> app() const { return m_app.lock(); }
    bool alive() const { return m_alive.load(); }
    // Raised when a new page starts loading; answers to calls of an older page are dropped.
    uint64_t page_generation() const { return m_page_generation.load(); }

    // The page URL; from the backend's copy when it keeps one, else through the main thread. Any thread.
    Result<Url> page_url();

    // main
    void attach(std::unique_ptr<NativeWindow> native);
    NativeWindow* native() { return m_alive ? m_native.get() : nullptr; }
    // Runs `fn(native)` on the main thread; "window not found" once destroyed. Any thread.
    template <typename T, typename F>
    Result<T> with_native(F&& fn);
    void add_event_handler(WindowEventHandler handler);
    // main: the engine's side of destroy(); the native object is released after the callback.
    void mark_destroyed();
    void drop_native();

    // WindowSink
    void on_ipc(IpcRequest request, std::unique_ptr<IpcReply> reply) override;
    NavigationDecision on_navigation(const Url& url) override;
    void on_new_window(const Url& url) override;
    void on_page_load(const PageLoadEvent& event) override;
    void on_window_event(const WindowEvent& event) override;

private:
    std::weak_ptr<AppCore> m_app;
    WindowSpec m_spec;
    std::unique_ptr<NativeWindow> m_native;
    // Written on the main thread only (attach, drop_native); held shared by readers on other threads
    // that call the native window's thread-safe members, so it cannot go away under them.
    std::shared_mutex m_native_mutex;
    std::atomic<bool> m_alive{true};
    std::atomic<uint64_t> m_page_generation{0};
    std::mutex m_handlers_mutex;
    std::vector<WindowEventHandler> m_event_handlers;
};

class TrayCore final : public TraySink, public std::enable_shared_from_this<TrayCore> {
public:
    TrayCore(std::weak_ptr<AppCore> app, std::string id, MenuEventHandler on_menu,
             TrayIconEventHandler on_icon, TrayHostHandler on_host);
    const std::string& id() const { return m_id; }
    std::shared_ptr<AppCore> app() const { return m_app.lock(); }
    void attach(std::unique_ptr<NativeTray> native) { m_native = std::move(native); }
    NativeTray* native() { return m_native.get(); }
    void drop();

    void on_icon_event(const TrayIconEvent& event) override;
    void on_menu_event(const std::string& item_id) override;
    void on_host_changed(bool present) override;

private:
    std::weak_ptr<AppCore> m_app;
    std::string m_id;
    MenuEventHandler m_on_menu;
    TrayIconEventHandler m_on_icon;
    TrayHostHandler m_on_host;
    std::unique_ptr<NativeTray> m_native;
};

struct ResponderState {
    ~ResponderState();
    std::weak_ptr<AppCore> app;
    std::weak_ptr<WindowCore> window;
    uint64_t page_generation = 0;
    std::mutex mutex;
    bool answered = false;
    std::vector<AbortHandle> aborts;
    std::unique_ptr<IpcReply> reply;  // moved to the main thread by the one answer
};

struct ChannelState {
    std::weak_ptr<AppCore> app;
    std::weak_ptr<WindowCore> window;
    uint64_t page_generation = 0;
    uint64_t id = 0;
    std::mutex mutex;  // orders the posts of one channel
    std::vector<AbortHandle> aborts;
};

enum class LoopState { NotStarted, Running, Ended };

class AppCore final : public EngineSink, public std::enable_shared_from_this<AppCore> {
public:
    static Result<std::shared_ptr<AppCore>> create(Builder::Parts parts, AppConfig config,
                                                   std::unique_ptr<Backend> backend);
    ~AppCore() override;

    Backend& backend() { return *m_backend; }
    const AppConfig& config() const { return m_config; }
    const std::vector<std::string>& args() const { return m_parts.args; }
    const std::vector<PluginConfig>& plugins() const { return m_parts.plugins; }
    PathResolver path() const { return PathResolver(m_config.identifier, m_parts.env); }
    Runtime& runtime() { return *m_runtime; }
    Clock& clock() { return *m_parts.clock; }
    App handle() { return App(shared_from_this()); }

    // Threads.
    bool is_main_thread() const { return std::this_thread::get_id() == m_main_thread; }
    bool post(std::function<void()> task);
    bool terminating() const { return m_terminating.load(); }
    LoopState loop_state() const { return m_loop_state.load(); }

    // Managed state.
    void* state(std::type_index type) const;
    bool manage(std::type_index type, std::shared_ptr<void> value);

    // Windows (main unless noted).
    Result<WindowHandle> build_window(WindowSpec spec);
    std::shared_ptr<WindowCore> find_window(const std::string& label) const;  // any
    std::vector<std::shared_ptr<WindowCore>> windows() const;                 // any
    void window_destroyed(WindowCore& window);

    // Window-state plugin (main). No effect without the plugin or for a label on its deny list.
    // Reads the window's state into the store while its native window still answers.
    void capture_window_state(WindowCore& window);
    // Before the window's handlers see `event`: captures on moves, resizes, focus loss and close
    // requests, and writes the file on focus loss, close requests and destruction.
    void window_state_event(WindowCore& window, const WindowEvent& event);
    // Captures every window and writes the file (exit, restart).
    void save_window_states();

    // IPC (main).
    void dispatch(const std::shared_ptr<WindowCore>& window, IpcRequest request,
                  std::unique_ptr<IpcReply> reply);

    // Emits (main). `source`: for an event a page emitted, {"window": label, "origin": origin}.
    Result<void> emit(const std::optional<std::string>& label, const std::string& event, const Json& payload,
                      const Json& source = Json());
    // The same with the payload already written as its compact JSON text (to_compact_text).
    Result<void> emit_text(const std::optional<std::string>& label, const std::string& event,
                           std::string_view payload_text, const Json& source = Json());
    const PageEmitPolicy& page_emit_policy() const { return m_parts.page_emit_policy; }
    ResourceTable& resources() { return m_resources; }

    // Trays (main unless noted).
    Result<TrayHandle> build_tray(TraySpec spec, MenuEventHandler on_menu, TrayIconEventHandler on_icon,
                                  TrayHostHandler on_host);
    std::shared_ptr<TrayCore> find_tray(const std::string& id) const;  // any

    // Shortcuts (main).
    Result<void> register_shortcut(const Shortcut& shortcut);
    Result<void> unregister_shortcut(const Shortcut& shortcut);
    bool is_shortcut_registered(const Shortcut& shortcut) const;  // any

    // Cookie store (any thread but main).
    Result<std::vector<Cookie>> cookies(const std::optional<Url>& url);
    Result<void> set_cookie(const Cookie& cookie);
    Result<void> delete_cookie(const Cookie& cookie);
    // Queued writes that do not wait (any thread); `done` runs on main with the store's answer.
    Result<void> post_set_cookie(const Cookie& cookie, CookieWriteDone done);
    Result<void> post_delete_cookie(const Cookie& cookie, CookieWriteDone done);

    // Run and process control.
    int run(RunEventHandler on_event);                              // main
    void request_exit(int code);                                    // main
    void restart();                                                 // main
    void set_restart_executable(std::filesystem::path executable);  // any
    std::filesystem::path restart_executable() const;               // any
    // Ends the loop and drops every handler, window, tray and state. Call after the loop has ended.
    void shutdown();
    bool is_shut_down() const { return m_shut_down.load(); }  // any

    // EngineSink
    SchemeResponse on_scheme_request(const std::string& scheme, const SchemeRequest& request) override;
    void on_shortcut(const Shortcut& shortcut, ShortcutState state) override;
    void on_second_instance(std::vector<std::string> args, std::string cwd) override;
    void on_network_available() override;
    void on_exit_signal(int signal) override;

private:
    AppCore(Builder::Parts parts, AppConfig config, std::unique_ptr<Backend> backend);
    void start_up();  // main, first task of the loop
    void set_up_window_state();
    void deliver_run_event(const RunEvent& event);

    Builder::Parts m_parts;
    AppConfig m_config;
    std::unique_ptr<Backend> m_backend;
    std::unique_ptr<Runtime> m_runtime;
    std::unique_ptr<WindowStateStore> m_window_state;  // set when the window-state plugin was added
    std::thread::id m_main_thread;

    mutable std::mutex m_states_mutex;
    std::map<std::type_index, std::shared_ptr<void>> m_states;
    std::vector<std::shared_ptr<void>> m_state_order;  // destroyed in reverse registration order

    mutable std::mutex m_windows_mutex;
    std::map<std::string, std::shared_ptr<WindowCore>> m_windows;

    mutable std::mutex m_trays_mutex;
    std::map<std::string, std::shared_ptr<TrayCore>> m_trays;

    mutable std::mutex m_shortcuts_mutex;
    std::unordered_set<uint32_t> m_shortcuts;

    ResourceTable m_resources;
    mutable std::mutex m_restart_mutex;
    std::filesystem::path m_restart_executable;  // empty: the running image

    RunEventHandler m_on_run_event;
    std::atomic<LoopState> m_loop_state{LoopState::NotStarted};
    std::atomic<bool> m_terminating{false};
    std::atomic<bool> m_shut_down{false};
    bool m_exiting = false;  // main
    int m_exit_code = 0;     // main
};

template <typename T, typename F>
Result<T> WindowCore::with_native(F&& fn) {
    auto app = m_app.lock();
    if (!app || !m_alive) return Err(kWindowNotFound);
    App handle(app);
    return handle.invoke_on_main([&]() -> Result<T> {
        NativeWindow* window = native();
        if (!window) return Err(kWindowNotFound);
        return fn(*window);
    });
}

}  // namespace detail
}  // namespace korvane::fw
