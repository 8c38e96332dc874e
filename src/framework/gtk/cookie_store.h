// The shared cookie store of the web context, in the framework's cookie terms.
// Main thread only: every operation starts on the main thread and calls `done` there later (WebKit's
// cookie API is asynchronous only). Callers on other threads go through the engine, which waits.
#pragma once

#include <webkit2/webkit2.h>

#include <optional>

#include "framework/backend.h"

namespace korvane::gtk {

// All cookies (url none), or those the store would send to `url`, in the store's order.
void get_cookies(WebKitCookieManager* manager, const std::optional<Url>& url, fw::Backend::CookiesDone done);
void set_cookie(WebKitCookieManager* manager, const fw::Cookie& cookie, fw::Backend::CookieOpDone done);
void delete_cookie(WebKitCookieManager* manager, const fw::Cookie& cookie, fw::Backend::CookieOpDone done);

}  // namespace korvane::gtk
