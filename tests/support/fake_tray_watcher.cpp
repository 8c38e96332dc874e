/*
 * Plays the watcher side of the tray protocol on a bus connection, with GDBus dispatching to two
 * callbacks. The constructor exports the object and then requests its name; afterwards method
 * calls fill the public list and property reads raise the counter. The callbacks work on the raw
 * `this`, so the registration must end before the object does, which the destructor sees to.
 */
#include "support/fake_tray_watcher.h"

namespace korvane::test {

FakeWatcher::FakeWatcher(GDBusConnection* bus, std::optional<bool> host_registered)
    : m_bus(bus), m_host_registered(host_registered) {
    static const char* xml = R"XML(<node><interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <signal name="StatusNotifierHostRegistered"/>
        <signal name="StatusNotifierHostUnregistered"/>
      </interface></node>)XML";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const char* sender, const char*, const char*, const char*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            // `service` points into `parameters`, so the list takes a copy. From sender ":1.7",
            // "/Item" is recorded as ":1.7", while "org.example.Item" is kept as it stands.
            static_cast<FakeWatcher*>(data)->registered.push_back(service[0] == '/' ? sender : service);
            g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GError** error,
           gpointer data) -> GVariant* {
            auto* self = static_cast<FakeWatcher*>(data);
            self->host_queries += 1;
            // Reads refused here have already been counted.
            if (!self->m_host_registered) {
                g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no such property");
                return nullptr;
            }
            return g_variant_new_boolean(*self->m_host_registered);
        },
        nullptr,
        {}};
    m_object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable,
                                                 this, nullptr, nullptr);
    // The registration holds its own reference to the interface description.
    g_dbus_node_info_unref(node);
    m_owner = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                           nullptr, nullptr, nullptr, nullptr);
}

FakeWatcher::~FakeWatcher() {
    g_bus_unown_name(m_owner);
    g_dbus_connection_unregister_object(m_bus, m_object);
}

void FakeWatcher::set_host_registered(bool registered) {
    // Stored before the signal goes out, so a client that reads the property in response gets the
    // new answer. A watcher built without the property has it from here on.
    m_host_registered = registered;
    g_dbus_connection_emit_signal(
        m_bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr, nullptr);
}

}  // namespace korvane::test
