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

// Gives the demo build's trust in the dev service's certificate (see create_web_context) once more, when
// `host` is the service host and `presented` is that certificate; true when it did, false in the product
// build and for anything else. WebKit keeps the trust in its network process only: one that it replaces
// (after a crash, or when it took it for unresponsive, which a loaded machine can make it do within
// seconds) starts without it and refuses the service until the trust is given again.
bool renew_demo_trust(WebKitWebContext* context, const std::string& host, GTlsCertificate* presented);

// Whether WebKit would composite pages with OpenGL on the CPU: no GPU render node can be opened (a
// virtual machine, Xvfb, a container). WebKit then runs its GL compositor in software (llvmpipe) and
// hands each frame to the window in shared memory, a path that costs a shader compilation at every new
// web process's first paint (seconds on a loaded machine) and that keeps nothing to draw from when a
// part of the window is uncovered: another window that moves away, hides or is cut to a smaller shape
// leaves the window's plain background there until the page paints that part again. There the views
// draw without compositing, which repaints uncovered parts from the window's own copy of the page.
bool composites_on_the_cpu();

// A new webview in `context` with its own user content manager, so the sender of an IPC message is
// known by the manager it arrives on; drawn without compositing where composites_on_the_cpu().
WebKitWebView* create_web_view(WebKitWebContext* context);

}  // namespace korvane::gtk
