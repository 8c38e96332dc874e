// The application: Builder assembles it (plugins, schemes, managed states, hooks), build() makes an
// App on a backend, App::run hands the main thread to the event loop.
//
// Main thread: the thread that calls Builder::build and then App::run. It runs the event loop and owns
// windows, webviews, trays, shortcut grabs and the cookie store. run_or_post() (fire and forget) and
// invoke_on_main() (wait for the answer) are the one way in from other threads. Every App method says which
// thread may call it; "any" means any thread, carried out on the main thread when it touches the platform.
//
// Order of start-up inside run(): the configuration's windows marked `create` are built, the set-up
// hook runs (a failure prints "Failed to setup app: error encountered during setup hook: {text}" and
// ends the process with 101), then RunEvent::Ready. Exit: exit(code) or the destruction of the last
// window raises ExitRequested{code} (never preventable), destroys the windows, ends the loop, raises
// Exit, and ends the process with the code.
//
// Lifetime: App is a cheap handle (copies share one application). The application lives until the
// process ends; on the headless backend the test harness shuts it down, which drops every handler.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "framework/access.h"
#include "framework/clock.h"
#include "framework/config.h"
#include "framework/cookie.h"
#include "framework/ipc.h"
#include "framework/notifications.h"
#include "framework/paths.h"
#include "framework/runtime.h"
#include "framework/scheme.h"
#include "framework/shortcut.h"
#include "framework/tray.h"
#include "framework/types.h"
#include "framework/window.h"

namespace korvane::fw {

class Backend;
namespace detail {
class AppCore;
}

enum class RunEventKind { Ready, ExitRequested, Exit };

// The outcome of a hand-over to the system's handler (App::open_url and the like).
using OpenDone = std::function<void(Result<void> outcome)>;

// Something a command hands to a page by id (a clipboard image, an offered update): the page names it
// in later calls and releases it with "plugin:resources|close". Subclass it; App::resource<T> finds
// it again by id and type.
class Resource {
public:
    virtual ~Resource() = default;
};

// The page that may use a resource: a window and the page load it showed when the resource was asked
// for. A new page load in the window has a new generation, so ids never outlive their page.
struct ResourceOwner {
    std::string window;
    uint64_t page_generation = 0;
};

struct RunEvent {
    RunEventKind kind;
    int exit_code = 0;  // ExitRequested, Exit
};

using RunEventHandler = std::function<void(App& app, const RunEvent& event)>;
// Returns true when it handled the call (it then answers through the responder, now or later); false
// means "not mine" and the framework answers "Command {name} not found". Return false only without
// having used the responder.
using InvokeHandler = std::function<bool(Invoke& invoke)>;
using SetupHook = std::function<Result<void>(App& app)>;
using SecondInstanceHandler = std::function<void(App& app, std::vector<std::string> args, std::string cwd)>;
using ShortcutHandler = std::function<void(App& app, const Shortcut& shortcut, ShortcutState state)>;
using NetworkAvailableHandler = std::function<void(App& app)>;

// A plugin as a named configuration record. Calls named "plugin:<name>|<command>" go to the plugin's
// handler (never to the invoke handler); a plugin without one, or one that declines, is answered
// "Command {name} not found". Plugins are kept in the order they were added.
struct PluginConfig {
    std::string name;
    Json settings = Json::object();
    InvokeHandler invoke_handler;  // may be empty
};

// The window-state plugin: added under this name, it keeps the windows' places and sizes in this
// file of the configuration folder (PathResolver::app_config_dir), written by atomic replacement.
inline constexpr const char* kWindowStatePluginName = "window-state";
inline constexpr const char* kWindowStateFileName = "window-state.json";

// Where Builder::web_process_ended_page takes what happened (see there).
inline constexpr const char* kWebProcessEndedToken = "window.__KORVANE_ENDED__";

class App {
public:
    explicit App(std::shared_ptr<detail::AppCore> core);

    // --- Running (main thread) ---
    // Runs the event loop; ends the process with the loop's exit code.
    [[noreturn]] void run(RunEventHandler on_event);
    // Runs the event loop and returns its exit code (the headless harness and tools).
    int run_until_exit(RunEventHandler on_event);

    // --- Process (any) ---
    // Raises ExitRequested{code} and ends the loop. Returns at once.
    void exit(int code) const;
    // Ends the process at once with `code`, without the exit sequence (no run events, windows left as
    // they are): for a failure that leaves nothing to run. `message`, when not empty, goes to the
    // error stream as one line first. Main thread. On the headless backend it is recorded
    // (HeadlessBackend::exits()) and returns; the caller returns right after it.
    void exit_process(int code, const std::string& message) const;
    // Cleans up and starts the program again with the same arguments. On a real backend it does not
    // return; on the headless backend it returns after the restart is recorded, the loop is told to
    // end and every later page-facing send is dropped. Callers return right after it.
    void restart() const;
    // The program that restart() starts from now on. By default the running image; once the
    // self-updater has replaced the executable file, its path names the new program while the
    // running image is still the old one. Any thread.
    void set_restart_executable(std::filesystem::path executable) const;
    // What set_restart_executable named last; empty for the running image.
    std::filesystem::path restart_executable() const;
    const std::vector<std::string>& args() const;  // program path included
    PackageInfo package_info() const;
    const AppConfig& config() const;
    PathResolver path() const;

    // --- Managed state (any) ---
    template <typename T>
    T* state() const {
        return static_cast<T*>(state_by_type(typeid(T)));
    }
    // Registers a state after build; false when the type is already registered (the first stays).
    template <typename T>
    bool manage(std::unique_ptr<T> value) const {
        return manage_by_type(typeid(T), std::shared_ptr<void>(std::move(value)));
    }
    template <typename T>
    requires(!std::is_pointer_v<T>) bool manage(T value) const {
        return manage(std::make_unique<T>(std::move(value)));
    }

    // --- Threads ---
    bool is_main_thread() const;
    // Debug builds: ends the process with one line naming the caller when called off the main thread.
    // For code that relies on being there, e.g. holding a lock across an emit that must run at once.
    // Any thread; nothing in release builds.
    // (The caller's place comes from the compiler built-ins: clang 14 with libstdc++ 12 has no
    // std::source_location.)
    void assert_main_thread(const char* function = __builtin_FUNCTION(), const char* file = __builtin_FILE(),
                            int line = __builtin_LINE()) const;
    // Queues `task` for the main thread, even when called there. Any thread. Dropped once the loop has
    // ended.
    void post(std::function<void()> task) const;
    // post() for callers that report a task that can no longer run: fails with "the event loop is not
    // running" when the task was dropped.
    Result<void> try_post(std::function<void()> task) const;
    // Runs `task` on the main thread without waiting for it: at once when called there, else queued.
    // Any thread. Fails with "the event loop is not running" when the task was dropped, so the caller
    // can write its own failure line.
    Result<void> run_or_post(std::function<void()> task) const;
    // Runs `fn` on the main thread and returns its result: at once on the main thread, else posts and
    // waits. When the loop has ended (or ends before `fn` runs) a Result-returning fn yields the error
    // "the event loop is not running" and any other yields a value-initialised result.
    template <typename F>
    auto invoke_on_main(F&& fn) const -> std::invoke_result_t<F&>;

    Runtime& runtime() const;
    Clock& clock() const;

    // --- Windows (any) ---
    std::optional<WindowHandle> get_webview_window(const std::string& label) const;
    std::vector<WindowHandle> webview_windows() const;
    // Emits `event` with `payload` to every webview of every window. The event name must consist of
    // ASCII letters, digits, "-", "/", ":" and "_" ("invalid event name" otherwise). When a window
    // fails, the others still get it and the first error is returned.
    Result<void> emit(const std::string& event, const Json& payload) const;
    Result<void> emit_to(const std::string& label, const std::string& event, const Json& payload) const;

    // --- Monitors and cursor (any) ---
    Result<std::vector<Monitor>> available_monitors() const;
    // The primary monitor; the backend falls back to the monitor that holds (0, 0).
    Result<std::optional<Monitor>> primary_monitor() const;
    Result<PhysicalPosition<double>> cursor_position() const;
    // Whether the system says a network is usable now (Backend::network_available). Any thread.
    bool network_available() const;

    // --- Tray (any) ---
    std::optional<TrayHandle> tray_by_id(const std::string& id) const;

    // --- Global shortcuts (any; grabs run on main) ---
    // Fails with "shortcut {text} is already registered" or the backend's error (combination taken).
    Result<void> register_shortcut(const Shortcut& shortcut) const;
    // Fails with "shortcut {text} is not registered" or the backend's error.
    Result<void> unregister_shortcut(const Shortcut& shortcut) const;
    bool is_shortcut_registered(const Shortcut& shortcut) const;

    // --- Opener (any) ---
    // The system's handler opens `url` (normally the browser), the file's default application opens
    // `path`, or the file manager shows `path` selected in its folder. A launch may spawn a program or
    // wait on D-Bus, so it never runs on the main thread: `done` gets the outcome once, on any thread,
    // possibly before the call returns ("the event loop is not running" when it cannot start).
    // With `page`, the hand-over is asked for by the page that window shows (through its page API, or
    // by native code on its behalf): the window's rule for its page decides first
    // (NativeWindow::as_page_request; on GTK a press of the person's in the window, else once every
    // few seconds), and a refusal is answered without a launch ("window not found" once the window is
    // gone). Without, it is the native side's own and is not limited.
    void open_url(const std::string& url, OpenDone done,
                  const std::optional<WindowHandle>& page = std::nullopt) const;
    void open_path(const std::filesystem::path& path, OpenDone done,
                   const std::optional<WindowHandle>& page = std::nullopt) const;
    void reveal_item_in_dir(const std::filesystem::path& path, OpenDone done,
                            const std::optional<WindowHandle>& page = std::nullopt) const;
    // The same, waiting for the outcome: for threads other than the main thread, which the wait would
    // hold for as long as the launch takes.
    Result<void> open_url(const std::string& url,
                          const std::optional<WindowHandle>& page = std::nullopt) const;
    Result<void> open_path(const std::filesystem::path& path,
                           const std::optional<WindowHandle>& page = std::nullopt) const;
    Result<void> reveal_item_in_dir(const std::filesystem::path& path,
                                    const std::optional<WindowHandle>& page = std::nullopt) const;

    // --- Notifications (notifications.h) ---
    // A new client of the desktop's notification service, for the caller's thread to own. Any thread.
    std::unique_ptr<ToastClient> create_toast_client() const;
    // Starts the desktop's notification settings program or, without one, has the system's handler
    // open `fallback_uri` (Backend::open_notification_settings): one hand-over, admitted, launched and
    // answered as the opener's (above). Any thread.
    void open_notification_settings(const std::string& fallback_uri, OpenDone done,
                                    const std::optional<WindowHandle>& page = std::nullopt) const;

    // --- Cookie store shared by every webview (any thread but main; see WindowHandle::cookies) ---
    Result<std::vector<Cookie>> cookies() const;
    Result<std::vector<Cookie>> cookies_for_url(const Url& url) const;
    Result<void> set_cookie(const Cookie& cookie) const;
    Result<void> delete_cookie(const Cookie& cookie) const;
    // Any thread, never waits; see WindowHandle::post_set_cookie.
    Result<void> post_set_cookie(const Cookie& cookie, CookieWriteDone done) const;
    Result<void> post_delete_cookie(const Cookie& cookie, CookieWriteDone done) const;

    // --- Resources handed to pages by id (any) ---
    // The page `webview` shows now, as the owner of the resources a call of it receives.
    ResourceOwner resource_owner(const Webview& webview) const;
    // Keeps `resource` for `owner` and answers its id. At most a few dozen are kept: the oldest goes
    // first, so a page that never releases its ids cannot grow the table.
    uint32_t add_resource(const ResourceOwner& owner, std::shared_ptr<Resource> resource) const;
    // The resource `rid` when `owner` received it and it is a T; null otherwise.
    template <typename T>
    std::shared_ptr<T> resource(const ResourceOwner& owner, uint32_t rid) const {
        return std::dynamic_pointer_cast<T>(resource_by_id(owner, rid));
    }

    const std::vector<PluginConfig>& plugins() const;
    const std::shared_ptr<detail::AppCore>& core() const { return m_core; }

private:
    std::shared_ptr<Resource> resource_by_id(const ResourceOwner& owner, uint32_t rid) const;
    void* state_by_type(std::type_index type) const;
    bool manage_by_type(std::type_index type, std::shared_ptr<void> value) const;
    // Posts `task`; false when the loop has ended (the task is dropped).
    bool post_checked(std::function<void()> task) const;
    // The opener's calls: `start` hands the target to the backend on the main thread, inside the
    // request of `page`'s page when there is one.
    void hand_over(const std::optional<WindowHandle>& page, OpenDone done,
                   std::function<void(Backend&, OpenDone)> start) const;
    Result<void> wait_for_hand_over(const std::optional<WindowHandle>& page,
                                    std::function<void(Backend&, OpenDone)> start) const;

    std::shared_ptr<detail::AppCore> m_core;
};

// A handle that does not keep the application alive, for closures and slots the application itself
// keeps (window handlers, a process-wide slot): a strong App there would keep the application, and
// through it the closure, alive for ever. lock() gives the App while the application lives and none
// once it is gone or the headless harness has shut it down. Copyable; any thread.
class WeakApp {
public:
    WeakApp() = default;  // locks to none
    explicit WeakApp(const App& app);
    std::optional<App> lock() const;

private:
    std::weak_ptr<detail::AppCore> m_core;
};

class Builder {
public:
    Builder();

    Builder& plugin(PluginConfig plugin);
    // Registered in call order; a second registration of a name replaces the first.
    Builder& register_scheme(std::string name, SchemeHandler handler);
    // Registered in call order; a type registered twice keeps the first value.
    template <typename T>
    Builder& manage(std::unique_ptr<T> value) {
        return manage_by_type(typeid(T), std::shared_ptr<void>(std::move(value)));
    }
    template <typename T>
    requires(!std::is_pointer_v<T>) Builder& manage(T value) {
        return manage(std::make_unique<T>(std::move(value)));
    }
    Builder& invoke_handler(InvokeHandler handler);
    // Serves the framework's and plugins' commands ("plugin:<name>|<command>") that passed the access
    // check and that no plugin's own handler took: the framework's namespaces (event, window, app,
    // image, resources) and plugins added without a handler. The program hands it its command table,
    // where these commands are registered like its own; without one they are answered
    // "Command {name} not found". Plugin calls never reach invoke_handler.
    Builder& plugin_commands(InvokeHandler handler);
    // Checks every call of a framework or plugin command before any plugin code runs (app.h's
    // access.h); without one, every such call passes.
    Builder& access_check(AccessCheck check);
    // Decides which events pages may emit (beyond a valid name); without one, any valid name.
    Builder& page_emit_policy(PageEmitPolicy policy);
    Builder& setup(SetupHook hook);
    Builder& single_instance(SecondInstanceHandler handler);
    Builder& global_shortcut_handler(ShortcutHandler handler);
    // Called on the main thread when the system's network changed and is usable again (the backend's
    // report, see EngineSink::on_network_available).
    Builder& network_available_handler(NetworkAvailableHandler handler);
    // The page a window shows when the web process that showed its page ended (crashed, killed, past
    // its memory limit): HTML with kWebProcessEndedToken once, which the backend replaces with a
    // JSON object {"url": <the page>, "reason": "crashed" | "memory" | "ended", "reloading": bool}.
    // With "reloading" the page loads "url" again at once; without it (the window's web process
    // ended twice within a minute) it waits for the person to ask. Without a page the window's
    // page is reloaded once a minute at most, and otherwise stays blank.
    Builder& web_process_ended_page(std::string html);
    // The clock of the App and its runtime (default: the real clock).
    Builder& clock(std::shared_ptr<Clock> clock);
    // The environment the folders are computed from (default: the process environment).
    Builder& environment(EnvLookup env);
    // The process arguments (default: none; the program passes argv).
    Builder& args(std::vector<std::string> args);

    // Main thread (it becomes the main thread). Creates the App on `backend`. In a second launch with
    // single_instance set, the arguments and working folder are handed to the first process and this
    // process ends with 0 (on the headless backend: recorded, and the error "second instance").
    Result<App> build(AppConfig config, std::unique_ptr<Backend> backend);

private:
    Builder& manage_by_type(std::type_index type, std::shared_ptr<void> value);
    friend class detail::AppCore;
    struct Parts;
    std::shared_ptr<Parts> m_parts;
};

}  // namespace korvane::fw

#include "framework/app_inl.h"
