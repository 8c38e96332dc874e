// GtkNativeWindow: transparent windows. See-through on a composited screen and opaque elsewhere,
// following the screen's compositing state; cut to the page's card while opaque; seen only once the
// page has painted for the showing.
#include "framework/gtk/gtk_window.h"

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_text.h"

namespace korvane::gtk {

namespace {

// How long a transparent window waits, shown but not seen, for its page to paint: long enough for a
// first showing on a machine under heavy load (several seconds), and still an end for a page that
// never paints.
constexpr guint kRevealDeadlineMs = 30000;
// The script world of the window's own scripts, which the page's scripts cannot reach.
constexpr const char* kWindowWorld = "korvane-window";

}  // namespace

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

void GtkNativeWindow::follow_page_paint(const std::string& selector) {
    // In a script world of its own: the page's scripts cannot see or post to its handlers. With a
    // selector, it reports the matching elements' rectangles at once when the document changes (a
    // hidden window draws no frames) and again at the next frame, when styles and transitions have
    // settled. Once the document has loaded, and again whenever the window asks (a new showing), it
    // reports the second frame drawn after that: the first one is then on its way to the screen.
    // Frames are drawn only while the window is mapped, so a report means this showing painted.
    const std::string source =
        "(() => { const selector = " + json_string_literal(selector, JsonQuoting::HtmlScript) +
        "; const post = (name, text) => window.webkit.messageHandlers[name].postMessage(text);"
        " let waiting = false;"
        " window.__korvaneReportPaint = () => { if (waiting) return; waiting = true;"
        "  const frames = () => requestAnimationFrame(() => requestAnimationFrame(() => {"
        "   waiting = false; post('painted', ''); }));"
        "  if (document.readyState === 'complete') frames(); else addEventListener('load', frames, {once: "
        "true}); };"
        " window.__korvaneReportPaint();"
        " if (!selector) return;"
        " let last = null; let pending = false;"
        " const report = () => { const rects = [];"
        "  for (const e of document.querySelectorAll(selector)) { const r = e.getBoundingClientRect();"
        "   if (r.width > 0 && r.height > 0) rects.push([r.left, r.top, r.width, r.height]); }"
        "  const text = JSON.stringify(rects); if (text === last) return; last = text; post('shape', text); "
        "};"
        " const changed = () => { report(); if (pending) return; pending = true;"
        "  requestAnimationFrame(() => { pending = false; report(); }); };"
        " new MutationObserver(changed).observe(document, {subtree: true, childList: true, attributes: "
        "true});"
        " addEventListener('resize', changed); addEventListener('transitionend', changed, true);"
        " changed(); })();";
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(m_view);
    g_signal_connect(manager, "script-message-received::shape", G_CALLBACK(on_shape_message), this);
    g_signal_connect(manager, "script-message-received::painted", G_CALLBACK(on_painted_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(manager, "shape", kWindowWorld);
    webkit_user_content_manager_register_script_message_handler_in_world(manager, "painted", kWindowWorld);
    WebKitUserScript* script = webkit_user_script_new_for_world(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kWindowWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

void GtkNativeWindow::on_painted_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    if (self->m_reveal_pending) self->reveal();
}

void GtkNativeWindow::begin_reveal() {
    m_reveal_pending = true;
    // The X window must exist to be shaped before it is mapped.
    gtk_widget_realize(GTK_WIDGET(m_window));
    apply_opaque_shape();
    if (m_reveal_deadline != 0) g_source_remove(m_reveal_deadline);
    m_reveal_deadline = g_timeout_add(kRevealDeadlineMs, on_reveal_deadline, this);
    // A page already loaded reports its next frames; one still loading does so at its load.
    webkit_web_view_evaluate_javascript(m_view,
                                        "window.__korvaneReportPaint && window.__korvaneReportPaint()", -1,
                                        kWindowWorld, nullptr, nullptr, nullptr, nullptr);
}

void GtkNativeWindow::reveal() {
    cancel_reveal();
    apply_opaque_shape();
}

void GtkNativeWindow::cancel_reveal() {
    m_reveal_pending = false;
    if (m_reveal_deadline != 0) g_source_remove(m_reveal_deadline);
    m_reveal_deadline = 0;
}

gboolean GtkNativeWindow::on_reveal_deadline(gpointer data) {
    auto* self = static_cast<GtkNativeWindow*>(data);
    self->m_reveal_deadline = 0;
    // A page that paints nothing for this long (its web process stuck) should not keep the window
    // away for good: it is shown as it is.
    self->reveal();
    return G_SOURCE_REMOVE;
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
    if (!m_transparent) return;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(m_window));
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return;
    Display* display = GDK_WINDOW_XDISPLAY(gdk_window);
    int event_base = 0;
    int error_base = 0;
    if (!XShapeQueryExtension(display, &event_base, &error_base)) return;
    if (m_reveal_pending) {
        // Nothing of it is seen (nor takes the pointer) until its page has painted.
        XShapeCombineRectangles(display, GDK_WINDOW_XID(gdk_window), ShapeBounding, 0, 0, nullptr, 0,
                                ShapeSet, Unsorted);
        return;
    }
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

void GtkNativeWindow::on_composited_changed(GdkScreen*, gpointer data) {
    static_cast<GtkNativeWindow*>(data)->apply_transparency();
}

}  // namespace korvane::gtk
