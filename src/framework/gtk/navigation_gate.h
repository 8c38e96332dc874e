// Top-level http(s) navigations judged before their request leaves. WebKit's UI-process API does not
// say at policy time whether a navigation is the top frame's, but the web process knows when its main
// frame is about to send its main resource (or a redirect of it): the program's web-process module
// (web_process/, carried inside the program, web_process_module.h) asks this gate then,
// synchronously, and cancels the request when the answer is no.
//
// The gate is reachable by the program's own web processes alone: it listens on a socket in the
// program's private folder (0700), and a connection is answered only after it has shown the secret
// of this start, which only the module's initialization data carries, and named the program's own
// module as the one it runs. Its question is pure: "may the page's top-level request go to this
// http(s) URL?" is answered for a navigation that the view's own navigation policy (decide-policy)
// has let through to the web process, once per such navigation, and refused without asking anyone
// otherwise. The view's decider (the window's navigation rule) is asked then; what the rule does
// with a refused URL (the system opener) stays the rule's.
//
// Fail closed: each web process announces each of its pages to the gate before the page loads
// anything; the window refuses to load a page whose process has not (admits()), so a web process
// without the module, or without a way to the gate, shows nothing.
//
// Owner: the GTK backend (one gate per web context, made before the first web process starts).
// Main thread only: the questions arrive on the main loop; the web process waits for the answer.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "framework/gtk/navigation_gate_protocol.h"
#include "framework/gtk/web_process_module.h"

namespace korvane::gtk {

class NavigationGate {
public:
    // Answers whether the top-level request of the view may go to `url`.
    using Decider = std::function<bool(const std::string& url)>;

    // Places the module for `identifier` (an error when it cannot be placed or trusted), listens on
    // a fresh socket in the program's private folder and points `context`'s web processes at the
    // module. Before each web process starts, the module's folder is checked again.
    static Result<std::unique_ptr<NavigationGate>> start(WebKitWebContext* context,
                                                         std::string_view identifier);
    ~NavigationGate();
    NavigationGate(const NavigationGate&) = delete;
    NavigationGate& operator=(const NavigationGate&) = delete;

    // Every top-level request of `view` goes to `decider` until remove(view).
    static void add(WebKitWebView* view, Decider decider);
    static void remove(WebKitWebView* view);

    // The view's navigation policy let a navigation to the http(s) URL `url` through: the gate may
    // answer one top-level request for it.
    static void expect(WebKitWebView* view, const std::string& url);

    // Whether the web process of the view's current page has announced that page to a gate.
    static bool admits(WebKitWebView* view);

    // The socket the gate listens on.
    const std::string& socket_path() const { return m_socket_path; }
    // The secret of this start, which only the module's initialization data carries (the gate's
    // tests play a web process with it).
    const std::string& secret() const { return m_secret; }
    // The module file the program's own web processes load.
    const std::filesystem::path& module_file() const { return m_module.file; }

private:
    struct Peer;

    NavigationGate() = default;
    static gboolean on_new_connection(GDBusServer*, GDBusConnection*, gpointer);
    static void on_closed(GDBusConnection*, gboolean, GError*, gpointer);
    static void on_call(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                        GDBusMethodInvocation*, gpointer);
    static void on_initialize_web_process(WebKitWebContext*, gpointer);
    bool open(Peer& peer, GVariant* parameters) const;
    void drop(GDBusConnection* connection);

    WebKitWebContext* m_context = nullptr;
    WebProcessModule m_module;
    std::string m_secret;
    std::string m_socket_path;
    GDBusServer* m_server = nullptr;
    std::vector<std::unique_ptr<Peer>> m_peers;
};

}  // namespace korvane::gtk
