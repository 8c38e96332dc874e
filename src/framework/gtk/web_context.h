// The one WebKitWebContext that every window's webview shares, with a persistent website data
// manager, so all windows see one cookie store and the signed-in session survives a restart.
// Owner: the GTK backend. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <string>

#include "base/result.h"

namespace korvane::gtk {

struct WebContextPaths {
    std::string data_dir;   // website data (local storage, IndexedDB, cookies.sqlite)
    std::string cache_dir;  // HTTP cache
};

// Creates the context; the cookie database is <data_dir>/cookies.sqlite. With an empty data_dir the
// context keeps everything in memory. Fails when a folder cannot be created. The caller owns the
// returned reference.
Result<WebKitWebContext*> create_web_context(const WebContextPaths& paths);

// A new webview in `context` with its own user content manager, so the sender of an IPC message is
// known by the manager it arrives on.
WebKitWebView* create_web_view(WebKitWebContext* context);

}  // namespace korvane::gtk
