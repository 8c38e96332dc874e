// Custom URL schemes: a page request for "<scheme>://..." is answered synchronously by the handler
// registered for that scheme. Handlers run on the main thread. Values otherwise.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/url.h"
#include "framework/types.h"

namespace korvane::fw {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
    std::string method = "GET";
    Url url;
    Headers headers;
    Bytes body;
    std::string webview_label;  // the webview that asked
};

struct SchemeResponse {
    int status = 200;
    Headers headers;
    Bytes body;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest& request)>;

}  // namespace korvane::fw
