// Windows: each window holds exactly one webview bearing the window's label. WindowBuilder describes
// and builds one; WindowHandle operates on a built one; WindowEvent is what its handlers receive.
//
// Threads: every WindowHandle operation and WindowBuilder::build may be called from any thread. The
// work runs on the main thread: at once when the caller is the main thread, otherwise the caller
// posts it and waits for the result. destroy() is always posted and carried out after the current
// callback or command has returned. Handlers (events, navigation, new window, page load) are called on
// the main thread. Never hold a lock that main-thread code may take while calling from another thread.
// Lifetime: a handle outlives its window; after the window is destroyed every operation fails with
// "window not found" and is_alive() is false.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "framework/config.h"
#include "framework/cookie.h"
#include "framework/types.h"

namespace korvane::fw {

class App;
class WindowHandle;
namespace detail {
class AppCore;
class WindowCore;
}  // namespace detail

inline constexpr const char* kWindowNotFound = "window not found";

enum class WindowEventKind {
    Focused,
    CloseRequested,
    Destroyed,
    Moved,
    Resized,
    ScaleFactorChanged,
    // The window came on the screen (shown, or restored after being minimised) or left it (hidden,
    // minimised). Reported on changes.
    OnScreen,
};

class WindowEvent {
public:
    static WindowEvent focused(bool focused);
    static WindowEvent close_requested();
    static WindowEvent destroyed();
    static WindowEvent moved(PhysicalPosition<int32_t> position);
    static WindowEvent resized(PhysicalSize<uint32_t> size);
    static WindowEvent scale_factor_changed(double scale_factor, PhysicalSize<uint32_t> new_inner_size);
    static WindowEvent on_screen(bool on_screen);

    WindowEventKind kind() const { return m_kind; }
    bool is_focused() const { return m_focused; }                      // Focused
    bool is_on_screen() const { return m_on_screen; }                  // OnScreen
    PhysicalPosition<int32_t> position() const { return m_position; }  // Moved
    PhysicalSize<uint32_t> size() const { return m_size; }             // Resized, ScaleFactorChanged
    double scale_factor() const { return m_scale_factor; }             // ScaleFactorChanged

    // CloseRequested only: keeps the window open. Handlers run one after another on the main thread.
    void prevent_close() const { *m_close_prevented = true; }
    bool close_prevented() const { return *m_close_prevented; }

private:
    explicit WindowEvent(WindowEventKind kind) : m_kind(kind) {}
    WindowEventKind m_kind;
    bool m_focused = false;
    bool m_on_screen = false;
    PhysicalPosition<int32_t> m_position;
    PhysicalSize<uint32_t> m_size;
    double m_scale_factor = 1.0;
    std::shared_ptr<bool> m_close_prevented = std::make_shared<bool>(false);
};

// Started: a new page replaces the old one; Finished: it has loaded; Failed: a top-level load could
// not be completed (no connection, a TLS failure, a broken answer). A load that the navigation
// handler refused, or that another load replaced, is not a failure. A page-load handler that
// navigates the window at Failed replaces the engine's own error text with that page.
enum class PageLoadStage { Started, Finished, Failed };

struct PageLoadEvent {
    PageLoadStage stage;
    Url url;            // Failed: the URL that could not be loaded
    std::string error;  // Failed: the engine's description, for logs (not for the page)
};

enum class NavigationDecision { Allow, Deny };
enum class ScriptFrames { TopFrameOnly, AllFrames };

struct InitializationScript {
    std::string source;
    ScriptFrames frames = ScriptFrames::TopFrameOnly;
};

using WindowEventHandler = std::function<void(const WindowHandle& window, const WindowEvent& event)>;
// Called before an in-place top-level navigation; Deny refuses it.
using NavigationHandler = std::function<NavigationDecision(const Url& url)>;
// Called when a page asks for a new window; the window is never created.
using NewWindowHandler = std::function<void(const Url& url)>;
using PageLoadHandler = std::function<void(const WindowHandle& window, const PageLoadEvent& event)>;
// The cookie store's answer to a posted write (post_set_cookie, post_delete_cookie); main thread.
using CookieWriteDone = std::function<void(Result<void> outcome)>;

// Everything a window is built with. The backend receives `attributes` (label, sizes, flags) and the
// resolved `url` and `scripts`; the handlers stay with the framework.
struct WindowSpec {
    WindowConfig attributes;  // attributes.url is the unresolved WebviewUrl
    std::vector<InitializationScript> scripts;
    // A transparent window drawn without a compositing manager (so on an opaque background) shows
    // only the area of the page's elements that match this CSS selector, its card, as long as one
    // matches; empty: all of it.
    std::string opaque_shape_selector;
    NavigationHandler on_navigation;
    NewWindowHandler on_new_window;
    PageLoadHandler on_page_load;
    std::vector<WindowEventHandler> on_window_event;
};

class WindowBuilder {
public:
    WindowBuilder(const App& app, std::string label, WebviewUrl url);
    // A copy of the configured template; callers replace url and visible as needed.
    static WindowBuilder from_config(const App& app, const WindowConfig& config);

    WindowBuilder& url(WebviewUrl url);
    WindowBuilder& title(std::string title);
    WindowBuilder& inner_size(double width, double height);  // logical pixels
    WindowBuilder& position(double x, double y);             // logical pixels, outer frame
    WindowBuilder& center();
    WindowBuilder& skip_taskbar(bool skip);
    WindowBuilder& decorations(bool decorations);
    WindowBuilder& resizable(bool resizable);
    WindowBuilder& always_on_top(bool always_on_top);
    WindowBuilder& visible(bool visible);
    WindowBuilder& focused(bool focused);
    WindowBuilder& transparent(bool transparent);
    // See WindowSpec::opaque_shape_selector.
    WindowBuilder& opaque_shape(std::string selector);
    WindowBuilder& shadow(bool shadow);
    WindowBuilder& maximized(bool maximized);
    WindowBuilder& fullscreen(bool fullscreen);
    // Runs `source` at document start; in the top frame only unless AllFrames.
    WindowBuilder& initialization_script(std::string source,
                                         ScriptFrames frames = ScriptFrames::TopFrameOnly);
    WindowBuilder& on_navigation(NavigationHandler handler);
    WindowBuilder& on_new_window(NewWindowHandler handler);
    WindowBuilder& on_page_load(PageLoadHandler handler);
    WindowBuilder& on_window_event(WindowEventHandler handler);

    // Any thread (built on main). Fails when a window with the label exists ("a window with the label
    // `{label}` already exists"), when the URL does not resolve, or when the backend fails.
    Result<WindowHandle> build();

    const WindowSpec& spec() const { return m_spec; }

private:
    std::shared_ptr<detail::AppCore> m_app;
    WindowSpec m_spec;
};

class WindowHandle {
public:
    explicit WindowHandle(std::shared_ptr<detail::WindowCore> core);

    const std::string& label() const;
    App app() const;
    bool is_alive() const;

    Result<void> show() const;
    Result<void> hide() const;
    Result<void> set_focus() const;
    Result<void> unminimize() const;
    // Asks to close: window-event handlers see CloseRequested and may prevent it.
    Result<void> close() const;
    // Posts the destruction; succeeds when posted. Destroyed is delivered when it is carried out.
    Result<void> destroy() const;

    Result<bool> is_visible() const;
    Result<bool> is_focused() const;
    Result<bool> is_minimized() const;
    Result<bool> is_maximized() const;
    Result<bool> is_fullscreen() const;
    Result<PhysicalPosition<int32_t>> outer_position() const;
    Result<PhysicalSize<uint32_t>> inner_size() const;
    Result<double> scale_factor() const;
    Result<void> set_size(LogicalSize size) const;              // inner size
    Result<void> set_position(LogicalPosition position) const;  // outer position

    Result<void> navigate(const Url& url) const;
    // The page now loaded; may fail ("unreadable").
    Result<Url> url() const;
    // Labels of the webviews in the window (always one).
    std::vector<std::string> webview_labels() const;

    // Adds a handler for this window's events (after those given to the builder). Any thread.
    void on_window_event(WindowEventHandler handler) const;
    // Emits to the webviews of this window only.
    Result<void> emit(const std::string& event, const Json& payload) const;

    // The shared cookie store (one for all webviews). Call from a thread other than the main thread:
    // the store is read on the main thread and the caller waits; on the main thread these fail with
    // "the cookie store cannot be used from the main thread".
    Result<std::vector<Cookie>> cookies() const;
    Result<std::vector<Cookie>> cookies_for_url(const Url& url) const;
    Result<void> set_cookie(const Cookie& cookie) const;
    Result<void> delete_cookie(const Cookie& cookie) const;
    // The same writes without waiting, for callers that must not block (one holding a lock that the
    // main thread's commands take). Any thread, the main thread included: the write is always queued
    // for the main thread, in order behind everything posted before it, so a cookie read made after
    // the call returns sees it. `done` (may be empty) then runs once on the main thread with the
    // store's answer. A write that cannot be queued returns its error at once and `done` is never
    // called: "a cookie needs a domain" (set only), "window not found" (the application is gone),
    // "the event loop is not running". A write still queued when the loop ends is dropped unanswered.
    Result<void> post_set_cookie(const Cookie& cookie, CookieWriteDone done) const;
    Result<void> post_delete_cookie(const Cookie& cookie, CookieWriteDone done) const;

    const std::shared_ptr<detail::WindowCore>& core() const { return m_core; }
    friend bool operator==(const WindowHandle& a, const WindowHandle& b) { return a.m_core == b.m_core; }

private:
    std::shared_ptr<detail::WindowCore> m_core;
};

}  // namespace korvane::fw
