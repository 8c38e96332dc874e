// The backend interface: the platform primitives that a backend (GTK, headless) implements. Everything
// that is the same on every platform (state registry, window registry by label, IPC dispatch and
// "Command {name} not found", responder once-only rules, emit serialisation, run events, thread
// marshalling) lives in the framework's engine; a backend only does what the platform must do.
//
// Threads: the engine calls every Backend, NativeWindow and NativeTray method on the main thread,
// except Backend::post and Backend::create_toast_client (any thread). The backend calls the engine's
// sinks (WindowSink, TraySink, EngineSink) on the main thread only. Ownership: the engine owns the Backend
// and every native object; a native object is destroyed on the main thread. Sinks outlive the native objects
// that report to them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_bytes.h"
#include "base/result.h"
#include "base/url.h"
#include "framework/config.h"
#include "framework/cookie.h"
#include "framework/ipc.h"
#include "framework/notifications.h"
#include "framework/scheme.h"
#include "framework/shortcut.h"
#include "framework/tray.h"
#include "framework/types.h"
#include "framework/window.h"

namespace korvane::fw {

// ---- What the backend reports to the engine ----

// One call from a page, before the engine has made an Invoke of it.
struct IpcRequest {
    std::string command;
    InvokePayload payload;
};

// The answer path of one call, made by the backend. The engine calls resolve or reject at most once,
// on the main thread, and only while the calling page still exists; it then destroys the object on
// the main thread. Destroyed unanswered: the page's promise stays unsettled.
class IpcReply {
public:
    virtual ~IpcReply() = default;
    // One JSON text, handed over whole: an answer can be hundreds of megabytes of byte-array text.
    virtual void resolve(std::string json_text) = 0;
    // An answer that is a byte array, handed over as bytes: a backend that can carry them to the page
    // without a text form does (when the page asked for bytes); this one writes the array's JSON text.
    virtual void resolve_bytes(Bytes bytes) { resolve(encode_byte_array(bytes)); }
    // The same with bytes a command wrote into an AnswerBytes: a backend that can hand its shared file
    // to the page as it is does; this one takes the bytes out.
    virtual void resolve_answer_bytes(AnswerBytes bytes) { resolve_bytes(std::move(bytes).take()); }
    virtual void reject(std::string_view json_text) = 0;  // one JSON text (normally a JSON string)
};

// Events of one native window. Implemented by the engine.
class WindowSink {
public:
    virtual ~WindowSink() = default;
    // A call from the top-frame page of this window's webview.
    virtual void on_ipc(IpcRequest request, std::unique_ptr<IpcReply> reply) = 0;
    // Before an in-place top-level navigation (not sub-frames): Deny cancels it.
    virtual NavigationDecision on_navigation(const Url& url) = 0;
    // The page asked for a new window; the backend never creates it.
    virtual void on_new_window(const Url& url) = 0;
    // Started: a new page is being loaded (the old page is gone for IPC answers); Finished: loaded;
    // Failed: a top-level load failed (see PageLoadStage). At Failed the engine's handler may call
    // NativeWindow::navigate from inside the call; the backend then shows that page and not its own
    // error text.
    virtual void on_page_load(const PageLoadEvent& event) = 0;
    // Focused, Moved, Resized, ScaleFactorChanged, OnScreen: report as they happen.
    // CloseRequested (user or NativeWindow::close): report, then destroy the window unless
    // event.close_prevented(). Destroyed: report exactly once, as the very last event, however the
    // window went (NativeWindow::destroy, a close, the platform); the engine then releases the window.
    virtual void on_window_event(const WindowEvent& event) = 0;
};

class TraySink {
public:
    virtual ~TraySink() = default;
    virtual void on_icon_event(const TrayIconEvent& event) = 0;
    virtual void on_menu_event(const std::string& item_id) = 0;
    // A tray host came or went (see TrayHostHandler): report changes only, starting from "none".
    virtual void on_host_changed(bool present) = 0;
};

// Application-wide events. Implemented by the engine.
class EngineSink {
public:
    virtual ~EngineSink() = default;
    // A request of a page for "<scheme>://..." of a registered scheme; answered synchronously.
    virtual SchemeResponse on_scheme_request(const std::string& scheme, const SchemeRequest& request) = 0;
    // A press or release of a grabbed shortcut (auto-repeat filtered by the backend).
    virtual void on_shortcut(const Shortcut& shortcut, ShortcutState state) = 0;
    // A second launch handed over its arguments (program path included) and working folder.
    virtual void on_second_instance(std::vector<std::string> args, std::string cwd) = 0;
    // The system's network changed and is usable (a link came up, a route changed): pages that failed
    // for want of a connection may load now. Reports may come in bursts; the backend may coalesce them.
    virtual void on_network_available() = 0;
    // The system asked the program to end (SIGTERM, SIGINT): an exit request like any other, whose
    // exit code is the one a shell gives a process that the signal ended (128 + its number).
    virtual void on_exit_signal(int signal) = 0;
};

// ---- What the engine asks of the backend ----

// A built window with its one webview. Errors are short texts for the page or the log.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> unminimize() = 0;
    // Requests a close: WindowSink CloseRequested, then destruction unless prevented.
    virtual Result<void> close() = 0;
    // Destroys now (the engine has already deferred it): must lead to the Destroyed event.
    virtual void destroy() = 0;
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_focused() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<bool> is_fullscreen() = 0;
    virtual Result<PhysicalPosition<int32_t>> outer_position() = 0;
    virtual Result<PhysicalSize<uint32_t>> inner_size() = 0;
    virtual Result<double> scale_factor() = 0;
    virtual Result<void> set_size(LogicalSize size) = 0;
    virtual Result<void> set_position(LogicalPosition position) = 0;
    virtual Result<void> navigate(const Url& url) = 0;
    virtual Result<Url> url() = 0;
    // The answer url() would give, read from any thread without the main thread, or nullopt when the
    // backend keeps no such copy (the engine then asks url() on the main thread). Every request of
    // the HTTP bridge checks its caller's page several times; a round trip to a busy main thread for
    // each would cost more than the rest of the checks.
    virtual std::optional<Result<Url>> url_from_any_thread() { return std::nullopt; }
    // The label of the webview (the window's label unless a backend nests otherwise).
    virtual std::string webview_label() = 0;
    // Hands one event to the page's listeners: `payload_json` is one JSON text; `source_json`, for an
    // event that a page emitted, the JSON object naming its window and origin (empty for the native
    // side's events). An event for a page without listeners is lost.
    virtual Result<void> deliver_event(std::string_view event, std::string_view payload_json,
                                       std::string_view source_json) = 0;
    // Hands one message to the page's channel `id`; `message_json` is one JSON text.
    virtual Result<void> deliver_channel_message(uint64_t id, std::string_view message_json) = 0;
    // Runs `hand_over` as a request of this window's page: what it hands to the system's handler
    // (Backend::open_url, open_path, reveal_item_in_dir) is the page's, and the backend's rule for a
    // page's hand-overs decides whether it goes. A backend without such a rule (no person presses
    // anything in a headless window) runs it as it is.
    virtual void as_page_request(const std::function<void()>& hand_over) { hand_over(); }
};

// An image as RGBA pixels, rows top to bottom, four bytes a pixel.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    Bytes rgba;
};

class NativeTray {
public:
    virtual ~NativeTray() = default;
    virtual Result<void> set_visible(bool visible) = 0;
    // Whether a tray host shows the icon now: false while it is hidden, and while no host is known to
    // show it (none running, or its answer not in yet).
    virtual bool is_displayed() = 0;
};

// What the backend needs to set itself up.
struct BackendSetup {
    AppConfig config;
    std::vector<std::string> scheme_names;  // in registration order
    std::filesystem::path data_dir;         // for persistent web data (cookies), may be empty
    std::filesystem::path cache_dir;        // for what the webviews may throw away, may be empty
    std::vector<std::string> args;
    bool single_instance = false;
    // Builder::web_process_ended_page (empty: none).
    std::string web_process_ended_page;
};

enum class InstanceRole { Primary, Secondary };

class Backend {
public:
    virtual ~Backend() = default;

    // Called once by Builder::build on the main thread: create the web context, register the schemes.
    virtual Result<void> initialize(const BackendSetup& setup, EngineSink& sink) = 0;
    // When setup.single_instance: become the primary instance, or hand args and cwd to the running
    // one (it reports them through EngineSink::on_second_instance) and answer Secondary.
    virtual Result<InstanceRole> acquire_single_instance(const BackendSetup& setup) = 0;
    virtual void release_single_instance() = 0;

    // The event loop. run_loop blocks until quit_loop; post queues a task from any thread (tasks run
    // in post order on the main thread). Tasks posted after the loop ended may be dropped.
    virtual void run_loop() = 0;
    virtual void quit_loop() = 0;
    virtual void post(std::function<void()> task) = 0;

    // `spec.attributes` has the label, sizes and flags; `url` is resolved; `spec.scripts` must run at
    // document start (after the framework's page API). Handlers in `spec` are the engine's: report
    // through `sink`.
    virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowSpec& spec, const Url& url,
                                                                WindowSink& sink) = 0;

    // Cookie store: asynchronous; `done` is called on the main thread, possibly before returning.
    using CookiesDone = std::function<void(Result<std::vector<Cookie>>)>;
    using CookieOpDone = std::function<void(Result<void>)>;
    virtual void get_cookies(const std::optional<Url>& url, CookiesDone done) = 0;
    virtual void set_cookie(const Cookie& cookie, CookieOpDone done) = 0;
    virtual void delete_cookie(const Cookie& cookie, CookieOpDone done) = 0;

    virtual Result<std::vector<Monitor>> available_monitors() = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    virtual Result<PhysicalPosition<double>> cursor_position() = 0;
    // Whether the system says a network is usable now (the default: always).
    virtual bool network_available() { return true; }

    // Must succeed when no tray host runs (the icon is then simply not shown).
    virtual Result<std::unique_ptr<NativeTray>> create_tray(const TraySpec& spec, TraySink& sink) = 0;

    // System-wide grab; an error when another program holds the combination.
    virtual Result<void> grab_shortcut(const Shortcut& shortcut) = 0;
    virtual Result<void> ungrab_shortcut(const Shortcut& shortcut) = 0;

    // The system clipboard, read asynchronously: `done` is called once on the main thread, possibly
    // before returning; nullopt when the clipboard holds no text (no image). The default has none.
    using ClipboardTextDone = std::function<void(Result<std::optional<std::string>>)>;
    using ClipboardImageDone = std::function<void(Result<std::optional<RgbaImage>>)>;
    virtual void read_clipboard_text(ClipboardTextDone done) { done(std::optional<std::string>()); }
    virtual void read_clipboard_image(ClipboardImageDone done) { done(std::optional<RgbaImage>()); }

    // A client of the desktop's notification service (notifications.h). Any thread: it only makes
    // the object, which touches the platform once started and never needs the backend again.
    virtual std::unique_ptr<ToastClient> create_toast_client() = 0;

    // The system's handler opens `url` (normally the browser); the file's default application opens
    // `path`; the file manager shows `path` selected in its folder. A launch may spawn a program or
    // wait on D-Bus: a backend that talks to a desktop does it off the main thread. `done` gets the
    // outcome once, on any thread, possibly before returning. Inside NativeWindow::as_page_request
    // the window's rule for its page decides first; a refusal is answered without a launch.
    using OpenDone = std::function<void(Result<void>)>;
    virtual void open_url(const std::string& url, OpenDone done) = 0;
    virtual void open_path(const std::filesystem::path& path, OpenDone done) = 0;
    virtual void reveal_item_in_dir(const std::filesystem::path& path, OpenDone done) = 0;
    // Starts the desktop's notification settings program or, where the desktop has none, has the
    // system's handler open `fallback_uri`: one hand-over, launched and answered as the three above
    // (the error of starting the program, or the handler's).
    virtual void open_notification_settings(const std::string& fallback_uri, OpenDone done) = 0;

    // Called on the caller's thread (any) when WindowHandle::destroy() is about to post the
    // destruction of `label`; an error makes destroy() fail with it. Only the headless backend uses it
    // (to inject failures); the default accepts.
    virtual Result<void> destroy_posting(const std::string& label) {
        (void)label;
        return {};
    }

    // Replaces the process with a new start of the program `executable` (empty: the running image)
    // with `args`. A real backend does not return; the headless backend records it and returns.
    virtual void restart_process(const std::filesystem::path& executable,
                                 const std::vector<std::string>& args) = 0;
    // Ends the process with `code` after writing `message` (if not empty) as one line on stderr. A
    // real backend does not return; the headless backend records it and returns.
    virtual void exit_process(int code, const std::string& message) = 0;
};

}  // namespace korvane::fw
