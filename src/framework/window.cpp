/*
 * Builds windows, operates on them through handles, and passes what happens to them on to their
 * handlers. WindowBuilder collects a WindowSpec and has the application core build it on the main
 * thread; the resulting WindowHandle holds nothing but a shared pointer to the WindowCore.
 * Operations such as show() go through the core's with_native to the native window. In the other
 * direction, navigations, page loads and window events arrive at the core, which calls the
 * registered handlers. A window ends in two steps: the Destroyed event marks the core dead and is
 * told to the handlers, and drop_native() releases the native window and the handlers.
 */
#include "framework/window.h"

#include <utility>

#include "framework/app_core.h"

namespace korvane::fw {

// ---- WindowEvent ----

WindowEvent WindowEvent::focused(bool focused) {
    // The constructor is private, so events come from these factories. Each sets the fields that
    // belong to its kind and leaves the others at their defaults: is_on_screen() on a Focused
    // event is simply false.
    WindowEvent event(WindowEventKind::Focused);
    event.m_focused = focused;
    return event;
}

WindowEvent WindowEvent::on_screen(bool on_screen) {
    WindowEvent event(WindowEventKind::OnScreen);
    event.m_on_screen = on_screen;
    return event;
}

WindowEvent WindowEvent::close_requested() {
    // The flag behind prevent_close() sits in a shared_ptr, so copies of this event share it: a
    // handler that gets a const reference, or keeps a copy, still sets the flag that the sender
    // reads with close_prevented().
    return WindowEvent(WindowEventKind::CloseRequested);
}

WindowEvent WindowEvent::destroyed() {
    return WindowEvent(WindowEventKind::Destroyed);
}

WindowEvent WindowEvent::moved(PhysicalPosition<int32_t> position) {
    WindowEvent event(WindowEventKind::Moved);
    event.m_position = position;
    return event;
}

WindowEvent WindowEvent::resized(PhysicalSize<uint32_t> size) {
    WindowEvent event(WindowEventKind::Resized);
    event.m_size = size;
    return event;
}

WindowEvent WindowEvent::scale_factor_changed(double scale_factor, PhysicalSize<uint32_t> new_inner_size) {
    WindowEvent event(WindowEventKind::ScaleFactorChanged);
    // The new size shares m_size with Resized, so size() answers for both kinds.
    event.m_scale_factor = scale_factor;
    event.m_size = new_inner_size;
    return event;
}

// ---- WindowBuilder ----

WindowBuilder::WindowBuilder(const App& app, std::string label, WebviewUrl url) : m_app(app.core()) {
    // The builder holds the application core by shared pointer and so keeps it alive until the
    // builder itself is gone.
    m_spec.attributes = WindowConfig{};
    m_spec.attributes.label = std::move(label);
    m_spec.attributes.url = std::move(url);
    m_spec.attributes.create = false;
}

WindowBuilder WindowBuilder::from_config(const App& app, const WindowConfig& config) {
    WindowBuilder builder(app, config.label, config.url);
    // Replaces all attributes at once, including the values the constructor has just set, so
    // anything added to the constructor's defaults does not reach a window made from a config.
    // Scripts, handlers and the opaque shape are not part of the config and start empty.
    builder.m_spec.attributes = config;
    return builder;
}

WindowBuilder& WindowBuilder::url(WebviewUrl url) {
    m_spec.attributes.url = std::move(url);
    return *this;
}
WindowBuilder& WindowBuilder::title(std::string title) {
    m_spec.attributes.title = std::move(title);
    return *this;
}
WindowBuilder& WindowBuilder::inner_size(double width, double height) {
    m_spec.attributes.width = width;
    m_spec.attributes.height = height;
    return *this;
}
WindowBuilder& WindowBuilder::position(double x, double y) {
    m_spec.attributes.x = x;
    m_spec.attributes.y = y;
    // The later of position() and center() decides: center().position(100, 50) ends with center
    // false. The other way round, position(100, 50).center() ends with center true while x and y
    // stay 100 and 50.
    m_spec.attributes.center = false;
    return *this;
}
WindowBuilder& WindowBuilder::center() {
    m_spec.attributes.center = true;
    return *this;
}
WindowBuilder& WindowBuilder::skip_taskbar(bool skip) {
    m_spec.attributes.skip_taskbar = skip;
    return *this;
}
WindowBuilder& WindowBuilder::decorations(bool decorations) {
    m_spec.attributes.decorations = decorations;
    return *this;
}
WindowBuilder& WindowBuilder::resizable(bool resizable) {
    m_spec.attributes.resizable = resizable;
    return *this;
}
WindowBuilder& WindowBuilder::always_on_top(bool always_on_top) {
    m_spec.attributes.always_on_top = always_on_top;
    return *this;
}
WindowBuilder& WindowBuilder::visible(bool visible) {
    m_spec.attributes.visible = visible;
    return *this;
}
WindowBuilder& WindowBuilder::focused(bool focused) {
    m_spec.attributes.focused = focused;
    return *this;
}
WindowBuilder& WindowBuilder::transparent(bool transparent) {
    m_spec.attributes.transparent = transparent;
    return *this;
}
WindowBuilder& WindowBuilder::opaque_shape(std::string selector) {
    m_spec.opaque_shape_selector = std::move(selector);
    return *this;
}
WindowBuilder& WindowBuilder::shadow(bool shadow) {
    m_spec.attributes.shadow = shadow;
    return *this;
}
WindowBuilder& WindowBuilder::maximized(bool maximized) {
    m_spec.attributes.maximized = maximized;
    return *this;
}
WindowBuilder& WindowBuilder::fullscreen(bool fullscreen) {
    m_spec.attributes.fullscreen = fullscreen;
    return *this;
}
WindowBuilder& WindowBuilder::initialization_script(std::string source, ScriptFrames frames) {
    // Scripts add up in the order of the calls, as do window-event handlers. The navigation,
    // new-window and page-load setters keep one handler, so a second call replaces the first.
    m_spec.scripts.push_back({std::move(source), frames});
    return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationHandler handler) {
    m_spec.on_navigation = std::move(handler);
    return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHandler handler) {
    m_spec.on_new_window = std::move(handler);
    return *this;
}
WindowBuilder& WindowBuilder::on_page_load(PageLoadHandler handler) {
    m_spec.on_page_load = std::move(handler);
    return *this;
}
WindowBuilder& WindowBuilder::on_window_event(WindowEventHandler handler) {
    m_spec.on_window_event.push_back(std::move(handler));
    return *this;
}

Result<WindowHandle> WindowBuilder::build() {
    App app(m_app);
    // Capturing by reference works because invoke_on_main returns only when the main thread has
    // produced the result, so the builder and its spec outlive the lambda.
    return app.invoke_on_main([&]() -> Result<WindowHandle> { return m_app->build_window(m_spec); });
}

// ---- WindowHandle ----

WindowHandle::WindowHandle(std::shared_ptr<detail::WindowCore> core) : m_core(std::move(core)) {}

const std::string& WindowHandle::label() const {
    return m_core->label();
}

App WindowHandle::app() const {
    return App(m_core->app());
}

bool WindowHandle::is_alive() const {
    return m_core->alive();
}

// This and the similar methods below hand a lambda to with_native, which supplies the native
// window or fails when there is none. The lambda's Result is passed back unchanged, so a backend
// error reaches the caller as it is.
Result<void> WindowHandle::show() const {
    return m_core->with_native<void>([](NativeWindow& w) { return w.show(); });
}
Result<void> WindowHandle::hide() const {
    return m_core->with_native<void>([](NativeWindow& w) { return w.hide(); });
}
Result<void> WindowHandle::set_focus() const {
    return m_core->with_native<void>([](NativeWindow& w) { return w.set_focus(); });
}
Result<void> WindowHandle::unminimize() const {
    return m_core->with_native<void>([](NativeWindow& w) { return w.unminimize(); });
}
// Unlike destroy(), this goes straight to the native window and leaves the core alone: the core is
// marked dead only when a Destroyed event arrives.
Result<void> WindowHandle::close() const {
    return m_core->with_native<void>([](NativeWindow& w) { return w.close(); });
}

Result<void> WindowHandle::destroy() const {
    auto app = m_core->app();
    if (!app || !m_core->alive()) return Err(kWindowNotFound);
    // The backend is asked before anything is queued. Its refusal can be returned only here, since
    // nobody waits for the posted job and a failure in there would go unseen.
    auto allowed = app->backend().destroy_posting(label());
    if (!allowed) return allowed;
    // Always deferred: the caller (often a handler of this very window) finishes first.
    bool posted = app->post([core = m_core] {
        // The last look at the window while it still answers, for the window-state plugin.
        if (auto owner = core->app()) owner->capture_window_state(*core);
        // The job holds the core by shared pointer, so the core still exists even if every handle
        // has gone. The native window may not: two destroy() calls can both be queued before
        // either runs, hence the null test.
        if (NativeWindow* native = core->native()) native->destroy();
    });
    if (!posted) return Err(detail::kLoopNotRunning);
    return {};
}

Result<bool> WindowHandle::is_visible() const {
    return m_core->with_native<bool>([](NativeWindow& w) { return w.is_visible(); });
}
Result<bool> WindowHandle::is_focused() const {
    return m_core->with_native<bool>([](NativeWindow& w) { return w.is_focused(); });
}
Result<bool> WindowHandle::is_minimized() const {
    return m_core->with_native<bool>([](NativeWindow& w) { return w.is_minimized(); });
}
Result<bool> WindowHandle::is_maximized() const {
    return m_core->with_native<bool>([](NativeWindow& w) { return w.is_maximized(); });
}
Result<bool> WindowHandle::is_fullscreen() const {
    return m_core->with_native<bool>([](NativeWindow& w) { return w.is_fullscreen(); });
}
Result<PhysicalPosition<int32_t>> WindowHandle::outer_position() const {
    return m_core->with_native<PhysicalPosition<int32_t>>([](NativeWindow& w) { return w.outer_position(); });
}
Result<PhysicalSize<uint32_t>> WindowHandle::inner_size() const {
    return m_core->with_native<PhysicalSize<uint32_t>>([](NativeWindow& w) { return w.inner_size(); });
}
Result<double> WindowHandle::scale_factor() const {
    return m_core->with_native<double>([](NativeWindow& w) { return w.scale_factor(); });
}
Result<void> WindowHandle::set_size(LogicalSize size) const {
    return m_core->with_native<void>([size](NativeWindow& w) { return w.set_size(size); });
}
Result<void> WindowHandle::set_position(LogicalPosition position) const {
    return m_core->with_native<void>([position](NativeWindow& w) { return w.set_position(position); });
}
Result<void> WindowHandle::navigate(const Url& url) const {
    // The URL is captured by reference, which relies on with_native waiting for the lambda; if the
    // call were ever posted without waiting, it would have to be copied.
    return m_core->with_native<void>([&url](NativeWindow& w) { return w.navigate(url); });
}
Result<Url> WindowHandle::url() const {
    return m_core->page_url();
}

std::vector<std::string> WindowHandle::webview_labels() const {
    auto labels = m_core->with_native<std::string>(
        [](NativeWindow& w) -> Result<std::string> { return w.webview_label(); });
    // A failure is not reported: a destroyed window gives an empty list, a living one a list with
    // a single label.
    if (!labels) return {};
    return {*labels};
}

void WindowHandle::on_window_event(WindowEventHandler handler) const {
    m_core->add_event_handler(std::move(handler));
}

Result<void> WindowHandle::emit(const std::string& event, const Json& payload) const {
    auto app = m_core->app();
    if (!app) return Err(kWindowNotFound);
    return App(app).emit_to(label(), event, payload);
}

namespace {
// The core refers to the application weakly, so this is null once the application is gone. The
// cookie methods below turn that into "window not found" and otherwise leave the work to the
// application, because the store belongs to all webviews and not to this window.
std::shared_ptr<detail::AppCore> app_of(const detail::WindowCore& core) {
    return core.app();
}
}  // namespace

Result<std::vector<Cookie>> WindowHandle::cookies() const {
    auto app = app_of(*m_core);
    if (!app) return Err(kWindowNotFound);
    // No URL means no filter, in contrast to cookies_for_url().
    return app->cookies(std::nullopt);
}
Result<std::vector<Cookie>> WindowHandle::cookies_for_url(const Url& url) const {
    auto app = app_of(*m_core);
    if (!app) return Err(kWindowNotFound);
    return app->cookies(url);
}
Result<void> WindowHandle::set_cookie(const Cookie& cookie) const {
    auto app = app_of(*m_core);
    if (!app) return Err(kWindowNotFound);
    return app->set_cookie(cookie);
}
Result<void> WindowHandle::delete_cookie(const Cookie& cookie) const {
    auto app = app_of(*m_core);
    if (!app) return Err(kWindowNotFound);
    return app->delete_cookie(cookie);
}
Result<void> WindowHandle::post_set_cookie(const Cookie& cookie, CookieWriteDone done) const {
    auto app = app_of(*m_core);
    if (!app) return Err(kWindowNotFound);
    return app->post_set_cookie(cookie, std::move(done));
}
Result<void> WindowHandle::post_delete_cookie(const Cookie& cookie, CookieWriteDone done) const {
    auto app = app_of(*m_core);
    if (!app) return Err(kWindowNotFound);
    return app->post_delete_cookie(cookie, std::move(done));
}

// ---- WindowCore ----

namespace detail {

WindowCore::WindowCore(std::weak_ptr<AppCore> app, WindowSpec spec)
    : m_app(std::move(app)), m_spec(std::move(spec)) {
    // The builder's handlers go in first, so they run before those added later through a handle.
    // This is a copy, and drop_native() has to clear both lists.
    m_event_handlers = m_spec.on_window_event;
}

void WindowCore::attach(std::unique_ptr<NativeWindow> native) {
    // Exclusive, because page_url() may be reading m_native under the shared lock on another
    // thread.
    std::unique_lock lock(m_native_mutex);
    m_native = std::move(native);
}

Result<Url> WindowCore::page_url() {
    if (!m_alive) return Err(kWindowNotFound);
    {
        std::shared_lock lock(m_native_mutex);
        if (!m_native) return Err(kWindowNotFound);
        // The quick way: a URL that the native window can give on the calling thread, without a
        // trip to the main thread. When it has none, the code falls through to the main thread.
        if (auto copy = m_native->url_from_any_thread()) return std::move(*copy);
    }
    // The shared lock must be released by now. This call waits for the main thread, and if that
    // thread were in drop_native() waiting for the exclusive lock, neither would get any further.
    return with_native<Url>([](NativeWindow& w) { return w.url(); });
}

void WindowCore::add_event_handler(WindowEventHandler handler) {
    std::lock_guard lock(m_handlers_mutex);
    m_event_handlers.push_back(std::move(handler));
}

void WindowCore::mark_destroyed() {
    m_alive = false;
    // The number also rises when a new page starts loading, so one noted earlier stops matching
    // both after a page change and after the window's end.
    ++m_page_generation;
}

void WindowCore::drop_native() {
    std::unique_ptr<NativeWindow> native;
    {
        std::unique_lock lock(m_native_mutex);
        native = std::move(m_native);
    }
    // Released outside the lock: its destruction may run handlers that read the URL again.
    native.reset();
    // A handler that captured a WindowHandle owns this core, while the core owns the handler.
    // Clearing them breaks that cycle; without it, neither would ever be freed.
    std::lock_guard lock(m_handlers_mutex);
    m_event_handlers.clear();
    m_spec.on_navigation = nullptr;
    m_spec.on_new_window = nullptr;
    m_spec.on_page_load = nullptr;
    m_spec.on_window_event.clear();
}

void WindowCore::on_ipc(IpcRequest request, std::unique_ptr<IpcReply> reply) {
    auto app = m_app.lock();
    // For a dead window or a finished application, the request and its reply object are dropped
    // here without being dispatched.
    if (!app || !m_alive) return;
    app->dispatch(shared_from_this(), std::move(request), std::move(reply));
}

NavigationDecision WindowCore::on_navigation(const Url& url) {
    if (!m_spec.on_navigation) return NavigationDecision::Allow;
    auto handler = m_spec.on_navigation;  // the handler may destroy this window
    return handler(url);
}

void WindowCore::on_new_window(const Url& url) {
    if (!m_spec.on_new_window) return;
    // Copied as in on_navigation(): if the handler leads to drop_native(), the stored function is
    // set to null, which would destroy it, captures included, while it is still running.
    auto handler = m_spec.on_new_window;
    handler(url);
}

void WindowCore::on_page_load(const PageLoadEvent& event) {
    // Counted before the handler runs, and also when there is no handler. Finished and Failed
    // leave the number as it is.
    if (event.stage == PageLoadStage::Started) ++m_page_generation;
    if (!m_spec.on_page_load) return;
    auto handler = m_spec.on_page_load;
    handler(WindowHandle(shared_from_this()), event);
}

void WindowCore::on_window_event(const WindowEvent& event) {
    // Keeps the core alive to the end of this function, even if a handler lets go of the last
    // other reference. It requires the core to be owned by a shared_ptr.
    auto self = shared_from_this();
    if (event.kind() == WindowEventKind::Destroyed) {
        if (!m_alive) return;  // reported once
        // Marked dead before the handlers run, so they already find the window gone, and a second
        // Destroyed event stops at the test above.
        mark_destroyed();
    }
    if (auto app = m_app.lock()) app->window_state_event(*this, event);
    std::vector<WindowEventHandler> handlers;
    {
        std::lock_guard lock(m_handlers_mutex);
        // The list is copied and the lock released before any handler runs. A handler can
        // therefore call on_window_event() on this window without deadlock; the one it adds is
        // first called for the next event.
        handlers = m_event_handlers;
    }
    WindowHandle handle(self);
    for (const auto& handler : handlers)
        handler(handle, event);
    if (event.kind() == WindowEventKind::Destroyed) {
        // Told to the application last, after the handlers have seen the event. The application is
        // looked up again, since it is held weakly and the handlers have run in between.
        if (auto app = m_app.lock()) app->window_destroyed(*this);
    }
}

}  // namespace detail
}  // namespace korvane::fw
