#include "framework/gtk/gtk_window.h"

#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>

#include "framework/gtk/monitors.h"
#include "framework/gtk/navigation_gate.h"
#include "framework/gtk/web_context.h"
#include "framework/gtk/web_process_ended.h"
#include "framework/window_placement.h"

namespace korvane::gtk {

namespace {

constexpr const char* kNoWindow = fw::kWindowNotFound;

fw::PhysicalSize<uint32_t> physical_size(int width, int height, int scale) {
    return {static_cast<uint32_t>(std::max(0, width) * scale),
            static_cast<uint32_t>(std::max(0, height) * scale)};
}

// The X Input extension's major opcode on `display` (GDK takes focus and crossing events through it),
// or -1.
int input_extension_opcode(Display* display) {
    int opcode = -1;
    int event = 0;
    int error = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)) return -1;
    return opcode;
}

// What an X event (core or XI2) says of a toplevel's focus: that it lost a focus it had been given
// itself (a FocusOut other than the pointer's or to an inferior), that it gained one (a FocusIn, or
// the pointer entering while the focus is on an ancestor: the pointer's focus), or nothing.
enum class FocusNews { Nothing, LostOwn, Gained };

FocusNews lost_unless_pointer(int detail) {
    return detail == NotifyPointer || detail == NotifyInferior ? FocusNews::Nothing : FocusNews::LostOwn;
}

FocusNews focus_news(const XEvent* event, int input_opcode) {
    switch (event->type) {
        case FocusOut:
            return lost_unless_pointer(event->xfocus.detail);
        case FocusIn:
            return FocusNews::Gained;
        case EnterNotify:
            return event->xcrossing.focus ? FocusNews::Gained : FocusNews::Nothing;
        default:
            break;
    }
    const XGenericEventCookie& cookie = event->xcookie;
    if (event->type != GenericEvent || input_opcode < 0 || cookie.extension != input_opcode ||
        cookie.data == nullptr)
        return FocusNews::Nothing;
    // The XI2 details have the core protocol's values.
    const auto* crossing = static_cast<const XIEnterEvent*>(cookie.data);
    switch (cookie.evtype) {
        case XI_FocusOut:
            return lost_unless_pointer(crossing->detail);
        case XI_FocusIn:
            return FocusNews::Gained;
        case XI_Enter:
            return crossing->focus ? FocusNews::Gained : FocusNews::Nothing;
        default:
            return FocusNews::Nothing;
    }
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
    connect_page_api();
    // Top-level http(s) requests are judged by the window's navigation handler before they leave.
    connect_navigation_gate();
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
        follow_page_paint(spec.opaque_shape_selector);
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
        if (m_transparent) begin_reveal();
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
    g_signal_connect_after(m_window, "realize", G_CALLBACK(on_realize), this);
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
    if (GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window)))
        gdk_window_remove_filter(gdk_window, on_x_event, this);
    if (m_focus_check != 0) g_source_remove(m_focus_check);
    m_focus_check = 0;
    cancel_reveal();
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
    if (m_transparent && !gtk_widget_get_visible(GTK_WIDGET(m_window))) begin_reveal();
    gtk_widget_show(GTK_WIDGET(m_window));
    return {};
}

Result<void> GtkNativeWindow::hide() {
    TRY(check_alive());
    cancel_reveal();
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

std::string GtkNativeWindow::webview_label() {
    return m_label;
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

// Without a window manager the X server also gives the keyboard by the pointer: a window mapped under
// the pointer while the focus is on the root window (where it goes when a focused window is hidden)
// gets the pointer's focus, and gives it up a moment later when it is given the focus itself (FocusOut
// with detail NotifyPointer, then FocusIn). GTK reports that as a loss between two gains, and a
// pop-over that closes when it loses the focus would close as it opens. A loss is therefore reported
// only once the events the X server has already sent are handled, when the window has not got the
// focus back by then and what it lost was a focus it had been given, not the pointer's.
gboolean GtkNativeWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (event->in != 0) {
        if (self->m_focus_check != 0) g_source_remove(self->m_focus_check);
        self->m_focus_check = 0;
        self->report_focus(true);
    } else if (self->m_focus_check == 0) {
        // Below the X events' priority: it runs once those queued have been dispatched.
        self->m_focus_check = g_idle_add_full(G_PRIORITY_DEFAULT + 1, on_focus_settled, self, nullptr);
    }
    return FALSE;
}

gboolean GtkNativeWindow::on_focus_settled(gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    self->m_focus_check = 0;
    if (self->m_window == nullptr || gtk_window_is_active(self->m_window)) return G_SOURCE_REMOVE;
    if (self->m_lost_own_focus) self->report_focus(false);
    return G_SOURCE_REMOVE;
}

void GtkNativeWindow::report_focus(bool focused) {
    if (m_focus_reported == focused) return;
    m_focus_reported = focused;
    m_sink.on_window_event(fw::WindowEvent::focused(focused));
}

GdkFilterReturn GtkNativeWindow::on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    static const int input_opcode = input_extension_opcode(gdk_x11_get_default_xdisplay());
    // Seen in the order the X server sent them, before GTK dispatches what it makes of them.
    switch (focus_news(static_cast<const XEvent*>(native), input_opcode)) {
        case FocusNews::LostOwn:
            self->m_lost_own_focus = true;
            break;
        case FocusNews::Gained:
            self->m_lost_own_focus = false;
            break;
        case FocusNews::Nothing:
            break;
    }
    return GDK_FILTER_CONTINUE;
}

void GtkNativeWindow::on_realize(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    // Realized again (a change of the compositing state) it is a new X window: filter and shape anew.
    if (GdkWindow* gdk_window = gtk_widget_get_window(widget))
        gdk_window_add_filter(gdk_window, on_x_event, self);
    self->apply_opaque_shape();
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
