#include "framework/gtk/gtk_window.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include "base/diagnostics.h"
#include "base/json.h"
#include "base/json_text.h"
#include "framework/gtk/ipc_bridge.h"
#include "framework/gtk/monitors.h"
#include "framework/gtk/navigation_gate.h"
#include "framework/gtk/web_context.h"
#include "framework/gtk/web_process_ended.h"
#include "framework/window_placement.h"

namespace korvane::gtk {

namespace {

constexpr const char* kNoWindow = fw::kWindowNotFound;

// Answers the engine's calls through the reply WebKit gave for one page message.
class GtkIpcReply final : public fw::IpcReply {
public:
    explicit GtkIpcReply(gtk::IpcReply reply) : m_reply(std::move(reply)) {}
    void resolve(std::string json_text) override { m_reply.resolve(std::move(json_text)); }
    void resolve_bytes(fw::Bytes bytes) override { m_reply.resolve_bytes(bytes); }
    void resolve_answer_bytes(fw::AnswerBytes bytes) override { m_reply.resolve_bytes(std::move(bytes)); }
    void reject(std::string_view json_text) override { m_reply.reject(json_text); }

private:
    gtk::IpcReply m_reply;
};

// Schemes a frame can display. A navigation to any other scheme (mailto:, tel:, ...) never reaches a
// response, so it is judged when it is asked for.
bool displayable_scheme(const std::string& scheme, const std::vector<std::string>& own_schemes) {
    static const char* const kBuiltIn[] = {"http", "https", "about", "data", "blob", "file"};
    for (const char* s : kBuiltIn) {
        if (scheme == s) return true;
    }
    for (const auto& s : own_schemes) {
        if (scheme == s) return true;
    }
    return false;
}

fw::PhysicalSize<uint32_t> physical_size(int width, int height, int scale) {
    return {static_cast<uint32_t>(std::max(0, width) * scale),
            static_cast<uint32_t>(std::max(0, height) * scale)};
}

}  // namespace

Result<std::unique_ptr<GtkNativeWindow>> GtkNativeWindow::create(WebKitWebContext* context,
                                                                 const fw::WindowSpec& spec, const Url& url,
                                                                 fw::WindowSink& sink,
                                                                 std::vector<std::string> own_schemes) {
    std::unique_ptr<GtkNativeWindow> window(new GtkNativeWindow(spec.attributes.label, sink));
    window->m_own_schemes = std::move(own_schemes);
    window->build(context, spec);
    webkit_web_view_load_uri(window->m_view, url.href().c_str());
    window->publish_url();
    return window;
}

void GtkNativeWindow::build(WebKitWebContext* context, const fw::WindowSpec& spec) {
    const fw::WindowConfig& a = spec.attributes;
    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    m_view = create_web_view(context);

    // The page API first, so that the window's own scripts can already use it.
    auto guard = m_guard;
    install_ipc(m_view, [guard](WebKitWebView*, Result<IpcRequest> request, IpcReply reply) {
        GtkNativeWindow* self = *guard;
        if (self == nullptr) return;
        if (!request.has_value()) {
            reply.reject(json_string_literal(request.error()));
            return;
        }
        fw::IpcRequest call;
        call.command = std::move(request->command);
        call.payload =
            request->kind == PayloadKind::Bytes
                ? fw::InvokePayload::bytes(std::move(request->bytes))
                : fw::InvokePayload::json_text(std::move(request->json_text), std::move(request->side));
        call.payload.set_outline(std::move(request->outline));
        self->m_sink.on_ipc(std::move(call), std::make_unique<GtkIpcReply>(std::move(reply)));
    });
    // Top-level http(s) requests are judged by the window's navigation handler before they leave.
    NavigationGate::add(m_view, [guard](const std::string& text) {
        GtkNativeWindow* self = *guard;
        if (self == nullptr) return false;
        auto url = Url::parse(text);
        if (!url.has_value()) return false;
        const bool allowed = self->m_sink.on_navigation(*url) == fw::NavigationDecision::Allow;
        // The handler may have taken the window down.
        if (allowed && *guard != nullptr) self->m_request_allowed = text;
        return allowed;
    });
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(m_view);
    for (const auto& script : spec.scripts) {
        WebKitUserScript* user_script = webkit_user_script_new(
            script.source.c_str(),
            script.frames == fw::ScriptFrames::AllFrames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                         : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, user_script);
        webkit_user_script_unref(user_script);
    }

    gtk_window_set_title(m_window, a.title.c_str());
    gtk_window_set_default_size(m_window, static_cast<int>(std::lround(a.width)),
                                static_cast<int>(std::lround(a.height)));
    if (a.x && a.y) {
        gtk_window_move(m_window, static_cast<int>(std::lround(*a.x)), static_cast<int>(std::lround(*a.y)));
    } else if (a.center) {
        gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    }
    gtk_window_set_decorated(m_window, a.decorations);
    gtk_window_set_resizable(m_window, a.resizable);
    gtk_window_set_keep_above(m_window, a.always_on_top);
    gtk_window_set_skip_taskbar_hint(m_window, a.skip_taskbar);
    gtk_window_set_skip_pager_hint(m_window, a.skip_taskbar);
    gtk_window_set_focus_on_map(m_window, a.focused);
    if (a.transparent) {
        m_transparent = true;
        if (!spec.opaque_shape_selector.empty()) follow_opaque_shape(spec.opaque_shape_selector);
        apply_transparency();
    }
    if (a.maximized) gtk_window_maximize(m_window);
    if (a.fullscreen) gtk_window_fullscreen(m_window);

    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
    gtk_widget_show(GTK_WIDGET(m_view));
    follow_web_process(m_view, m_label);
    if (a.focused) gtk_widget_grab_focus(GTK_WIDGET(m_view));
    connect_signals();
    if (a.visible) {
        keep_on_screen();
        gtk_widget_show(GTK_WIDGET(m_window));
    }
}

void GtkNativeWindow::keep_on_screen() {
    // Once shown the window is where the user (or the window manager) put it; only the place it is
    // first shown at, restored or by default, is checked.
    if (gtk_widget_get_realized(GTK_WIDGET(m_window))) return;
    Result<std::vector<fw::Monitor>> monitors = available_monitors();
    if (!monitors || monitors->empty()) return;
    // Not yet shown, GTK answers the place and size it will ask for (centring included).
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_position(m_window, &x, &y);
    gtk_window_get_size(m_window, &width, &height);
    // The frame a window manager adds is not known before the window is shown: a decorated window
    // keeps room for a title bar above its content.
    const double frame = gtk_window_get_decorated(m_window) ? fw::kTitleBarHeight : 0;
    const fw::LogicalRect wanted{static_cast<double>(x), static_cast<double>(y), static_cast<double>(width),
                                 height + frame};
    const std::optional<std::size_t> monitor = fw::monitor_for(wanted, *monitors);
    if (!monitor) return;
    const fw::LogicalRect placed = fw::clamp_into(wanted, fw::logical_work_area((*monitors)[*monitor]));
    if (placed == wanted) return;
    if (placed.width != wanted.width || placed.height != wanted.height) {
        gtk_window_resize(m_window, std::max(1, static_cast<int>(placed.width)),
                          std::max(1, static_cast<int>(placed.height - frame)));
    }
    gtk_window_move(m_window, static_cast<int>(std::lround(placed.x)),
                    static_cast<int>(std::lround(placed.y)));
}

void GtkNativeWindow::apply_transparency() {
    GtkWidget* widget = GTK_WIDGET(m_window);
    GdkScreen* screen = gtk_widget_get_screen(widget);
    // Without a compositing manager nothing blends a window's alpha: the X server shows its pixels as
    // they are, and every transparent one is black. Only a composited screen gets see-through windows;
    // elsewhere the page is drawn on an opaque background.
    GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
    const bool see_through = rgba != nullptr && gdk_screen_is_composited(screen);
    if (m_see_through && *m_see_through == see_through) return;
    m_see_through = see_through;

    // A window's visual is fixed when it is realized: a change of the compositing state takes the
    // window down and up again, hidden meanwhile, at the place it had.
    const bool realized = gtk_widget_get_realized(widget);
    const bool shown = gtk_widget_get_visible(widget);
    int x = 0;
    int y = 0;
    if (realized) {
        gtk_window_get_position(m_window, &x, &y);
        if (shown) gtk_widget_hide(widget);
        gtk_widget_unrealize(widget);
        gtk_window_move(m_window, x, y);
    }
    gtk_widget_set_visual(widget, see_through ? rgba : gdk_screen_get_system_visual(screen));
    gtk_widget_set_app_paintable(widget, see_through);
    GdkRGBA background{1, 1, 1, 1};
    if (see_through) {
        background = GdkRGBA{0, 0, 0, 0};
    } else {
        // The theme's background for content, so that a page drawn for dark mode stays readable.
        GdkRGBA themed;
        if (gtk_style_context_lookup_color(gtk_widget_get_style_context(widget), "theme_base_color",
                                           &themed)) {
            themed.alpha = 1;
            background = themed;
        }
    }
    webkit_web_view_set_background_color(m_view, &background);
    apply_opaque_shape();
    if (realized && shown) gtk_widget_show(widget);
}

void GtkNativeWindow::follow_opaque_shape(const std::string& selector) {
    // In a script world of its own: the page's scripts cannot see or post to its handler. It reports
    // the matching elements' rectangles at once when the document changes (a hidden window draws no
    // frames) and again at the next frame, when styles and transitions have settled.
    static constexpr const char* kWorld = "korvane-shape";
    const std::string source =
        "(() => { const selector = " + json_string_literal(selector, JsonQuoting::HtmlScript) +
        "; let last = null; let pending = false;"
        " const report = () => { const rects = [];"
        "  for (const e of document.querySelectorAll(selector)) { const r = e.getBoundingClientRect();"
        "   if (r.width > 0 && r.height > 0) rects.push([r.left, r.top, r.width, r.height]); }"
        "  const text = JSON.stringify(rects); if (text === last) return; last = text;"
        "  window.webkit.messageHandlers.shape.postMessage(text); };"
        " const changed = () => { report(); if (pending) return; pending = true;"
        "  requestAnimationFrame(() => { pending = false; report(); }); };"
        " new MutationObserver(changed).observe(document, {subtree: true, childList: true, attributes: "
        "true});"
        " addEventListener('resize', changed); addEventListener('transitionend', changed, true);"
        " changed(); })();";
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(m_view);
    g_signal_connect(manager, "script-message-received::shape", G_CALLBACK(on_shape_message), this);
    g_signal_connect_after(m_window, "realize", G_CALLBACK(on_realize), this);
    webkit_user_content_manager_register_script_message_handler_in_world(manager, "shape", kWorld);
    WebKitUserScript* script = webkit_user_script_new_for_world(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

void GtkNativeWindow::on_shape_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                       gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const Json rects = Json::parse(text != nullptr ? text : "", nullptr, false);
    g_free(text);
    // At most a handful of rectangles of the page's card; anything else leaves the window whole.
    self->m_opaque_shape.clear();
    if (rects.is_array() && rects.size() <= 16) {
        for (const Json& rect : rects) {
            if (!rect.is_array() || rect.size() != 4) continue;
            double v[4];
            bool numbers = true;
            for (std::size_t i = 0; i < 4; ++i) {
                numbers = numbers && rect[i].is_number() && std::isfinite(rect[i].get<double>());
                if (numbers) v[i] = std::clamp(rect[i].get<double>(), -16384.0, 16384.0);
            }
            if (!numbers) continue;
            const int x = static_cast<int>(std::floor(v[0]));
            const int y = static_cast<int>(std::floor(v[1]));
            self->m_opaque_shape.push_back(
                cairo_rectangle_int_t{x, y, static_cast<int>(std::ceil(v[0] + v[2])) - x,
                                      static_cast<int>(std::ceil(v[1] + v[3])) - y});
        }
    }
    self->apply_opaque_shape();
}

void GtkNativeWindow::apply_opaque_shape() {
    // Set on the X window itself, behind GDK's back: GDK would clip its own drawing to a shape of its
    // own, and then leave parts of the page undrawn that the shape uncovers later. Applied again at
    // every realize (a compositing change makes a new X window).
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    int event_base = 0;
    int error_base = 0;
    if (!XShapeQueryExtension(display, &event_base, &error_base)) return;
    // See-through, the page's own transparency shows only the card; opaque, the window is cut to it.
    const bool cut = m_see_through && !*m_see_through && !m_opaque_shape.empty();
    if (!cut) {
        XShapeCombineMask(display, GDK_WINDOW_XID(gdk_window), ShapeBounding, 0, 0, None, ShapeSet);
        return;
    }
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
    std::vector<XRectangle> rects;
    for (const cairo_rectangle_int_t& r : m_opaque_shape) {
        const auto coordinate = [scale](int v) {
            return static_cast<short>(std::clamp(v * scale, -32768, 32767));
        };
        const auto length = [scale](int v) {
            return static_cast<unsigned short>(std::clamp(v * scale, 0, 65535));
        };
        rects.push_back(XRectangle{coordinate(r.x), coordinate(r.y), length(r.width), length(r.height)});
    }
    XShapeCombineRectangles(display, GDK_WINDOW_XID(gdk_window), ShapeBounding, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), ShapeSet, Unsorted);
}

void GtkNativeWindow::on_realize(GtkWidget*, gpointer data) {
    static_cast<GtkNativeWindow*>(data)->apply_opaque_shape();
}

void GtkNativeWindow::on_composited_changed(GdkScreen*, gpointer data) {
    static_cast<GtkNativeWindow*>(data)->apply_transparency();
}

void GtkNativeWindow::connect_signals() {
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view, "notify::uri", G_CALLBACK(on_uri_changed), this);
    g_signal_connect(m_view, "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), this);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus), this);
    g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(m_window, "map-event", G_CALLBACK(on_map_changed), this);
    g_signal_connect(m_window, "unmap-event", G_CALLBACK(on_map_changed), this);
    g_signal_connect(m_window, "notify::scale-factor", G_CALLBACK(on_scale_changed), this);
    g_signal_connect_after(m_window, "key-press-event", G_CALLBACK(on_key_press), this);
    if (m_transparent) {
        m_screen = gtk_widget_get_screen(GTK_WIDGET(m_window));
        g_signal_connect(m_screen, "composited-changed", G_CALLBACK(on_composited_changed), this);
    }
}

void GtkNativeWindow::disconnect_signals() {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(m_view), this);
    g_signal_handlers_disconnect_by_data(m_view, this);
    g_signal_handlers_disconnect_by_data(m_window, this);
    if (m_screen != nullptr) g_signal_handlers_disconnect_by_data(m_screen, this);
    m_screen = nullptr;
}

GtkNativeWindow::~GtkNativeWindow() {
    *m_guard = nullptr;
    if (m_window != nullptr) {
        NavigationGate::remove(m_view);
        // The engine is done with this window: take it down without reporting to the sink again.
        disconnect_signals();
        gtk_widget_destroy(GTK_WIDGET(m_window));
    }
}

Result<void> GtkNativeWindow::check_alive() const {
    if (m_window == nullptr) return Err(kNoWindow);
    return {};
}

Result<void> GtkNativeWindow::show() {
    TRY(check_alive());
    keep_on_screen();
    gtk_widget_show(GTK_WIDGET(m_window));
    return {};
}

Result<void> GtkNativeWindow::hide() {
    TRY(check_alive());
    gtk_widget_hide(GTK_WIDGET(m_window));
    return {};
}

Result<void> GtkNativeWindow::set_focus() {
    TRY(check_alive());
    // With the X server's time the window manager treats this as a fresh user request, so focus-stealing
    // prevention does not just flash the taskbar entry.
    guint32 time = GDK_CURRENT_TIME;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) time = gdk_x11_get_server_time(gdk_window);
    gtk_window_present_with_time(m_window, time);
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
    return {};
}

Result<void> GtkNativeWindow::unminimize() {
    TRY(check_alive());
    gtk_window_deiconify(m_window);
    return {};
}

Result<void> GtkNativeWindow::close() {
    TRY(check_alive());
    gtk_window_close(m_window);
    return {};
}

void GtkNativeWindow::destroy() {
    if (m_window != nullptr) gtk_widget_destroy(GTK_WIDGET(m_window));
}

Result<bool> GtkNativeWindow::is_visible() {
    TRY(check_alive());
    return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(m_window)));
}

Result<bool> GtkNativeWindow::is_focused() {
    TRY(check_alive());
    return static_cast<bool>(gtk_window_is_active(m_window));
}

Result<bool> GtkNativeWindow::is_minimized() {
    TRY(check_alive());
    return m_minimized;
}

Result<bool> GtkNativeWindow::is_maximized() {
    TRY(check_alive());
    return static_cast<bool>(gtk_window_is_maximized(m_window));
}

Result<bool> GtkNativeWindow::is_fullscreen() {
    TRY(check_alive());
    return m_fullscreen;
}

Result<fw::PhysicalPosition<int32_t>> GtkNativeWindow::outer_position() {
    TRY(check_alive());
    int x = 0;
    int y = 0;
    gtk_window_get_position(m_window, &x, &y);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
    return fw::PhysicalPosition<int32_t>{x * scale, y * scale};
}

Result<fw::PhysicalSize<uint32_t>> GtkNativeWindow::inner_size() {
    TRY(check_alive());
    int width = 0;
    int height = 0;
    gtk_window_get_size(m_window, &width, &height);
    return physical_size(width, height, gtk_widget_get_scale_factor(GTK_WIDGET(m_window)));
}

Result<double> GtkNativeWindow::scale_factor() {
    TRY(check_alive());
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(m_window)));
}

Result<void> GtkNativeWindow::set_size(fw::LogicalSize size) {
    TRY(check_alive());
    if (size.width < 1 || size.height < 1) return Err("invalid window size");
    gtk_window_resize(m_window, static_cast<int>(std::lround(size.width)),
                      static_cast<int>(std::lround(size.height)));
    return {};
}

Result<void> GtkNativeWindow::set_position(fw::LogicalPosition position) {
    TRY(check_alive());
    gtk_window_move(m_window, static_cast<int>(std::lround(position.x)),
                    static_cast<int>(std::lround(position.y)));
    return {};
}

Result<void> GtkNativeWindow::navigate(const Url& url) {
    TRY(check_alive());
    // Before the call: WebKit reports the requested URL as the view's URI from inside it.
    m_requested_load = true;
    ++m_navigations;
    webkit_web_view_load_uri(m_view, url.href().c_str());
    publish_url();
    return {};
}

Result<Url> GtkNativeWindow::url() {
    return read_url();
}

std::optional<Result<Url>> GtkNativeWindow::url_from_any_thread() {
    std::lock_guard lock(m_url_copy_mutex);
    return m_url_copy;
}

void GtkNativeWindow::publish_url() {
    Result<Url> current = read_url();
    std::lock_guard lock(m_url_copy_mutex);
    m_url_copy = std::move(current);
}

Result<Url> GtkNativeWindow::read_url() const {
    TRY(check_alive());
    // Before the first commit there is no page yet; the URL being loaded is the best answer then.
    std::string uri;
    if (m_committed_uri) {
        uri = *m_committed_uri;
    } else if (const char* pending = webkit_web_view_get_uri(m_view)) {
        uri = pending;
    }
    if (uri.empty()) return Err("the page URL is unreadable");
    auto parsed = Url::parse(uri);
    if (!parsed.has_value()) return Err("the page URL is unreadable");
    return std::move(parsed).value();
}

std::string GtkNativeWindow::webview_label() {
    return m_label;
}

void GtkNativeWindow::deliver(const std::string& message_json) {
    run_page_script(m_view, page_dispatch_script(message_json));
}

Result<void> GtkNativeWindow::deliver_event(std::string_view event, std::string_view payload_json,
                                            std::string_view source_json) {
    TRY(check_alive());
    deliver(event_message(event, payload_json, source_json));
    return {};
}

Result<void> GtkNativeWindow::deliver_channel_message(uint64_t id, std::string_view message_json) {
    TRY(check_alive());
    deliver(channel_message(id, message_json));
    return {};
}

gboolean GtkNativeWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                           WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    // A page whose web process has not reached the navigation gate would load with nobody deciding
    // its top-level requests: nothing of it loads.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && !NavigationGate::admits(view)) {
        diag_line("[navigation] the page's web process has not reached the navigation gate, nothing loads");
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            // WebKit does not say here whether the navigation is the top frame's. A top-level http(s)
            // request is judged by the navigation gate just before it is sent; any other displayable
            // URL at its response, where WebKit tells top level from frames; any other URL cannot
            // render in a frame at all, so it is judged now as a top-level request.
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            auto url = Url::parse(uri != nullptr ? uri : "");
            if (!url.has_value()) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            // The gate answers the top-level request of this navigation when it comes.
            if (url->scheme() == "http" || url->scheme() == "https") NavigationGate::expect(view, uri);
            if (displayable_scheme(url->scheme(), self->m_own_schemes)) return FALSE;
            if (self->m_sink.on_navigation(*url) == fw::NavigationDecision::Deny) {
                webkit_policy_decision_ignore(decision);
            } else {
                webkit_policy_decision_use(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                WEBKIT_NAVIGATION_POLICY_DECISION(decision));
            const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
            webkit_policy_decision_ignore(decision);
            if (auto url = Url::parse(uri != nullptr ? uri : ""); url.has_value())
                self->m_sink.on_new_window(*url);
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
            const char* uri =
                webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            // Judged already, before its request left: asking again would report it twice.
            if (self->m_request_allowed && uri != nullptr && *self->m_request_allowed == uri) {
                self->m_request_allowed.reset();
                return FALSE;
            }
            auto url = Url::parse(uri != nullptr ? uri : "");
            if (!url.has_value() || self->m_sink.on_navigation(*url) == fw::NavigationDecision::Deny) {
                webkit_policy_decision_ignore(decision);
                return TRUE;
            }
            return FALSE;  // WebKit's own choice: display it, or ignore what it cannot show
        }
        default:
            return FALSE;
    }
}

GtkWidget* GtkNativeWindow::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    // New windows are refused at the policy decision; a page never gets a second webview.
    return nullptr;
}

void GtkNativeWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    switch (event) {
        case WEBKIT_LOAD_STARTED:
            self->m_provisional = true;
            self->m_requested_load = false;
            break;
        case WEBKIT_LOAD_REDIRECTED:
            break;
        case WEBKIT_LOAD_COMMITTED: {
            self->m_provisional = false;
            self->m_requested_load = false;
            const char* uri = webkit_web_view_get_uri(view);
            self->m_committed_uri = uri != nullptr ? uri : "";
            self->m_trust_renewed_for.reset();
            self->publish_url();
            // Now, not at the start of the provisional load, the old page is gone.
            if (auto url = Url::parse(*self->m_committed_uri); url.has_value()) {
                self->m_sink.on_page_load({fw::PageLoadStage::Started, std::move(url).value(), {}});
            }
            break;
        }
        case WEBKIT_LOAD_FINISHED: {
            self->m_provisional = false;
            if (!self->m_committed_uri) break;
            if (auto url = Url::parse(*self->m_committed_uri); url.has_value()) {
                self->m_sink.on_page_load({fw::PageLoadStage::Finished, std::move(url).value(), {}});
            }
            break;
        }
    }
}

void GtkNativeWindow::on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    const char* current = webkit_web_view_get_uri(view);
    const std::string uri = current != nullptr ? current : "";
    // A requested load that WebKit dropped before it started (refused by the policy, replaced)
    // gives the view its committed URI back: nothing is pending any more.
    if (self->m_requested_load && self->m_committed_uri && uri == *self->m_committed_uri) {
        self->m_requested_load = false;
    }
    // Outside a provisional load and a requested one, a URI change is a same-document navigation
    // (history API, fragment). Before the first commit the URI being loaded is url()'s answer, so
    // the copy follows it too.
    if (!self->m_provisional && !self->m_requested_load && self->m_committed_uri) {
        self->m_committed_uri = uri;
    }
    self->publish_url();
}

gboolean GtkNativeWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, char* failing_uri, GError* error,
                                         gpointer data) {
    // A request the navigation gate refused: no error page, the old page stays.
    if (g_strcmp0(failing_uri, kGateRefusedUri) == 0) return TRUE;
    // Replaced by another load, stopped by a policy decision (a refused response, a download) or
    // taken over by a plugin: nothing failed that a person should be told about.
    if (error == nullptr || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR ||
        error->domain == WEBKIT_DOWNLOAD_ERROR) {
        return FALSE;
    }
    auto url = Url::parse(failing_uri != nullptr ? failing_uri : "");
    if (!url.has_value()) return FALSE;
    auto* self = static_cast<GtkNativeWindow*>(data);
    const uint64_t navigations = self->m_navigations;
    const auto guard = self->m_guard;
    self->m_sink.on_page_load({fw::PageLoadStage::Failed, std::move(url).value(), error->message});
    // The handler showed a page of its own (or took the window down): WebKit's text would replace it.
    if (*guard == nullptr) return TRUE;
    return self->m_navigations != navigations ? TRUE : FALSE;
}

gboolean GtkNativeWindow::on_tls_errors(WebKitWebView* view, char* failing_uri, GTlsCertificate* certificate,
                                        GTlsCertificateFlags, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    auto url = Url::parse(failing_uri != nullptr ? failing_uri : "");
    if (!url.has_value() || self->m_trust_renewed_for == url->href()) return FALSE;
    if (!renew_demo_trust(webkit_web_view_get_context(view), url->hostname(), certificate)) return FALSE;
    self->m_trust_renewed_for = url->href();
    diag_line("[page] ", self->m_label, ": ", url->hostname(),
              " was refused for the trusted certificate; the trust is given again and the page loaded again");
    // After WebKit has finished with the failed load (it reports its end after this handler).
    struct Retry {
        std::shared_ptr<GtkNativeWindow*> guard;
        Url url;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer pending) -> gboolean {
            auto* retry = static_cast<Retry*>(pending);
            if (*retry->guard != nullptr) (void)(*retry->guard)->navigate(retry->url);
            return G_SOURCE_REMOVE;
        },
        new Retry{self->m_guard, std::move(url).value()},
        [](gpointer pending) { delete static_cast<Retry*>(pending); });
    return TRUE;
}

gboolean GtkNativeWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
    // Connected after GTK's own handling: the page has had the key first and did not use it (a page
    // may keep F5 or Ctrl+R for itself, as in a browser).
    const GdkModifierType modifiers =
        static_cast<GdkModifierType>(event->state & gtk_accelerator_get_default_mod_mask());
    const guint key = gdk_keyval_to_lower(event->keyval);
    const bool control = (modifiers & GDK_CONTROL_MASK) != 0;
    const bool shift = (modifiers & GDK_SHIFT_MASK) != 0;
    if ((modifiers & ~(GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0) return FALSE;
    bool reload = false;
    bool bypass_cache = false;
    if (key == GDK_KEY_F5) {
        reload = true;
        bypass_cache = control || shift;
    } else if (key == GDK_KEY_r && control) {
        reload = true;
        bypass_cache = shift;
    }
    if (!reload) return FALSE;
    auto* self = static_cast<GtkNativeWindow*>(data);
    // A reload of WebKit's own error text loads the address that failed.
    if (bypass_cache) {
        webkit_web_view_reload_bypass_cache(self->m_view);
    } else {
        webkit_web_view_reload(self->m_view);
    }
    return TRUE;
}

gboolean GtkNativeWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    fw::WindowEvent event = fw::WindowEvent::close_requested();
    self->m_sink.on_window_event(event);
    return event.close_prevented() ? TRUE : FALSE;  // FALSE: GTK destroys the window
}

void GtkNativeWindow::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (self->m_window == nullptr) return;
    NavigationGate::remove(self->m_view);
    self->disconnect_signals();
    self->m_window = nullptr;
    self->m_view = nullptr;
    self->publish_url();
    // The engine may release this object from inside the call; nothing may follow it.
    self->m_sink.on_window_event(fw::WindowEvent::destroyed());
}

gboolean GtkNativeWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    self->m_sink.on_window_event(fw::WindowEvent::focused(event->in != 0));
    return FALSE;
}

gboolean GtkNativeWindow::on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    int scale = gtk_widget_get_scale_factor(widget);
    fw::PhysicalPosition<int32_t> position{event->x * scale, event->y * scale};
    // The event carries the client area; the window's own size query gives the inner size as GTK
    // reports it elsewhere (without client-side decorations).
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    fw::PhysicalSize<uint32_t> size = physical_size(width, height, scale);
    if (position != self->m_last_position) {
        self->m_last_position = position;
        self->m_sink.on_window_event(fw::WindowEvent::moved(position));
    }
    if (size != self->m_last_size) {
        self->m_last_size = size;
        self->m_sink.on_window_event(fw::WindowEvent::resized(size));
    }
    return FALSE;
}

gboolean GtkNativeWindow::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    self->m_minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    self->m_fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    self->report_on_screen();
    return FALSE;
}

gboolean GtkNativeWindow::on_map_changed(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    // The X server's word, not GTK's own flag: a window manager that minimises the window unmaps it
    // without GTK unmapping the widget.
    self->m_mapped = event->type == GDK_MAP;
    self->report_on_screen();
    return FALSE;
}

void GtkNativeWindow::report_on_screen() {
    const bool on_screen = m_mapped && !m_minimized;
    if (m_on_screen == on_screen) return;
    m_on_screen = on_screen;
    m_sink.on_window_event(fw::WindowEvent::on_screen(on_screen));
}

void GtkNativeWindow::on_scale_changed(GtkWidget* widget, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    int scale = gtk_widget_get_scale_factor(widget);
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    self->m_sink.on_window_event(fw::WindowEvent::scale_factor_changed(static_cast<double>(scale),
                                                                       physical_size(width, height, scale)));
}

}  // namespace korvane::gtk
