// GtkNativeWindow: the page it shows. Loads asked for and followed to their commit (the page URL that
// url() answers, the page-load reports), the navigation decision (the gate's question for top-level
// http(s) requests, the view's policy decisions for the rest), failed loads and the demo service's trust.
// Each decision of what the page asked for is a PageRequest (opener.h) for the time the window's
// handler takes, so the handler's hand-overs to the system's handler are the page's, which go on the
// person's presses in the window or else once every few seconds; so are the hand-overs that the page
// API asks for on the page's behalf (as_page_request).
#include "framework/gtk/gtk_window.h"

#include <memory>
#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "framework/gtk/navigation_gate.h"
#include "framework/gtk/web_context.h"

namespace korvane::gtk {

namespace {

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

// The person's doing in the view, which lets the page hand one address to the system's handler: a
// press of a mouse button or a key, a key's release (a key held down is one press, PageHandOvers::
// note_key_press), and the view's loss of the keyboard (a key released while another window has it
// goes up unseen). A key the page leaves unhandled comes here twice, the second time as the view's
// copy for GTK's own handling, with its own time.
gboolean on_input(GtkWidget*, GdkEvent* event, gpointer data) {
    PageHandOvers& hand_overs = **static_cast<std::shared_ptr<PageHandOvers>*>(data);
    const auto now = PageHandOvers::Clock::now();
    switch (event->type) {
        case GDK_KEY_PRESS:
            if (!event->key.is_modifier)
                hand_overs.note_key_press(now, event->key.hardware_keycode, event->key.time);
            break;
        case GDK_KEY_RELEASE:
            if (!event->key.is_modifier)
                hand_overs.note_key_release(now, event->key.hardware_keycode, event->key.time);
            break;
        case GDK_FOCUS_CHANGE:
            if (event->focus_change.in == FALSE) hand_overs.note_keyboard_lost();
            break;
        default:
            hand_overs.note_press(now, gdk_event_get_time(event));
            break;
    }
    return FALSE;
}

}  // namespace

void GtkNativeWindow::connect_navigation_gate() {
    // The presses (and what tells a new one) that let the page's refused navigations reach the
    // system's handler.
    for (const char* signal :
         {"button-press-event", "key-press-event", "key-release-event", "focus-out-event"}) {
        g_signal_connect_data(
            m_view, signal, G_CALLBACK(on_input), new std::shared_ptr<PageHandOvers>(m_hand_overs),
            [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PageHandOvers>*>(data); },
            GConnectFlags{});
    }
    auto guard = m_guard;
    NavigationGate::add(m_view, [guard](const std::string& text) {
        GtkNativeWindow* self = *guard;
        if (self == nullptr) return false;
        auto url = Url::parse(text);
        if (!url.has_value()) return false;
        // What the handler hands to the system's handler for this navigation is the page's request.
        const PageRequest request(self->m_hand_overs);
        const bool allowed = self->m_sink.on_navigation(*url) == fw::NavigationDecision::Allow;
        // The handler may have taken the window down.
        if (allowed && *guard != nullptr) self->m_request_allowed = text;
        return allowed;
    });
}

void GtkNativeWindow::as_page_request(const std::function<void()>& hand_over) {
    const PageRequest request(m_hand_overs);
    hand_over();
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
    // What the handler hands to the system's handler while it decides is the page's request.
    const PageRequest request(self->m_hand_overs);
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

}  // namespace korvane::gtk
