// The one WebKitWebContext that every window's webview shares, with a persistent website data
// manager, so all windows see one cookie store and the signed-in session survives a restart.
// Owner: the GTK backend. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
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

// A new webview in `context` with its own user content manager, so the sender of an IPC message is
// known by the manager it arrives on. Where no GPU render node can be opened (a virtual machine, Xvfb,
// a container), WebKit would run its GL compositor on the CPU (llvmpipe) and hand each frame to the
// window in shared memory, a path that compiles shaders at every new web process's first paint
// (seconds on a loaded machine) and keeps nothing to draw from when a part of the window is
// uncovered: another window that moves away, hides or is cut to a smaller shape leaves the window's
// plain background there until the page paints that part again. There the view draws without
// compositing, which repaints uncovered parts from the window's own copy of the page.
WebKitWebView* create_web_view(WebKitWebContext* context);

// The desktop's dark preference for the program's own pages. WebKitGTK answers
// `prefers-color-scheme: dark` when GTK's `gtk-application-prefer-dark-theme` is set, when the GTK
// theme's name ends in "-dark" (as XSETTINGS give it on Xfce, MATE and others) or when the
// environment's GTK_THEME names the ":dark" variant; neither it nor GTK 3 reads the settings portal's
// `org.freedesktop.appearance` `color-scheme`, where GNOME, KDE and most current desktops keep the
// choice. While this object lives, a portal that says "prefer dark" (1) sets GTK's preference, and
// any other answer puts back the value GTK had; the portal's changes are followed. Pages that declare
// no dark colours (the planner's) stay as they are: a page is dark only where its style asks for it.
// Everything is asynchronous on the session bus; without a bus or a portal nothing changes.
// Main thread.
class DesktopColourScheme {
public:
    static std::unique_ptr<DesktopColourScheme> follow();
    ~DesktopColourScheme();
    DesktopColourScheme(const DesktopColourScheme&) = delete;
    DesktopColourScheme& operator=(const DesktopColourScheme&) = delete;

private:
    DesktopColourScheme();
    static void on_bus(GObject*, GAsyncResult*, gpointer);
    static void on_read(GObject*, GAsyncResult*, gpointer);
    static void on_read_old(GObject*, GAsyncResult*, gpointer);
    static void on_changed(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                           gpointer);
    void read(const char* method, GAsyncReadyCallback done);
    // Sets GTK's preference for the portal's value: dark for 1, GTK's own for anything else.
    void apply(GVariant* value);

    GCancellable* m_cancel;
    GDBusConnection* m_bus = nullptr;
    guint m_subscription = 0;
    gboolean m_gtk_own = FALSE;  // GTK's own preference, before the portal's
};

}  // namespace korvane::gtk
