/*
 * Runs a dbus-daemon child for a test and serves org.freedesktop.Notifications on the bus named in
 * the options. BusService passes method calls to Impl::on_method; a Notify goes on to on_notify,
 * which parses it, answers it or keeps the invocation, records it and wakes
 * wait_for_notifications(). One mutex guards the records, the kept invocations and the id counter,
 * since the service's thread writes what the test's threads read. Clicks go the other way, as
 * ActionInvoked signals sent on the service's own connection or on a second one.
 */
#include "support/fake_notification_server.h"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "support/bus_service.h"

namespace korvane::test {
namespace {

// Shared by the served object and both click methods, so a signal comes from the same object that
// takes Notify.
constexpr const char* kServicePath = "/org/freedesktop/Notifications";
// Used for the signals; the interface name inside kIntrospection has to stay equal to it.
constexpr const char* kServiceInterface = "org.freedesktop.Notifications";

// Notify's input types in order have to match the format string in on_notify; its one output, a
// "u", is the id.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)XML";

}  // namespace

// Blocks on the child's standard output until an address line or the end of the stream arrives, so
// a returned bus can be connected to at once.
Result<std::unique_ptr<PrivateBus>> PrivateBus::start(const std::string& services_dir) {
    // The session configuration, or, with a services folder, a session bus that starts only the
    // services described there.
    std::string config_file;
    // A local that lives past the spawn, because argv only borrows its characters.
    std::string config_arg = "--session";
    if (!services_dir.empty()) {
        config_file = services_dir + "/bus.conf";
        // The folder's path goes into the XML as it is, so it must hold no character with a
        // meaning there, such as "&" or "<".
        const std::string config =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n"
            "  <type>session</type>\n"
            "  <listen>unix:tmpdir=/tmp</listen>\n"
            "  <auth>EXTERNAL</auth>\n"
            "  <servicedir>" +
            services_dir +
            "</servicedir>\n"
            "  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
            "    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n"
            "  </policy>\n"
            "</busconfig>\n";
        GError* written = nullptr;
        if (!g_file_set_contents(config_file.c_str(), config.c_str(), static_cast<gssize>(config.size()),
                                 &written)) {
            // The text is copied out before g_error_free() releases the message.
            std::string text = written->message;
            g_error_free(written);
            return Err("cannot write the bus configuration: " + text);
        }
        config_arg = "--config-file=" + config_file;
    }
    // With --nofork the daemon stays in the spawned process, so pid is the one to signal and wait
    // for later; --print-address writes to the standard output that the pipe captures.
    const char* argv[] = {"dbus-daemon", config_arg.c_str(), "--nofork", "--print-address", nullptr};
    GPid pid = 0;
    gint out = -1;
    GError* error = nullptr;
    // G_SPAWN_DO_NOT_REAP_CHILD leaves the child to the waitpid() calls here; without it GLib
    // would detach the child and they could not collect it.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  nullptr, nullptr, &pid, nullptr, &out, nullptr, &error)) {
        std::string text = error->message;
        g_error_free(error);
        return Err("cannot start dbus-daemon: " + text);
    }
    // The daemon writes its address as one line once it listens.
    std::string address;
    char c = 0;
    // Reading byte by byte stops right at the newline; reading to the end of the stream would
    // block for as long as the daemon keeps its output open.
    while (::read(out, &c, 1) == 1 && c != '\n')
        address.push_back(c);
    ::close(out);
    // The stream ended, or its first line was blank. The child is ended and reaped here because no
    // PrivateBus exists yet to do it.
    if (address.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return Err("dbus-daemon printed no address");
    }
    return std::unique_ptr<PrivateBus>(new PrivateBus(pid, address));
}

// The wait after the signal blocks until the daemon has exited, so no zombie stays behind.
PrivateBus::~PrivateBus() {
    ::kill(m_pid, SIGTERM);
    ::waitpid(m_pid, nullptr, 0);
}

struct FakeNotificationServer::Impl {
    FakeNotificationServerOptions options;

    // Guards received, unanswered and next_id; mutable because the const readers lock it too.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<ReceivedNotification> received;
    std::vector<GDBusMethodInvocation*> unanswered;
    // Starts at 1, so that an id of 0 in a record can mean "not answered".
    std::uint32_t next_id = 1;
    // Last: it stops serving before the members its handler uses go.
    std::unique_ptr<BusService> service;

    // On the service's thread once it has stopped: the calls kept unanswered get no answer.
    void drop_unanswered() {
        std::lock_guard lock(mutex);
        for (GDBusMethodInvocation* invocation : unanswered)
            g_object_unref(invocation);
        unanswered.clear();
    }

    // The data pointer is the Impl that start() passed in. Each branch but Notify answers on the
    // spot, an unknown method with an error, so its caller does not wait for a timeout.
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const std::string name = method;
        if (name == "GetCapabilities") {
            GVariantBuilder caps;
            g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&caps, "s", "actions");
            g_variant_builder_add(&caps, "s", "body");
            if (self->options.body_markup) g_variant_builder_add(&caps, "s", "body-markup");
            // The "as" format consumes the builder, so it needs no clearing afterwards.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(
                invocation, g_variant_new("(ssss)", "fake", "korvane-tests", "1", "1.2"));
        } else if (name == "CloseNotification") {
            // A null value is the empty reply of a method without output arguments.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "Notify") {
            self->on_notify(parameters, invocation);
        } else {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                       method);
        }
    }

    void on_notify(GVariant* parameters, GDBusMethodInvocation* invocation) {
        ReceivedNotification received_one;
        const char *app_name = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        GVariantIter* actions = nullptr;
        GVariant* hints = nullptr;
        // The "&s" strings borrow from parameters and are copied below; "as" and "@a{sv}" hand
        // over an iterator and a reference, which have to be released here.
        g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &received_one.replaces_id, &icon,
                      &summary, &body, &actions, &hints, &received_one.expire_timeout);
        received_one.app_name = app_name;
        received_one.app_icon = icon;
        received_one.summary = summary;
        received_one.body = body;
        const char* action = nullptr;
        // The list stays flat, as it arrives: an action "default" labelled "Open" becomes two
        // entries.
        while (g_variant_iter_next(actions, "&s", &action))
            received_one.actions.push_back(action);
        g_variant_iter_free(actions);
        const char* entry = nullptr;
        // A missing hint, or one that is not a string, leaves desktop_entry empty. The entry
        // points into hints, hence the copy before the unref.
        if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) received_one.desktop_entry = entry;
        g_variant_unref(hints);

        // One lock covers both the answer and the record, so a test that has seen the reply and
        // then calls notifications() finds the call already there.
        std::lock_guard lock(mutex);
        if (options.answer_notify) {
            // The first answered call gets 1, the next 2, whatever replaces_id holds.
            received_one.id = next_id++;
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", received_one.id));
        } else {
            // This reference keeps the invocation for drop_unanswered(), which releases it.
            unanswered.push_back(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation)));
        }
        received.push_back(std::move(received_one));
        changed.notify_all();
    }
};

Result<std::unique_ptr<FakeNotificationServer>> FakeNotificationServer::start(
    FakeNotificationServerOptions options) {
    auto impl = std::make_unique<Impl>();
    // Set before the service starts, since the handler reads the options on the service's thread.
    impl->options = std::move(options);
    // Stays valid when impl is moved into the server below: only the owning pointer moves, not the
    // Impl.
    Impl* raw = impl.get();
    BusObject object;
    object.bus_address = impl->options.bus_address;
    object.name = "org.freedesktop.Notifications";
    object.path = kServicePath;
    object.introspection = kIntrospection;
    object.on_method = &Impl::on_method;
    object.data = raw;
    object.on_stopped = [raw] { raw->drop_unanswered(); };
    object.what = "the notification server";
    impl->service = TRY(BusService::start(std::move(object)));
    return std::unique_ptr<FakeNotificationServer>(new FakeNotificationServer(std::move(impl)));
}

FakeNotificationServer::FakeNotificationServer(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

FakeNotificationServer::~FakeNotificationServer() = default;

std::vector<ReceivedNotification> FakeNotificationServer::notifications() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->received;
}

bool FakeNotificationServer::wait_for_notifications(std::size_t count,
                                                    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_impl->mutex);
    // The condition is tested before the first wait, so earlier calls count. False means the
    // timeout passed with fewer than count calls.
    return m_impl->changed.wait_for(lock, timeout, [&] { return m_impl->received.size() >= count; });
}

void FakeNotificationServer::click(std::uint32_t id, const std::string& action) {
    GDBusConnection* bus = m_impl->service->connection();
    g_dbus_connection_emit_signal(bus, nullptr, kServicePath, kServiceInterface, "ActionInvoked",
                                  g_variant_new("(us)", id, action.c_str()), nullptr);
    // Emitting only queues the signal; the flush sends it before click() returns.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

// A second connection has a unique name of its own, so the signal differs from a "default" click
// only in its sender. Without a connection it returns with nothing sent.
void FakeNotificationServer::click_from_another_sender(std::uint32_t id) {
    std::string error;
    GDBusConnection* other = connect_to_bus(m_impl->options.bus_address, error);
    if (other == nullptr) return;
    g_dbus_connection_emit_signal(other, nullptr, kServicePath, kServiceInterface, "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(other, nullptr, nullptr);
    g_dbus_connection_close_sync(other, nullptr, nullptr);
    g_object_unref(other);
}

}  // namespace korvane::test
