/*
 * Runs a D-Bus object on its own thread, from connecting to the bus through to closing the
 * connection. start() launches the thread and waits until the name is owned, an error is reported
 * or the time runs out; the destructor ends the loop and joins the thread. Both sides share one
 * heap-allocated State, whose address the thread and the GLib callbacks keep, so it must outlive
 * the thread. Its mutex guards the start result and the connection pointer.
 */
#include "support/bus_service.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace korvane::test {

// Opens a private connection instead of GLib's shared one, so a caller can close it without
// affecting other users of the bus. `error_text` is written only on failure.
GDBusConnection* connect_to_bus(const std::string& given_address, std::string& error_text) {
    GError* error = nullptr;
    std::string address = given_address;
    if (address.empty()) {
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (found == nullptr) {
            error_text = error != nullptr ? error->message : "no session bus";
            g_clear_error(&error);
            return nullptr;
        }
        address = found;
        g_free(found);
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
        error_text = error != nullptr ? error->message : "cannot connect to the bus";
        g_clear_error(&error);
    }
    return bus;
}

struct BusService::State {
    BusObject object;
    // Declared before the loop, whose initialiser uses it.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable started;
    bool start_finished = false;
    std::string start_error;
    GDBusConnection* bus = nullptr;  // set before the start finishes

    void run() {
        // Must come before connecting and registering: GIO delivers method calls and name
        // callbacks to the context that is the thread's default at that time.
        g_main_context_push_thread_default(context);
        std::string error;
        GDBusConnection* connection = connect_to_bus(object.bus_address, error);
        if (connection == nullptr) {
            finish_start(error);
            g_main_context_pop_thread_default(context);
            return;
        }
        {
            std::lock_guard lock(mutex);
            bus = connection;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(object.introspection.c_str(), nullptr);
        const GDBusInterfaceVTable vtable = {object.on_method, nullptr, nullptr, {}};
        // GIO copies the table.
        const guint registered = g_dbus_connection_register_object(
            connection, object.path.c_str(), node->interfaces[0], &vtable, object.data, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // The object is already registered, so a caller that sees the name finds it. DO_NOT_QUEUE
        // makes a taken name report at once through the second callback instead of waiting for its
        // owner to leave.
        const guint owner = g_bus_own_name_on_connection(
            connection, object.name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const gchar*, gpointer data) {
                static_cast<State*>(data)->finish_start("");
            },
            [](GDBusConnection*, const gchar*, gpointer data) {
                auto* self = static_cast<State*>(data);
                self->finish_start(self->object.what + "'s name is taken");
            },
            this, nullptr);
        g_main_loop_run(loop);

        // The name goes first, so new callers stop finding the service; on_stopped then runs while
        // the connection is still open.
        g_bus_unown_name(owner);
        if (object.on_stopped) object.on_stopped();
        g_dbus_connection_unregister_object(connection, registered);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        {
            std::lock_guard lock(mutex);
            bus = nullptr;
        }
        g_object_unref(connection);
        // Runs callbacks still queued on this context, without blocking, before the thread lets go
        // of it.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }

    // The first outcome wins: if the name is acquired and later lost, the second call changes
    // nothing.
    void finish_start(const std::string& error) {
        std::lock_guard lock(mutex);
        if (start_finished) return;
        start_finished = true;
        start_error = error;
        started.notify_all();
    }
};

Result<std::unique_ptr<BusService>> BusService::start(BusObject object, std::chrono::seconds timeout) {
    auto state = std::make_unique<State>();
    state->object = std::move(object);
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->run(); });
    std::string error;
    {
        std::unique_lock lock(raw->mutex);
        error = raw->started.wait_for(lock, timeout, [&] { return raw->start_finished; })
                    ? raw->start_error
                    : raw->object.what + " did not start";
    }
    // Built even when the start failed, because its destructor is what stops and joins the thread
    // on the error path.
    auto service = std::unique_ptr<BusService>(new BusService(std::move(state)));
    if (!error.empty()) return Err(error);
    return service;
}

BusService::BusService(std::unique_ptr<State> state) : m_state(std::move(state)) {}

BusService::~BusService() {
    // A loop that has not started running yet would miss a plain quit: it is asked from inside too.
    g_main_loop_quit(m_state->loop);
    g_main_context_invoke(
        m_state->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_state->loop);
    // The thread uses the loop and context until run() returns, so they are released only after
    // the join.
    m_state->thread.join();
    g_main_loop_unref(m_state->loop);
    g_main_context_unref(m_state->context);
}

GDBusConnection* BusService::connection() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->bus;
}

}  // namespace korvane::test
