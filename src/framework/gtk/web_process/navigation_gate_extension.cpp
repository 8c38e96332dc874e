// The web-process module's entry and the web-process half of the navigation gate
// (framework/gtk/navigation_gate.h); the module also carries the page API (page_api_extension.h). It runs
// inside every web process of the program's context and stops each top-level http(s) request before it is
// sent unless the UI process says yes (the request is then turned into one that cannot load, see
// kGateRefusedUri). Everything fails closed: a process that cannot reach the gate refuses every such
// request, and does not announce its pages, so the UI lets none of them load either.
//
// Which requests are the main frame's own: WebKit marks a navigation request of a frame with the
// fetch metadata header "Sec-Fetch-Dest" ("document" for the top frame, "iframe" for a frame, others
// for subresources), but only towards potentially trustworthy URLs (https, loopback). For any other
// URL the main frame's request is the one whose URL the page's URI already names: WebKit sets the URI
// when the main frame's provisional load starts (and keeps it when the same URL is tried again), and
// asks for a redirect of that load with the redirect response of that URI. Every such request is
// asked about, however often the same URL comes again. Sub-frames never change the page's URI, so
// their requests (and every subresource) pass untouched.
//
// The questions are synchronous: this thread waits for the UI process's answer, which is what keeps
// the request from leaving in the meantime.
//
// Built as a module of its own, without sanitizers (the web process is not an instrumented program),
// and carried inside the program (framework/gtk/web_process_module.h).
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "framework/gtk/navigation_gate_protocol.h"
#include "framework/gtk/web_process/page_api_extension.h"

namespace {

using namespace korvane::gtk;

// The connection to the gate, opened at the start of the process; null when it could not be opened.
GDBusConnection* g_gate = nullptr;

// Set on a page whose announcement the gate accepted.
constexpr const char* kAnnouncedKey = "korvane-gate-announced";

void say(const char* what, const char* detail) {
    std::fprintf(stderr, "[navigation] %s%s%s\n", what, detail != nullptr ? ": " : "",
                 detail != nullptr ? detail : "");
}

bool is_http(std::string_view uri) {
    return uri.starts_with("http:") || uri.starts_with("https:");
}

std::string_view without_fragment(std::string_view uri) {
    return uri.substr(0, uri.find('#'));
}

GVariant* call_gate(const char* method, GVariant* parameters, const GVariantType* reply_type) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(g_gate, nullptr, kGateObjectPath, kGateInterface, method,
                                                  parameters, reply_type, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  kGateTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        say("the navigation gate did not answer, refused", error->message);
        g_error_free(error);
    }
    return reply;
}

// The file this module was loaded from, as the dynamic loader names it.
const char* own_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_path), &info) == 0 || info.dli_fname == nullptr) return "";
    return info.dli_fname;
}

void open_gate(GVariant* data) {
    if (data == nullptr || !g_variant_is_of_type(data, G_VARIANT_TYPE(kGateInitializationType))) {
        say("no navigation gate was named: every top-level request is refused", nullptr);
        return;
    }
    const char* address = nullptr;
    const char* secret = nullptr;
    g_variant_get(data, "(&s&s)", &address, &secret);
    GError* error = nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address, G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT, nullptr, nullptr, &error);
    if (connection == nullptr) {
        say("cannot reach the navigation gate, every top-level request is refused", error->message);
        g_error_free(error);
        return;
    }
    g_gate = connection;
    GVariant* opened = call_gate(kGateOpen, g_variant_new("(ss)", secret, own_path()), G_VARIANT_TYPE_UNIT);
    if (opened == nullptr) {
        g_object_unref(g_gate);
        g_gate = nullptr;
        return;
    }
    g_variant_unref(opened);
}

bool ask_gate(WebKitWebPage* page, const char* uri) {
    if (g_gate == nullptr || g_object_get_data(G_OBJECT(page), kAnnouncedKey) == nullptr) return false;
    GVariant* reply =
        call_gate(kGateDecide, g_variant_new("(ts)", static_cast<guint64>(webkit_web_page_get_id(page)), uri),
                  G_VARIANT_TYPE("(b)"));
    if (reply == nullptr) return false;
    gboolean allowed = FALSE;
    g_variant_get(reply, "(b)", &allowed);
    g_variant_unref(reply);
    return allowed != FALSE;
}

bool is_top_level(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected) {
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* destination =
        headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
    if (destination != nullptr) return g_ascii_strcasecmp(destination, "document") == 0;
    const char* page_uri = webkit_web_page_get_uri(page);
    const char* compared =
        redirected != nullptr ? webkit_uri_response_get_uri(redirected) : webkit_uri_request_get_uri(request);
    return page_uri != nullptr && compared != nullptr &&
           without_fragment(page_uri) == without_fragment(compared);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected,
                         gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr || !is_http(uri) || !is_top_level(page, request, redirected)) return FALSE;
    if (!ask_gate(page, uri)) webkit_uri_request_set_uri(request, kGateRefusedUri);
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    // Before the page loads anything: the UI process refuses every navigation of a page it has not
    // heard of.
    if (g_gate != nullptr) {
        GVariant* reply =
            call_gate(kGateAnnounce, g_variant_new("(t)", static_cast<guint64>(webkit_web_page_get_id(page))),
                      G_VARIANT_TYPE_UNIT);
        if (reply != nullptr) {
            g_variant_unref(reply);
            g_object_set_data(G_OBJECT(page), kAnnouncedKey, GINT_TO_POINTER(1));
        }
    }
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* data) {
    open_gate(data);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    korvane::gtk::install_page_api();
}
