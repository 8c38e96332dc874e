// Custom URL schemes on the shared WebKitWebContext.
// Owner: the GTK backend. Main thread only: WebKit calls the handler on the main thread and the answer
// is given before the handler returns.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvane::gtk {

struct SchemeCall {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<uint8_t> body;
    WebKitWebView* view = nullptr;  // the requesting webview, or null (e.g. a service worker)
};

struct SchemeAnswer {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<uint8_t> body;
};

using SchemeFunction = std::function<SchemeAnswer(const SchemeCall&)>;

enum class SchemeSecurity { Plain, SecureCorsEnabled };

// Registers `name` on `context`. SecureCorsEnabled makes its pages secure contexts (storage and crypto
// APIs work) and lets them use fetch with CORS, as the app's own local origin needs.
void register_scheme(WebKitWebContext* context, const std::string& name, SchemeSecurity security,
                     SchemeFunction handler);

}  // namespace korvane::gtk
