// One shell window on GTK: a GtkWindow holding one WebKitWebView of the shared web context.
// Owner: the engine (through NativeWindow). Main thread only. The GtkWindow may go first (closed by
// the user or destroyed): the sink then gets Destroyed once and the object answers "window not found".
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/backend.h"
#include "framework/gtk/opener.h"

namespace korvane::gtk {

class GtkNativeWindow final : public fw::NativeWindow {
public:
    // Builds the window and starts loading `url`; the window is shown only when its `WindowSpec` marks it
    // visible. `own_schemes` are the custom schemes registered on `context`.
    static Result<std::unique_ptr<GtkNativeWindow>> create(WebKitWebContext* context,
                                                           const fw::WindowSpec& spec, const Url& url,
                                                           fw::WindowSink& sink,
                                                           std::vector<std::string> own_schemes);
    ~GtkNativeWindow() override;

    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    Result<void> unminimize() override;
    Result<void> close() override;
    void destroy() override;
    Result<bool> is_visible() override;
    Result<bool> is_focused() override;
    Result<bool> is_minimized() override;
    Result<bool> is_maximized() override;
    Result<bool> is_fullscreen() override;
    Result<fw::PhysicalPosition<int32_t>> outer_position() override;
    Result<fw::PhysicalSize<uint32_t>> inner_size() override;
    Result<double> scale_factor() override;
    Result<void> set_size(fw::LogicalSize size) override;
    Result<void> set_position(fw::LogicalPosition position) override;
    Result<void> navigate(const Url& url) override;
    Result<Url> url() override;
    std::optional<Result<Url>> url_from_any_thread() override;
    std::string webview_label() override;
    Result<void> deliver_event(std::string_view event, std::string_view payload_json,
                               std::string_view source_json) override;
    Result<void> deliver_channel_message(uint64_t id, std::string_view message_json) override;
    // What `hand_over` hands to the system's handler is a request of this window's page (opener.h).
    void as_page_request(const std::function<void()>& hand_over) override;

    // For tests: the webview and the toplevel (null once destroyed).
    WebKitWebView* web_view() const { return m_view; }
    GtkWindow* gtk_window() const { return m_window; }

private:
    GtkNativeWindow(std::string label, fw::WindowSink& sink) : m_label(std::move(label)), m_sink(sink) {}

    // gtk_window.cpp: the window and its view built, their signals, the window operations and events.
    void build(WebKitWebContext* context, const fw::WindowSpec& spec);
    void connect_signals();
    void disconnect_signals();
    // Before the window is first shown: its size and place, restored or by default, made to fit the
    // work area of the monitor that will hold it.
    void keep_on_screen();
    Result<void> check_alive() const;
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer);
    static void on_destroy(GtkWidget*, gpointer);
    // Focus reported to the sink: a gain at once; a loss only once it holds (on_focus_settled).
    static gboolean on_focus(GtkWidget*, GdkEventFocus*, gpointer);
    static gboolean on_focus_settled(gpointer);
    void report_focus(bool focused);
    // The X server's focus and crossing events as they arrive, before GTK turns them into its own:
    // whether the last news of the focus was the loss of a focus the window had been given itself.
    static GdkFilterReturn on_x_event(GdkXEvent*, GdkEvent*, gpointer);
    static void on_realize(GtkWidget*, gpointer);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer);
    // Mapped and unmapped by the X server: with the minimised state, whether the window is on the
    // screen (OnScreen, reported on changes).
    static gboolean on_map_changed(GtkWidget*, GdkEvent*, gpointer);
    void report_on_screen();
    static void on_scale_changed(GtkWidget*, GParamSpec*, gpointer);

    // gtk_window_ipc.cpp: the page's calls handed to the engine; events and channel messages to the page.
    void connect_page_api();

    // gtk_window_navigation.cpp: loads followed to their commit, and the navigation decision.
    // Top-level http(s) requests are put to the navigation handler by the gate before they leave.
    void connect_navigation_gate();
    Result<Url> read_url() const;
    // main: refreshes the copy of url()'s answer that other threads read.
    void publish_url();
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                     gpointer);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer);
    static void on_uri_changed(WebKitWebView*, GParamSpec*, gpointer);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer);
    // A demo build's service refused for its own certificate: the trust is given again and the load
    // tried once more (web_context.h, renew_demo_trust).
    static gboolean on_tls_errors(WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags, gpointer);

    // gtk_window_keys.cpp: F5 and Ctrl+R reload the page, Ctrl+Shift+R (and Ctrl or Shift with F5)
    // without the cache.
    static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer);

    // gtk_window_transparency.cpp: transparent windows are see-through on a composited screen and
    // have an opaque background otherwise; applied again whenever the screen's compositing state
    // changes.
    void apply_transparency();
    // A transparent window's page reports, from a script world of its own, its frames once painted and,
    // with an opaque-shape selector, its card's rectangles (follow_page_paint, at build); without a
    // compositing manager the window is cut to the card.
    void follow_page_paint(const std::string& selector);
    static void on_shape_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
    static void on_painted_message(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer);
    void apply_opaque_shape();
    // A transparent window is shown by the X server at once but seen only once its page has painted a
    // frame for this showing: until then its shape is empty (begin_reveal, from show()); reveal() gives
    // it its final shape, at the page's report or after a deadline.
    void begin_reveal();
    void reveal();
    void cancel_reveal();
    static gboolean on_reveal_deadline(gpointer);
    static void on_composited_changed(GdkScreen*, gpointer);

    std::string m_label;
    fw::WindowSink& m_sink;
    std::vector<std::string> m_own_schemes;
    // Cleared by the destructor, so a page message that WebKit delivers late finds no window.
    std::shared_ptr<GtkNativeWindow*> m_guard = std::make_shared<GtkNativeWindow*>(this);
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    // The page whose document is in the view: set when a load commits and by same-document
    // navigations, so a message of the old page is not judged by a URL that is only being loaded.
    std::optional<std::string> m_committed_uri;
    bool m_provisional = false;
    // Set by navigate() until its load starts, commits or is dropped: WebKit shows the requested URL
    // as the view's URI at once, while the old page is still the one running.
    bool m_requested_load = false;
    // navigate() calls so far: a page-load handler that navigates at a failure is told apart by it.
    uint64_t m_navigations = 0;
    // The address loaded again after the trust was given again, until a load commits: a second refusal
    // of it is a failure like any other.
    std::optional<std::string> m_trust_renewed_for;
    // The last top-level http(s) request the navigation gate let through; its response is not
    // judged again.
    std::optional<std::string> m_request_allowed;
    // The presses in the window and what its page handed over to the system's handler (opener.h).
    std::shared_ptr<PageHandOvers> m_hand_overs = std::make_shared<PageHandOvers>();
    // What url() answers, kept up to date on the main thread at every change of its inputs.
    mutable std::mutex m_url_copy_mutex;
    Result<Url> m_url_copy = Err("the page URL is unreadable");
    bool m_minimized = false;
    bool m_fullscreen = false;
    bool m_mapped = false;
    bool m_on_screen = false;
    bool m_transparent = false;
    // For a transparent window: whether it is drawn see-through now (unset until first applied).
    std::optional<bool> m_see_through;
    // A transparent window shown whose page has not yet painted for this showing, and the deadline's
    // source (0: none).
    bool m_reveal_pending = false;
    guint m_reveal_deadline = 0;
    // The focus as last reported to the sink; the pending check of a loss (0: none); whether the last
    // focus event the X server sent this window was the loss of a focus it had been given (not the
    // pointer's).
    bool m_focus_reported = false;
    guint m_focus_check = 0;
    bool m_lost_own_focus = false;
    // The page's card, in the window's logical pixels (empty: none reported, or none matches).
    std::vector<cairo_rectangle_int_t> m_opaque_shape;  // logical pixels
    // The screen whose compositing state a transparent window follows.
    GdkScreen* m_screen = nullptr;
    fw::PhysicalPosition<int32_t> m_last_position{INT32_MIN, INT32_MIN};
    fw::PhysicalSize<uint32_t> m_last_size{};
};

}  // namespace korvane::gtk
