/*
 * Serves custom URL schemes out of a C++ function, with no server behind them. Registration puts
 * the function on the heap and gives WebKit a pointer to it. For each request that pointer comes
 * back, the request is copied into a SchemeCall, the function runs to its end, and its
 * SchemeAnswer is turned into a WebKit response. The calls are synchronous, so a slow handler
 * holds up the thread that WebKit calls it on.
 */
#include "framework/gtk/scheme_handler.h"

#include <libsoup/soup.h>
#include <strings.h>

namespace korvane::gtk {

namespace {

std::vector<uint8_t> read_body(WebKitURISchemeRequest* request) {
    std::vector<uint8_t> body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    // A request without a body has no stream and yields an empty vector.
    if (stream == nullptr) return body;
    // The request body is already in memory in the UI process; reading it blocks only on a copy.
    guint8 buffer[16384];
    for (;;) {
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        body.insert(body.end(), buffer, buffer + n);
    }
    g_object_unref(stream);
    return body;
}

void handle_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& handler = *static_cast<SchemeFunction*>(data);
    SchemeCall call;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    call.method = method != nullptr ? method : "GET";
    call.url = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter iter;
        soup_message_headers_iter_init(&iter, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        // The iterator yields one pair per header line, so a name that occurs twice gives two
        // entries in the call.
        while (soup_message_headers_iter_next(&iter, &name, &value))
            call.headers.emplace_back(name, value);
    }
    call.body = read_body(request);
    call.view = webkit_uri_scheme_request_get_web_view(request);

    SchemeAnswer answer = handler(call);

    // g_bytes_new copies the body, since WebKit may read the stream after this function has
    // returned and `answer` is gone.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
        // Append, not replace: a name the handler lists twice goes out twice.
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        // WebKit takes the MIME type from its own field, not from the header list.
        if (strcasecmp(name.c_str(), "content-type") == 0) {
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
        }
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop the local references; the request and the response hold their own for as long as
    // they need them.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// WebKit's destroy notify for the function allocated in register_scheme, which has no other owner.
void free_handler(gpointer data) {
    delete static_cast<SchemeFunction*>(data);
}

}  // namespace

void register_scheme(WebKitWebContext* context, const std::string& name, SchemeSecurity security,
                     SchemeFunction handler) {
    webkit_web_context_register_uri_scheme(context, name.c_str(), handle_request,
                                           new SchemeFunction(std::move(handler)), free_handler);
    if (security == SchemeSecurity::SecureCorsEnabled) {
        WebKitSecurityManager* manager = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(manager, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(manager, name.c_str());
    }
}

}  // namespace korvane::gtk
