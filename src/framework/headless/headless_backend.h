// HeadlessBackend: the in-memory backend. A full backend, not a mock: a real event-loop thread with a
// FIFO task queue (the "main" thread), windows with state, a cookie jar with browser matching rules,
// trays, shortcut grabs, toasts (headless_toasts.h), opener and process control, all recorded for
// tests; per-operation failure injection; settable page URLs (or an unreadable URL), monitors and
// cursor; and test triggers for window events, navigations, tray clicks, menu items, shortcut
// presses, second launches and page calls (the page driver). The backend contract is defined in
// headless_backend.cpp, the driver's controls in headless_controls.cpp.
//
// Threads: the engine calls the Backend/Native methods on the loop thread. Every public test method
// may be called from any thread: readers take the backend's mutex and return copies; triggers run on
// the loop thread (posted, the caller waits; inline when already there). A trigger returns false (or
// an empty future) when the loop is not running.
// Focus and visibility change only through operations and triggers: set_focus() does not emit Focused
// events by itself; tests call trigger_focus to model what a window manager would report.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/backend.h"
#include "framework/clock.h"
#include "framework/headless/cookie_jar.h"
#include "framework/headless/headless_toasts.h"

namespace korvane::headless {

// Operations that tests can make fail.
enum class Op {
    BuildWindow,
    Show,
    Hide,
    Focus,
    Unminimize,
    Close,
    DestroyPost,
    QueryState,  // is_visible, is_focused, is_minimized, is_maximized, is_fullscreen
    Geometry,    // outer_position, inner_size, scale_factor
    SetSize,
    SetPosition,
    Navigate,
    ReadUrl,
    Emit,
    ChannelSend,
    Monitors,
    PrimaryMonitor,
    Cursor,
    TrayBuild,
    TraySetVisible,
    ShortcutRegister,
    ShortcutUnregister,
    OpenUrl,
    OpenPath,
    Reveal,
    Cookies,
    SetCookie,
    DeleteCookie,
    Initialize,
};

// The state of one window as the backend holds it. Positions and sizes in physical pixels.
struct WindowState {
    fw::WindowConfig attributes;
    std::vector<fw::InitializationScript> scripts;
    std::string webview_label;
    std::optional<Url> url;                // the page now loaded
    std::optional<std::string> url_error;  // set: reading the URL fails with this text
    bool visible = false;
    bool focused = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool destroyed = false;
    fw::PhysicalPosition<int32_t> position;
    fw::PhysicalSize<uint32_t> size;
    double scale_factor = 1.0;
    std::vector<std::string> navigations;  // hrefs given to navigate(), in order
};

struct EmitRecord {
    std::string label;  // the window that received it
    std::string event;
    Json payload;
    Json source = Json();  // a page's emit: {"window", "origin"}; null for the native side's
};

struct ChannelRecord {
    std::string label;
    uint64_t id = 0;
    Json message;
};

// One window operation as it reached the backend, in order ("show", "hide", "set_focus",
// "unminimize", "close", "destroy", "set_size", "set_position", "navigate"); detail for the last
// three ("1280x960", "10,20", the href).
struct WindowOpRecord {
    std::string label;
    std::string op;
    std::string detail;
};

struct ExitRecord {
    int code = 0;
    std::string message;
};

struct TrayRecord {
    fw::TraySpec spec;
    bool visible = true;
};

// The answer a page got for one call.
struct Answer {
    enum class Kind { Resolved, Rejected, Unanswered, NoWindow };
    Kind kind = Kind::Unanswered;
    std::string result;  // Resolved: the JSON text as sent
    Json error;          // Rejected: the error value

    bool ok() const { return kind == Kind::Resolved; }
    Json value() const { return Json::parse(result); }
    // The rejection's string (empty when the error is not a string).
    std::string error_text() const { return error.is_string() ? error.get<std::string>() : std::string(); }
};

class HeadlessBackend final : public fw::Backend {
public:
    explicit HeadlessBackend(std::shared_ptr<fw::Clock> clock = nullptr);
    ~HeadlessBackend() override;

    // ---- Failure injection ----
    // The next `times` calls of `op` (for `label` only, when given; -1: every call) fail with `error`.
    void fail(Op op, std::string error, std::optional<std::string> label = std::nullopt, int times = -1);
    void clear_failures();

    // ---- Environment ----
    void set_monitors(std::vector<fw::Monitor> monitors, std::optional<std::size_t> primary = 0);
    void set_cursor(fw::PhysicalPosition<double> position);
    // The next acquire_single_instance finds a running first instance (Secondary).
    void set_secondary_instance(bool secondary);
    // Another program holds this combination: grabbing it fails.
    void set_shortcut_taken(const fw::Shortcut& shortcut, bool taken);
    // Whether a tray host shows visible icons (default: one does). A change while the loop runs is
    // reported to every icon (TraySink::on_host_changed); an icon built while a host runs hears of it
    // in a task posted at its build.
    void set_tray_host(bool present);
    bool tray_host() const;

    // The system clipboard the clipboard commands read (none: empty).
    void set_clipboard_text(std::optional<std::string> text);
    void set_clipboard_image(std::optional<fw::RgbaImage> image);

    // ---- Readers (copies) ----
    std::optional<WindowState> window(const std::string& label) const;  // live window
    std::vector<std::string> window_labels() const;                     // live windows
    std::vector<fw::WindowSpec> built_windows() const;                  // every build, in order
    std::vector<EmitRecord> emits() const;
    std::vector<EmitRecord> emits_to(const std::string& label) const;
    std::vector<ChannelRecord> channel_messages() const;
    std::vector<WindowOpRecord> window_ops() const;
    std::vector<std::string> opened_urls() const;
    std::vector<std::string> opened_paths() const;
    std::vector<std::string> revealed_paths() const;
    std::vector<ExitRecord> exits() const;  // exit_process calls
    std::vector<std::vector<std::string>> restarts() const;
    // The program of each restart, in order (empty: the running image).
    std::vector<std::filesystem::path> restart_executables() const;
    std::optional<TrayRecord> tray(const std::string& id) const;
    std::vector<fw::Shortcut> grabbed_shortcuts() const;
    std::vector<std::string> scheme_names() const;
    CookieJar& cookie_jar() { return m_cookies; }
    // The desktop's notification service: what its clients showed, and its behaviour.
    HeadlessToasts& toasts() { return *m_toasts; }
    void clear_records();

    // ---- Triggers (run on the loop thread; false when the loop is not running) ----
    // The page of `label` now shows `url` (no page load: the same page, e.g. after pushState).
    bool set_page_url(const std::string& label, const Url& url);
    // Reading the page URL of `label` fails with `error` until set_page_url.
    bool set_page_url_unreadable(const std::string& label, std::string error);
    // The webview inside window `label` now bears `webview_label` (to provoke the
    // "current webview is not a WebviewWindow" refusal).
    bool set_webview_label(const std::string& label, std::string webview_label);
    // Moved, Resized and ScaleFactorChanged also set the window's position, size and scale to the
    // event's values, as the window manager's report of where the window now is.
    bool trigger_window_event(const std::string& label, const fw::WindowEvent& event);
    // Sets the focus state and reports Focused(focused).
    bool trigger_focus(const std::string& label, bool focused);
    // Sets the minimized state (no event).
    bool set_minimized(const std::string& label, bool minimized);
    // Sets the maximized and full-screen states (no event).
    bool set_maximized(const std::string& label, bool maximized, bool fullscreen = false);
    // A close from the window manager: CloseRequested, then destruction unless prevented.
    bool trigger_close(const std::string& label);
    // A page-initiated top-level navigation: asks the navigation handler; when allowed the page
    // changes (Started, Finished). nullopt when the window does not exist.
    std::optional<fw::NavigationDecision> trigger_navigation(const std::string& label, const Url& url);
    bool trigger_new_window(const std::string& label, const Url& url);
    bool trigger_tray_event(const std::string& id, const fw::TrayIconEvent& event);
    bool trigger_menu_event(const std::string& tray_id, const std::string& item_id);
    // A press or release of a combination; reaches the app only when grabbed.
    bool trigger_shortcut(const fw::Shortcut& shortcut, fw::ShortcutState state);
    bool trigger_second_instance(std::vector<std::string> args, std::string cwd);
    // A top-level load of `url` in window `label` failed with `error` (the page stays as it was).
    bool trigger_load_failure(const std::string& label, const Url& url, std::string error);
    // The system's network became usable again (network_available() answers true from now on).
    bool trigger_network_available();
    // What network_available() answers (default: true), without a report.
    void set_network_available(bool available);
    // How often network_available() was asked so far.
    std::size_t network_queries() const;
    // Calls a scheme handler as the webview `label` would.
    std::optional<fw::SchemeResponse> request_scheme(const std::string& scheme, fw::SchemeRequest request);

    // ---- Page driver ----
    // Calls `command` from the page of window `label`, first setting its page URL to `url` when given.
    std::future<Answer> invoke(const std::string& label, std::optional<Url> url, const std::string& command,
                               fw::InvokePayload payload);
    std::future<Answer> invoke(const std::string& label, std::optional<Url> url, const std::string& command,
                               const std::string& args_json_text);

    // Runs `fn` on the loop thread and waits; false when the loop is not running.
    bool run_on_loop(std::function<void()> fn);
    bool on_loop_thread() const { return std::this_thread::get_id() == m_loop_thread; }
    bool loop_running() const;

    // ---- fw::Backend ----
    Result<void> initialize(const fw::BackendSetup& setup, fw::EngineSink& sink) override;
    Result<fw::InstanceRole> acquire_single_instance(const fw::BackendSetup& setup) override;
    void release_single_instance() override;
    void run_loop() override;
    void quit_loop() override;
    void post(std::function<void()> task) override;
    Result<std::unique_ptr<fw::NativeWindow>> create_window(const fw::WindowSpec& spec, const Url& url,
                                                            fw::WindowSink& sink) override;
    void get_cookies(const std::optional<Url>& url, CookiesDone done) override;
    void set_cookie(const fw::Cookie& cookie, CookieOpDone done) override;
    void delete_cookie(const fw::Cookie& cookie, CookieOpDone done) override;
    Result<std::vector<fw::Monitor>> available_monitors() override;
    Result<std::optional<fw::Monitor>> primary_monitor() override;
    Result<fw::PhysicalPosition<double>> cursor_position() override;
    bool network_available() override;
    Result<std::unique_ptr<fw::NativeTray>> create_tray(const fw::TraySpec& spec,
                                                        fw::TraySink& sink) override;
    Result<void> grab_shortcut(const fw::Shortcut& shortcut) override;
    Result<void> ungrab_shortcut(const fw::Shortcut& shortcut) override;
    void read_clipboard_text(ClipboardTextDone done) override;
    void read_clipboard_image(ClipboardImageDone done) override;
    std::unique_ptr<fw::ToastClient> create_toast_client() override;
    // Recorded, and answered, before they return: no person presses anything in a headless window, so
    // a page's hand-overs go as the native side's do.
    void open_url(const std::string& url, OpenDone done) override;
    void open_path(const std::filesystem::path& path, OpenDone done) override;
    void reveal_item_in_dir(const std::filesystem::path& path, OpenDone done) override;
    // The settings program is the toasts' (HeadlessToasts::set_settings_program); without one,
    // `fallback_uri` goes as open_url.
    void open_notification_settings(const std::string& fallback_uri, OpenDone done) override;
    Result<void> destroy_posting(const std::string& label) override;
    void restart_process(const std::filesystem::path& executable,
                         const std::vector<std::string>& args) override;
    void exit_process(int code, const std::string& message) override;

    // Used by the native objects (loop thread).
    std::optional<std::string> check_failure(Op op, const std::string& label = {});
    std::mutex& mutex() const { return m_mutex; }
    void record_op(const std::string& label, std::string op, std::string detail = {});
    void record_emit(EmitRecord record);
    void record_channel(ChannelRecord record);
    void record_tray_visible(const std::string& id, bool visible);
    void window_gone(const std::string& label, const std::shared_ptr<WindowState>& state);

private:
    struct Failure {
        Op op;
        std::string error;
        std::optional<std::string> label;
        int remaining;
    };
    struct LiveWindow {
        std::shared_ptr<WindowState> state;
        fw::WindowSink* sink = nullptr;
    };
    struct LiveTray {
        TrayRecord record;
        fw::TraySink* sink = nullptr;
    };
    std::optional<LiveWindow> live_window(const std::string& label) const;
    // The sink of the tray `id`, or null when there is no such tray.
    fw::TraySink* live_tray_sink(const std::string& id) const;
    // Changes the recorded state of window `label` on the loop thread; false when there is no such
    // window or the loop is not running.
    bool change_window_state(const std::string& label, const std::function<void(WindowState&)>& change);
    std::optional<fw::Monitor> primary_locked() const;
    // Loop thread: tells the icon `id` (every icon without one) whether a tray host runs.
    void report_tray_host(bool present, const std::optional<std::string>& id);
    // An opener call: its injected failure, or `target` added to `record`.
    Result<void> record_hand_over(Op op, std::vector<std::string>& record, std::string target);

    std::shared_ptr<fw::Clock> m_clock;
    CookieJar m_cookies;
    std::shared_ptr<HeadlessToasts> m_toasts = std::make_shared<HeadlessToasts>();
    fw::EngineSink* m_engine = nullptr;

    mutable std::mutex m_mutex;
    std::condition_variable m_queue_ready;
    std::deque<std::function<void()>> m_queue;
    bool m_running = false;
    bool m_quit = false;
    bool m_ended = false;
    std::thread::id m_loop_thread;

    std::vector<Failure> m_failures;
    std::vector<fw::Monitor> m_monitors;
    std::optional<std::size_t> m_primary;
    fw::PhysicalPosition<double> m_cursor;
    bool m_secondary = false;
    bool m_tray_host = true;
    bool m_network_available = true;
    std::size_t m_network_queries = 0;
    std::set<uint32_t> m_taken_shortcuts;
    std::vector<fw::Shortcut> m_grabbed;
    std::vector<std::string> m_scheme_names;

    std::map<std::string, LiveWindow> m_windows;
    std::map<std::string, LiveTray> m_trays;
    std::vector<fw::WindowSpec> m_built;
    std::vector<EmitRecord> m_emits;
    std::vector<ChannelRecord> m_channels;
    std::vector<WindowOpRecord> m_ops;
    std::vector<std::string> m_opened_urls;
    std::vector<std::string> m_opened_paths;
    std::vector<std::string> m_revealed;
    std::optional<std::string> m_clipboard_text;
    std::optional<fw::RgbaImage> m_clipboard_image;
    std::vector<ExitRecord> m_exits;
    std::vector<std::vector<std::string>> m_restarts;
    std::vector<std::filesystem::path> m_restart_executables;
};

}  // namespace korvane::headless
