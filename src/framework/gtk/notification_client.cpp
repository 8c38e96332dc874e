#include "framework/gtk/notification_client.h"

#include <gio/gio.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

namespace korvane::gtk {
namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kServiceName = "org.freedesktop.Notifications";
constexpr const char* kServicePath = "/org/freedesktop/Notifications";
constexpr const char* kServiceInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
constexpr const char* kDefaultActionLabel = "Open";
// The server's own expiry, as it does for every other program.
constexpr gint32 kServerDefaultExpiry = -1;
// Each call's time-out. GDBus waits 25 s by default, far past what the client's owner waits for an
// answer. A server the bus starts more slowly than this fails that first toast only: the bus goes on
// starting it, and the next toast finds it.
constexpr gint kBusCallTimeoutMs = static_cast<gint>(fw::kToastCallTimeout.count());

std::string take_error(GError*& error, const char* fallback) {
    std::string text = error != nullptr ? error->message : fallback;
    g_clear_error(&error);
    return text;
}

// A connection of its own to the bus at `address` (empty: the session bus of the environment): its
// signals come to the context that subscribes to them, and nothing of the rest of the program (tray,
// single instance) shares its fate. The reference is the caller's.
Result<GDBusConnection*> open_own_bus(std::string address, GCancellable* cancel) {
    GError* error = nullptr;
    if (address.empty()) {
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, cancel, &error);
        if (found == nullptr) return Err(take_error(error, "no session bus"));
        address = found;
        g_free(found);
    }
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, &error);
    if (bus == nullptr) return Err(take_error(error, "cannot connect to the session bus"));
    return bus;
}

class BusWakeup final : public fw::ToastWakeup {
public:
    BusWakeup(GMainContext* context, GCancellable* cancel)
        : m_context(g_main_context_ref(context)), m_cancel(G_CANCELLABLE(g_object_ref(cancel))) {}
    ~BusWakeup() override {
        g_object_unref(m_cancel);
        g_main_context_unref(m_context);
    }
    BusWakeup(const BusWakeup&) = delete;
    BusWakeup& operator=(const BusWakeup&) = delete;

    void wake() override { g_main_context_wakeup(m_context); }
    void cancel_calls() override { g_cancellable_cancel(m_cancel); }

private:
    GMainContext* m_context;
    GCancellable* m_cancel;
};

class DesktopBusToastClient final : public fw::ToastClient {
public:
    explicit DesktopBusToastClient(DesktopBusOptions options)
        : m_options(std::move(options)), m_context(g_main_context_new()), m_cancel(g_cancellable_new()) {}

    // On the owner's thread, as start() was.
    ~DesktopBusToastClient() override {
        if (m_bus != nullptr) {
            if (m_subscription != 0) g_dbus_connection_signal_unsubscribe(m_bus, m_subscription);
            g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
            g_object_unref(m_bus);
        }
        // Lets the connection's last callbacks and idle sources run and free what they hold.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        if (m_pushed) g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
        g_object_unref(m_cancel);
    }

    DesktopBusToastClient(const DesktopBusToastClient&) = delete;
    DesktopBusToastClient& operator=(const DesktopBusToastClient&) = delete;

    Result<void> start(fw::ToastClickSink on_click) override {
        m_on_click = std::move(on_click);
        // Every source and signal of the owner's bus connection is dispatched by wait_for_events.
        g_main_context_push_thread_default(m_context);
        m_pushed = true;
        if (m_options.prepared) {
            m_bus = m_options.prepared->take();
            m_options.prepared.reset();
            if (m_bus != nullptr) return subscribe();
        }
        m_bus = TRY(open_own_bus(m_options.bus_address, m_cancel));
        return subscribe();
    }

    std::shared_ptr<fw::ToastWakeup> wakeup() override { return m_wakeup; }

    Result<bool> notifications_enabled() override {
        GVariant* reply = TRY(
            call(kBusName, kBusPath, kBusName, "NameHasOwner", g_variant_new("(s)", kServiceName), "(b)"));
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (owned == TRUE) return true;
        // Many desktops start their notification server on the first call to its name.
        return service_is_activatable();
    }

    Result<std::optional<fw::ToastId>> show(const fw::ToastContent& content) override {
        // The toast and its click are tied to the server that owns the name now.
        std::optional<std::string> found = TRY(name_owner());
        if (!found && TRY(service_is_activatable())) {
            TRY(start_service());
            found = TRY(name_owner());
        }
        if (!found) return std::optional<fw::ToastId>();
        const std::string& owner = *found;
        const bool markup = TRY(server_takes_body_markup(owner));
        const std::string body = markup ? escape_toast_xml(content.body) : content.body;

        GVariantBuilder actions;
        g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&actions, "s", kDefaultAction);
        g_variant_builder_add(&actions, "s", kDefaultActionLabel);
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                              g_variant_new_string(m_options.desktop_entry.c_str()));
        GVariant* parameters =
            g_variant_new("(susssasa{sv}i)", m_options.app_name.c_str(), 0u, m_options.desktop_entry.c_str(),
                          content.title.c_str(), body.c_str(), &actions, &hints, kServerDefaultExpiry);
        GVariant* reply =
            TRY(call(owner.c_str(), kServicePath, kServiceInterface, "Notify", parameters, "(u)"));
        guint32 id = 0;
        g_variant_get(reply, "(u)", &id);
        g_variant_unref(reply);
        return fw::ToastId{owner, id};
    }

    void wait_for_events() override { g_main_context_iteration(m_context, TRUE); }

private:
    // On the owner's thread, with its context pushed: the signals come to that context.
    Result<void> subscribe() {
        g_dbus_connection_set_exit_on_close(m_bus, FALSE);
        // Any sender: the click is checked against the server that showed the toast (on_signal).
        m_subscription = g_dbus_connection_signal_subscribe(
            m_bus, nullptr, kServiceInterface, "ActionInvoked", kServicePath, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &DesktopBusToastClient::on_signal, this, nullptr);
        m_wakeup = std::make_shared<BusWakeup>(m_context, m_cancel);
        return {};
    }

    // A blocking call on this thread, of at most kBusCallTimeoutMs; cancelled when the worker is to end.
    // The reply is the caller's.
    Result<GVariant*> call(const char* destination, const char* path, const char* interface,
                           const char* method, GVariant* parameters, const char* reply_type) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, destination, path, interface, method, parameters,
                                                      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE,
                                                      kBusCallTimeoutMs, m_cancel, &error);
        if (reply == nullptr) return Err(take_error(error, "the notification service did not answer"));
        return reply;
    }

    // The server that owns the service's name, or none.
    Result<std::optional<std::string>> name_owner() {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, kBusName, kBusPath, kBusName, "GetNameOwner", g_variant_new("(s)", kServiceName),
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, m_cancel, &error);
        if (reply == nullptr) {
            // No server owns the name (any more): the desktop cannot show notifications.
            gchar* remote =
                g_dbus_error_is_remote_error(error) ? g_dbus_error_get_remote_error(error) : nullptr;
            const bool no_owner =
                remote != nullptr && std::string_view(remote) == "org.freedesktop.DBus.Error.NameHasNoOwner";
            g_free(remote);
            if (no_owner) {
                g_clear_error(&error);
                return std::optional<std::string>();
            }
            return Err(take_error(error, "the session bus did not answer"));
        }
        const char* owner = nullptr;
        g_variant_get(reply, "(&s)", &owner);
        std::optional<std::string> text(owner);
        g_variant_unref(reply);
        return text;
    }

    Result<bool> service_is_activatable() {
        GVariant* reply = TRY(call(kBusName, kBusPath, kBusName, "ListActivatableNames", nullptr, "(as)"));
        GVariantIter* names = nullptr;
        g_variant_get(reply, "(as)", &names);
        bool activatable = false;
        const char* name = nullptr;
        while (g_variant_iter_next(names, "&s", &name)) {
            if (std::string_view(name) == kServiceName) activatable = true;
        }
        g_variant_iter_free(names);
        g_variant_unref(reply);
        return activatable;
    }

    // Has the bus start the desktop's server; answers once the server owns the name, or with the
    // bus's error (its call time-out included).
    Result<void> start_service() {
        GVariant* reply = TRY(call(kBusName, kBusPath, kBusName, "StartServiceByName",
                                   g_variant_new("(su)", kServiceName, 0u), "(u)"));
        g_variant_unref(reply);
        return {};
    }

    Result<bool> server_takes_body_markup(const std::string& owner) {
        GVariant* reply =
            TRY(call(owner.c_str(), kServicePath, kServiceInterface, "GetCapabilities", nullptr, "(as)"));
        GVariantIter* capabilities = nullptr;
        g_variant_get(reply, "(as)", &capabilities);
        bool markup = false;
        const char* capability = nullptr;
        while (g_variant_iter_next(capabilities, "&s", &capability)) {
            if (std::string_view(capability) == "body-markup") markup = true;
        }
        g_variant_iter_free(capabilities);
        g_variant_unref(reply);
        return markup;
    }

    static void on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<DesktopBusToastClient*>(data);
        if (sender == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        guint32 id = 0;
        const char* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        if (std::string_view(action) != kDefaultAction) return;
        // The worker accepts it only for a toast it showed through this very server.
        if (self->m_on_click) self->m_on_click(fw::ToastId{sender, id});
    }

    DesktopBusOptions m_options;
    GMainContext* m_context;
    GCancellable* m_cancel;
    GDBusConnection* m_bus = nullptr;
    guint m_subscription = 0;
    bool m_pushed = false;
    fw::ToastClickSink m_on_click;
    std::shared_ptr<BusWakeup> m_wakeup;
};

struct SettingsProgram {
    const char* desktop;  // as XDG_CURRENT_DESKTOP names it
    const char* program;
    std::vector<const char*> args;
};

}  // namespace

PreparedSessionBus::PreparedSessionBus() : m_cancel(g_cancellable_new()) {}

std::shared_ptr<PreparedSessionBus> PreparedSessionBus::open(std::string address) {
    std::shared_ptr<PreparedSessionBus> prepared(new PreparedSessionBus());
    // The thread writes only m_bus, which no one reads before joining it; the object outlives it, as
    // its destructor joins it.
    PreparedSessionBus* self = prepared.get();
    // Why it failed is not kept: the worker opens the connection again and then says why.
    prepared->m_thread = std::thread([self, address = std::move(address)]() mutable {
        if (Result<GDBusConnection*> bus = open_own_bus(std::move(address), self->m_cancel))
            self->m_bus = *bus;
    });
    return prepared;
}

PreparedSessionBus::~PreparedSessionBus() {
    g_cancellable_cancel(m_cancel);
    if (m_thread.joinable()) m_thread.join();
    if (m_bus != nullptr) {
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }
    g_object_unref(m_cancel);
}

GDBusConnection* PreparedSessionBus::take() {
    // The first caller alone waits for the handshake; any other is answered at once.
    if (m_taken.exchange(true)) return nullptr;
    if (m_thread.joinable()) m_thread.join();
    return std::exchange(m_bus, nullptr);
}

std::unique_ptr<fw::ToastClient> make_desktop_bus_toast_client(DesktopBusOptions options) {
    return std::make_unique<DesktopBusToastClient>(std::move(options));
}

Result<bool> start_desktop_notification_settings() {
    static const SettingsProgram programs[] = {
        {"GNOME", "gnome-control-center", {"notifications"}},
        {"KDE", "systemsettings", {"kcm_notifications"}},
        {"XFCE", "xfce4-notifyd-config", {}},
    };
    const char* current = std::getenv("XDG_CURRENT_DESKTOP");
    const std::string_view desktop = current != nullptr ? current : "";
    // The running desktop's own program first, then any other that is installed.
    std::vector<const SettingsProgram*> order;
    for (const SettingsProgram& program : programs)
        if (desktop.find(program.desktop) != std::string_view::npos) order.push_back(&program);
    for (const SettingsProgram& program : programs)
        if (desktop.find(program.desktop) == std::string_view::npos) order.push_back(&program);

    for (const SettingsProgram* program : order) {
        gchar* path = g_find_program_in_path(program->program);
        if (path == nullptr) continue;
        std::vector<gchar*> argv{path};
        for (const char* arg : program->args)
            argv.push_back(const_cast<gchar*>(arg));
        argv.push_back(nullptr);
        GError* error = nullptr;
        // Without G_SPAWN_DO_NOT_REAP_CHILD the child is reaped by GLib: no zombie is left behind.
        const gboolean started =
            g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
        g_free(path);
        if (!started) return Err(take_error(error, "cannot start the notification settings"));
        return true;
    }
    return false;
}

std::string escape_toast_xml(std::string_view text) {
    // One pass gives what the five replacements in turn give, since "&" goes first.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}
}  // namespace korvane::gtk
