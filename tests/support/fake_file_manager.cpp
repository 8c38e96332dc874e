/*
 * Plays the desktop's file manager on the session bus and records the URIs of each ShowItems call.
 * Calls arrive on the service's thread while the test reads and switches modes from its own, so
 * the shared lists and the holding flag are guarded by one mutex. While holding is on, ShowItems
 * calls are recorded but stay unanswered until answer_held() or the end of the service.
 */
#include "support/fake_file_manager.h"

#include <mutex>
#include <string_view>

#include "support/bus_service.h"

namespace korvane::test {
namespace {

constexpr const char* kFileManagerIntrospection = R"XML(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)XML";

}  // namespace

struct FakeFileManager::Impl {
    mutable std::mutex mutex;
    std::vector<std::vector<std::string>> shown;
    bool holding = false;
    std::vector<GDBusMethodInvocation*> held;
    // Last: it stops serving before the members its handler uses go.
    std::unique_ptr<BusService> service;

    // Only ShowItems is recorded or held; the other methods are answered at once.
    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (std::string_view(method) == "ShowItems") {
            GVariantIter* uris = nullptr;
            // The second argument is skipped by passing nullptr. The iterator is allocated by this
            // call and has to be freed.
            g_variant_get(parameters, "(as&s)", &uris, nullptr);
            std::vector<std::string> items;
            const char* uri = nullptr;
            // "&s" lends a pointer into the message, so each URI is copied into the list.
            while (g_variant_iter_next(uris, "&s", &uri))
                items.emplace_back(uri);
            g_variant_iter_free(uris);
            std::lock_guard lock(self->mutex);
            self->shown.push_back(std::move(items));
            if (self->holding) {
                // The handler owns the invocation, so keeping it means that it must later be
                // answered or unreferenced, exactly once.
                self->held.push_back(invocation);
                return;
            }
        }
        // A null value sends an empty reply, which fits methods that declare no output arguments.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // The calls held when the service stops go unanswered.
    void drop_held() {
        std::lock_guard lock(mutex);
        for (GDBusMethodInvocation* invocation : held)
            g_object_unref(invocation);
        held.clear();
    }
};

Result<std::unique_ptr<FakeFileManager>> FakeFileManager::start() {
    auto impl = std::make_unique<Impl>();
    BusObject object;
    object.name = "org.freedesktop.FileManager1";
    object.path = "/org/freedesktop/FileManager1";
    object.introspection = kFileManagerIntrospection;
    object.on_method = &Impl::on_method;
    // The raw pointer stays valid when the unique_ptr is moved below, because the Impl itself does
    // not move.
    object.data = impl.get();
    object.what = "the file manager";
    object.on_stopped = [raw = impl.get()] { raw->drop_held(); };
    impl->service = TRY(BusService::start(std::move(object)));
    return std::unique_ptr<FakeFileManager>(new FakeFileManager(std::move(impl)));
}

FakeFileManager::FakeFileManager(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

FakeFileManager::~FakeFileManager() = default;

std::vector<std::vector<std::string>> FakeFileManager::shown_items() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->shown;
}

void FakeFileManager::hold_answers() {
    std::lock_guard lock(m_impl->mutex);
    m_impl->holding = true;
}

std::size_t FakeFileManager::held() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->held.size();
}

void FakeFileManager::answer_held() {
    std::vector<GDBusMethodInvocation*> held;
    {
        std::lock_guard lock(m_impl->mutex);
        // Turned off under the same lock that takes the list, so a call arriving now is either in
        // this batch or answered directly, and none is left behind.
        m_impl->holding = false;
        held.swap(m_impl->held);
    }
    // Each answer takes its invocation's reference.
    for (GDBusMethodInvocation* invocation : held)
        g_dbus_method_invocation_return_value(invocation, nullptr);
}

}  // namespace korvane::test
