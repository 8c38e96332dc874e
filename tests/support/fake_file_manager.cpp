#include "support/fake_file_manager.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

namespace korvane::test {
namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";
constexpr std::chrono::seconds kFileManagerStartTimeout{20};

constexpr const char* kFileManagerIntrospection = R"XML(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

}  // namespace

struct FakeFileManager::Impl {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable started;
    bool start_finished = false;
    std::string start_error;
    std::vector<std::vector<std::string>> shown;

    void run() {
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusConnection* bus =
            address == nullptr
                ? nullptr
                : g_dbus_connection_new_for_address_sync(
                      address,
                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error);
        g_free(address);
        if (bus == nullptr) {
            finish_start(error != nullptr ? error->message : "no session bus");
            g_clear_error(&error);
            g_main_context_pop_thread_default(context);
            return;
        }
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kFileManagerIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable = {&Impl::on_method, nullptr, nullptr, {}};
        const guint object = g_dbus_connection_register_object(bus, kFileManagerPath, node->interfaces[0],
                                                               &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        const guint owner = g_bus_own_name_on_connection(
            bus, kFileManagerName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
            [](GDBusConnection*, const gchar*, gpointer data) { static_cast<Impl*>(data)->finish_start(""); },
            [](GDBusConnection*, const gchar*, gpointer data) {
                static_cast<Impl*>(data)->finish_start("the file manager's name is taken");
            },
            this, nullptr);
        g_main_loop_run(loop);

        g_bus_unown_name(owner);
        g_dbus_connection_unregister_object(bus, object);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }

    void finish_start(const std::string& error) {
        std::lock_guard lock(mutex);
        if (start_finished) return;
        start_finished = true;
        start_error = error;
        started.notify_all();
    }

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (std::string_view(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            g_variant_get(parameters, "(as&s)", &uris, nullptr);
            std::vector<std::string> items;
            const char* uri = nullptr;
            while (g_variant_iter_next(uris, "&s", &uri))
                items.emplace_back(uri);
            g_variant_iter_free(uris);
            std::lock_guard lock(self->mutex);
            self->shown.push_back(std::move(items));
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
};

Result<std::unique_ptr<FakeFileManager>> FakeFileManager::start() {
    auto impl = std::make_unique<Impl>();
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    std::string error;
    {
        std::unique_lock lock(raw->mutex);
        error = raw->started.wait_for(lock, kFileManagerStartTimeout, [&] { return raw->start_finished; })
                    ? raw->start_error
                    : "the file manager did not start";
    }
    auto manager = std::unique_ptr<FakeFileManager>(new FakeFileManager(std::move(impl)));
    if (!error.empty()) return Err(error);
    return manager;
}

FakeFileManager::FakeFileManager(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

FakeFileManager::~FakeFileManager() {
    // A loop that has not started running yet would miss a plain quit: it is asked from inside too.
    g_main_loop_quit(m_impl->loop);
    g_main_context_invoke(
        m_impl->context,
        [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_impl->loop);
    m_impl->thread.join();
    g_main_loop_unref(m_impl->loop);
    g_main_context_unref(m_impl->context);
}

std::vector<std::vector<std::string>> FakeFileManager::shown_items() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->shown;
}

}  // namespace korvane::test
