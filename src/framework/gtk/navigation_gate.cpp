#include "framework/gtk/navigation_gate.h"

#include <algorithm>
#include <utility>

#include "base/diagnostics.h"
#include "base/input_limits.h"

namespace korvane::gtk {

namespace {

struct GateView {
    WebKitWebView* view;
    NavigationGate::Decider decider;
};

// Main thread only, like the views themselves.
std::vector<GateView>& gate_views() {
    static std::vector<GateView> views;
    return views;
}

GDBusInterfaceInfo* gate_interface() {
    static GDBusInterfaceInfo* info = [] {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kGateXml, nullptr);
        GDBusInterfaceInfo* interface = g_dbus_interface_info_ref(node->interfaces[0]);
        g_dbus_node_info_unref(node);
        return interface;
    }();
    return info;
}

// A URL longer than this is no page's address; the web process is refused without asking anyone.
constexpr size_t kMaxGateUrlBytes = 2 * 1024 * 1024;

}  // namespace

Result<std::unique_ptr<NavigationGate>> NavigationGate::start(WebKitWebContext* context) {
    std::unique_ptr<NavigationGate> gate(new NavigationGate());
    gchar* guid = g_dbus_generate_guid();
    const std::string address = std::string("unix:tmpdir=") + g_get_tmp_dir();
    GError* error = nullptr;
    // Only processes of this user may connect: the web processes are ours.
    gate->m_server =
        g_dbus_server_new_sync(address.c_str(), G_DBUS_SERVER_FLAGS_AUTHENTICATION_REQUIRE_SAME_USER, guid,
                               nullptr, nullptr, &error);
    g_free(guid);
    if (gate->m_server == nullptr) {
        std::string message = std::string("cannot start the navigation gate: ") + error->message;
        g_error_free(error);
        return Err(message);
    }
    g_signal_connect(gate->m_server, "new-connection", G_CALLBACK(on_new_connection), gate.get());
    g_dbus_server_start(gate->m_server);

    webkit_web_context_set_web_extensions_directory(context, KORVANE_WEB_PROCESS_DIR);
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new_string(g_dbus_server_get_client_address(gate->m_server)));
    return gate;
}

NavigationGate::~NavigationGate() {
    for (GDBusConnection* connection : m_connections) {
        g_signal_handlers_disconnect_by_data(connection, this);
        g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
        g_object_unref(connection);
    }
    if (m_server != nullptr) {
        g_signal_handlers_disconnect_by_data(m_server, this);
        g_dbus_server_stop(m_server);
        g_object_unref(m_server);
    }
}

void NavigationGate::add(WebKitWebView* view, Decider decider) {
    gate_views().push_back({view, std::move(decider)});
}

void NavigationGate::remove(WebKitWebView* view) {
    auto& views = gate_views();
    views.erase(std::remove_if(views.begin(), views.end(), [&](const GateView& v) { return v.view == view; }),
                views.end());
}

gboolean NavigationGate::on_new_connection(GDBusServer*, GDBusConnection* connection, gpointer data) {
    auto* self = static_cast<NavigationGate*>(data);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    if (g_dbus_connection_register_object(connection, kGateObjectPath, gate_interface(), &vtable, self,
                                          nullptr, nullptr) == 0) {
        return FALSE;
    }
    self->m_connections.push_back(G_DBUS_CONNECTION(g_object_ref(connection)));
    // A web process that ends closes its connection; the gate lets go of it then.
    g_signal_connect(connection, "closed",
                     G_CALLBACK(+[](GDBusConnection* closed, gboolean, GError*, gpointer gate) {
                         auto& connections = static_cast<NavigationGate*>(gate)->m_connections;
                         auto it = std::find(connections.begin(), connections.end(), closed);
                         if (it == connections.end()) return;
                         connections.erase(it);
                         g_signal_handlers_disconnect_by_data(closed, gate);
                         g_object_unref(closed);
                     }),
                     self);
    return TRUE;
}

void NavigationGate::on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, kGateMethod) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                   "unknown method");
        return;
    }
    guint64 page = 0;
    const char* url = nullptr;
    g_variant_get(parameters, "(t&s)", &page, &url);
    bool allowed = false;
    const std::string_view text(url);
    if (text.size() <= kMaxGateUrlBytes) {
        // The decider may add or remove views (a refusal can close a window): call a copy.
        NavigationGate::Decider decider;
        for (const GateView& v : gate_views()) {
            if (webkit_web_view_get_page_id(v.view) == page) {
                decider = v.decider;
                break;
            }
        }
        if (decider) {
            allowed = decider(std::string(text));
        } else {
            // No window of ours owns the page: nothing may leave for it.
            diag_line("[navigation] request of an unknown page refused: ", clip_quoted_input(text));
        }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", allowed));
}

}  // namespace korvane::gtk
