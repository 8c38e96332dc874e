// Top-level http(s) navigations judged before their request leaves. WebKit's UI-process API does not
// say at policy time whether a navigation is the top frame's, but the web process knows when its main
// frame is about to send its main resource (or a redirect of it): a small web-process extension asks
// this gate then, synchronously, over a private D-Bus connection, and cancels the request when the
// answer is no. The gate hands the question to the view's own decider.
//
// Owner: the GTK backend (one gate per web context, made before the first web process starts).
// Main thread only: the questions arrive on the main loop; the web process waits for the answer.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/gtk/navigation_gate_protocol.h"

namespace korvane::gtk {

class NavigationGate {
public:
    // Answers whether the top-level request of the view may go to `url`.
    using Decider = std::function<bool(const std::string& url)>;

    // Listens on a fresh private socket and points `context`'s web processes at the extension.
    static Result<std::unique_ptr<NavigationGate>> start(WebKitWebContext* context);
    ~NavigationGate();
    NavigationGate(const NavigationGate&) = delete;
    NavigationGate& operator=(const NavigationGate&) = delete;

    // Every top-level request of `view` goes to `decider` until remove(view).
    static void add(WebKitWebView* view, Decider decider);
    static void remove(WebKitWebView* view);

private:
    NavigationGate() = default;
    static gboolean on_new_connection(GDBusServer*, GDBusConnection*, gpointer);
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        GDBusMethodInvocation*, gpointer);

    GDBusServer* m_server = nullptr;
    std::vector<GDBusConnection*> m_connections;
};

}  // namespace korvane::gtk
