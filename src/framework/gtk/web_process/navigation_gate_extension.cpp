// The web-process half of the navigation gate (framework/gtk/navigation_gate.h). It runs inside every
// web process of the program's context and stops a top-level http(s) request before it is sent when
// the UI process says no (the request is then turned into one that cannot load, see
// kGateRefusedUri).
//
// How the main frame's own requests are told apart: when the main frame starts a provisional load,
// WebKit sets the page's URI to the URL being loaded and then, in the same turn, asks to send that
// URL as the main resource; a redirect of that load is asked for with the redirect response of the
// page's URI. Sub-frames never change the page's URI, so their requests (and every subresource) pass
// untouched, as before. The question is synchronous: this thread waits for the UI process's answer,
// which is what keeps the request from leaving in the meantime.
//
// Built as a module of its own, without sanitizers: the web process is not an instrumented program.
#include <webkit2/webkit-web-extension.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/gtk/navigation_gate_protocol.h"

namespace {

using korvane::gtk::kGateInterface;
using korvane::gtk::kGateMethod;
using korvane::gtk::kGateObjectPath;
using korvane::gtk::kGateRefusedUri;
using korvane::gtk::kGateTimeoutMs;

GDBusConnection* g_gate = nullptr;

// Per page: the URL the main frame announced last and whose main-resource request is still to come.
constexpr const char* kExpectedKey = "korvane-expected-main-request";

bool is_http(const char* uri) {
    return g_str_has_prefix(uri, "http:") || g_str_has_prefix(uri, "https:");
}

bool ask_gate(WebKitWebPage* page, const char* uri) {
    if (g_gate == nullptr) return false;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_gate, nullptr, kGateObjectPath, kGateInterface, kGateMethod,
        g_variant_new("(ts)", static_cast<guint64>(webkit_web_page_get_id(page)), uri), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kGateTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
        std::fprintf(stderr, "[navigation] the gate did not answer, request refused: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    gboolean allowed = FALSE;
    g_variant_get(reply, "(b)", &allowed);
    g_variant_unref(reply);
    return allowed != FALSE;
}

void on_page_uri(WebKitWebPage* page, GParamSpec*, gpointer) {
    const char* uri = webkit_web_page_get_uri(page);
    g_object_set_data_full(G_OBJECT(page), kExpectedKey, g_strdup(uri != nullptr ? uri : ""), g_free);
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse* redirected,
                         gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr) return FALSE;
    bool top_level = false;
    if (redirected == nullptr) {
        // Only the first request after the announcement can be the main resource; anything else
        // clears it, so a later subresource of the same URL is not mistaken for it.
        const auto* expected = static_cast<const char*>(g_object_get_data(G_OBJECT(page), kExpectedKey));
        top_level = expected != nullptr && std::strcmp(expected, uri) == 0;
        g_object_set_data(G_OBJECT(page), kExpectedKey, nullptr);
    } else {
        const char* page_uri = webkit_web_page_get_uri(page);
        const char* from = webkit_uri_response_get_uri(redirected);
        top_level = page_uri != nullptr && from != nullptr && std::strcmp(page_uri, from) == 0;
    }
    if (!top_level || !is_http(uri)) return FALSE;
    if (!ask_gate(page, uri)) webkit_uri_request_set_uri(request, kGateRefusedUri);
    return FALSE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "notify::uri", G_CALLBACK(on_page_uri), nullptr);
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* data) {
    if (data != nullptr && g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) {
        GError* error = nullptr;
        g_gate = g_dbus_connection_new_for_address_sync(g_variant_get_string(data, nullptr),
                                                        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT,
                                                        nullptr, nullptr, &error);
        if (g_gate == nullptr) {
            // Every top-level http(s) request of this process is refused then (fail closed).
            std::fprintf(stderr, "[navigation] cannot reach the navigation gate: %s\n", error->message);
            g_error_free(error);
        }
    }
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
