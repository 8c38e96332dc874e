/*
 * Builds the shared WebKit context over a website data manager, on disk or in memory, makes
 * webviews in it, and keeps GTK's dark preference in step with the desktop's settings portal. Both
 * branches of create_web_context end in with_demo_trust, which owns the context reference it is
 * given and drops it on failure. DesktopColourScheme is a chain of main-loop callbacks: on_bus
 * subscribes to changes and starts the first read, on_read may fall back to on_read_old, and a
 * usable value from any of them ends in apply. Its cancellable cuts that chain when the object is
 * destroyed.
 */
#include "framework/gtk/web_context.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "korvane/build_config.h"

namespace korvane::gtk {

namespace {

// The demo build's trusted certificate (a new reference), or the reason it cannot be read.
Result<GTlsCertificate*> load_trusted_certificate(const std::string& path) {
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(path.c_str(), &error);
    if (certificate == nullptr) {
        std::string message = "cannot load the trusted certificate " + path + ": " + error->message;
        g_error_free(error);
        return Err(message);
    }
    return certificate;
}

// A demo build trusts the dev service's own certificate for the service host and nothing else; the
// product build has no such certificate and keeps WebKit's usual checks untouched.
Result<WebKitWebContext*> with_demo_trust(WebKitWebContext* context) {
    // The context reference is either passed on in the result or released here, so the caller can
    // return this result directly and has nothing to clean up.
    const std::string path = build_config::kDevTrustCert;
    if (path.empty()) return context;
    Result<GTlsCertificate*> certificate = load_trusted_certificate(path);
    if (!certificate) {
        g_object_unref(context);
        return Err(certificate.error());
    }
    webkit_web_context_allow_tls_certificate_for_host(context, *certificate, build_config::kServiceHost);
    g_object_unref(*certificate);
    return context;
}

// Whether this process can open a GPU's render node (/dev/dri/renderD*), where WebKit hands a page's
// composited frames over as GPU buffers.
bool gpu_render_node_available() {
    // With the error_code overloads a missing /dev/dri sets `error` instead of throwing; the loop
    // body is then never entered and the answer is false.
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/dev/dri", error), end; !error && entry != end;
         entry.increment(error)) {
        // rfind from position 0 is a prefix test: "renderD128" passes, "card0" is skipped.
        if (entry->path().filename().string().rfind("renderD", 0) != 0) continue;
        // Opening the node is the real test, because it can exist without this user having the
        // rights to it. A failed open moves on to the next node.
        const int fd = ::open(entry->path().c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;
        ::close(fd);
        return true;
    }
    return false;
}

}  // namespace

Result<WebKitWebContext*> create_web_context(const WebContextPaths& paths) {
    if (paths.data_dir.empty()) {
        // Only data_dir decides: with it empty, cache_dir is ignored and no folder is created.
        WebKitWebsiteDataManager* memory = webkit_website_data_manager_new_ephemeral();
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(memory);
        g_object_unref(memory);
        return with_demo_trust(context);
    }
    for (const std::string* dir : {&paths.data_dir, &paths.cache_dir}) {
        // Succeeds for a folder that already exists, whose mode stays as it is; 0700 applies to
        // the folders created here, missing parents included.
        if (g_mkdir_with_parents(dir->c_str(), 0700) != 0) {
            return Err("cannot create " + *dir + ": " + std::strerror(errno));
        }
    }
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", paths.data_dir.c_str(), "base-cache-directory",
                                        paths.cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    std::string cookies = paths.data_dir + "/cookies.sqlite";
    // The base directories do not cover cookies: WebKit keeps them in memory until a storage file
    // is set, and the session would be lost at exit.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(data);
    return with_demo_trust(context);
}

bool renew_demo_trust(WebKitWebContext* context, const std::string& host, GTlsCertificate* presented) {
    const std::string path = build_config::kDevTrustCert;
    // The file is read only after these checks, so a build without a certificate or a request for
    // another host costs no disk access.
    if (path.empty() || host != build_config::kServiceHost || presented == nullptr) return false;
    Result<GTlsCertificate*> certificate = load_trusted_certificate(path);
    if (!certificate) return false;
    // Compares the certificates themselves, not their names: another certificate issued for the
    // same host does not match.
    const bool same = g_tls_certificate_is_same(*certificate, presented) != FALSE;
    if (same) webkit_web_context_allow_tls_certificate_for_host(context, *certificate, host.c_str());
    g_object_unref(*certificate);
    return same;
}

WebKitWebView* create_web_view(WebKitWebContext* context) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // Both properties can be set only at construction, hence g_object_new. The view holds its own
    // reference to the manager and is returned with a floating one, as new GTK widgets are.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    // Probed once, at the first view, and kept for the life of the process: a render node that
    // appears later is not noticed.
    static const bool without_gpu = !gpu_render_node_available();
    if (without_gpu) {
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    return view;
}

namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearance = "org.freedesktop.appearance";
constexpr const char* kColourScheme = "color-scheme";
// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
constexpr guint32 kPreferDark = 1;

}  // namespace

// GTK's value must be read before the first apply overwrites the property; read later, the
// portal's choice would pass for GTK's own.
DesktopColourScheme::DesktopColourScheme() : m_cancel(g_cancellable_new()) {
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &m_gtk_own, nullptr);
}

std::unique_ptr<DesktopColourScheme> DesktopColourScheme::follow() {
    std::unique_ptr<DesktopColourScheme> scheme(new DesktopColourScheme());
    // Without a bus address the object is still returned, with m_bus null, and does nothing.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return scheme;
    // A connection of its own: the process's shared one would end the process if the bus went away.
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, scheme->m_cancel, on_bus, scheme.get());
    g_free(address);
    // The pending call holds the plain pointer, which stays valid while the unique_ptr is moved
    // around; destroying the object cancels the call.
    return scheme;
}

DesktopColourScheme::~DesktopColourScheme() {
    // The calls under way end with G_IO_ERROR_CANCELLED, and their callbacks touch nothing of this.
    g_cancellable_cancel(m_cancel);
    g_object_unref(m_cancel);
    if (m_bus != nullptr) {
        // The cancellable does not cover the subscription: left in place, it could call on_changed
        // with a pointer to a destroyed object.
        if (m_subscription != 0) g_dbus_connection_signal_unsubscribe(m_bus, m_subscription);
        g_dbus_connection_close(m_bus, nullptr, nullptr, nullptr);
        g_object_unref(m_bus);
    }
}

void DesktopColourScheme::on_bus(GObject*, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    if (bus == nullptr) {
        // Cancelled (this object is gone), or no session bus: nothing to follow.
        g_error_free(error);
        return;
    }
    auto* self = static_cast<DesktopColourScheme*>(data);
    // Takes over the reference that the finish call returned; the destructor releases it.
    self->m_bus = bus;
    // Subscribed before the first read, so a change made between the two is not missed.
    // kAppearance filters on the signal's first argument, the namespace; the key is left for
    // on_changed to check.
    self->m_subscription = g_dbus_connection_signal_subscribe(
        bus, kPortalName, kSettingsInterface, "SettingChanged", kPortalPath, kAppearance,
        G_DBUS_SIGNAL_FLAGS_NONE, on_changed, self, nullptr);
    self->read("ReadOne", on_read);
}

void DesktopColourScheme::read(const char* method, GAsyncReadyCallback done) {
    // GDBus checks the reply against "(v)" and turns any other type into an error, so the
    // callbacks can unpack it without a test of their own.
    g_dbus_connection_call(m_bus, kPortalName, kPortalPath, kSettingsInterface, method,
                           g_variant_new("(ss)", kAppearance, kColourScheme), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, m_cancel, done, this);
}

void DesktopColourScheme::on_read(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        // A portal older than ReadOne (version 2) has only Read, which wraps the value once more.
        const bool old_portal = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        g_error_free(error);
        // `data` may be dangling after a cancel, so it is used only when the call was not
        // cancelled. Other errors, such as no portal on the bus, leave GTK's value alone while the
        // subscription stays.
        if (!cancelled && old_portal) static_cast<DesktopColourScheme*>(data)->read("Read", on_read_old);
        return;
    }
    GVariant* value = nullptr;
    // Unpacking gives a new reference to the inner value, released separately from the reply.
    g_variant_get(reply, "(v)", &value);
    static_cast<DesktopColourScheme*>(data)->apply(value);
    g_variant_unref(value);
    g_variant_unref(reply);
}

void DesktopColourScheme::on_read_old(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        g_error_free(error);
        return;
    }
    GVariant* outer = nullptr;
    g_variant_get(reply, "(v)", &outer);
    // For "prefer dark" the reply holds a variant around a variant around uint32 1: `outer` is the
    // inner variant and `value` the number. An answer without the second wrapping is ignored.
    GVariant* value =
        g_variant_is_of_type(outer, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(outer) : nullptr;
    if (value != nullptr) {
        static_cast<DesktopColourScheme*>(data)->apply(value);
        g_variant_unref(value);
    }
    g_variant_unref(outer);
    g_variant_unref(reply);
}

void DesktopColourScheme::on_changed(GDBusConnection*, const char*, const char*, const char*, const char*,
                                     GVariant* parameters, gpointer data) {
    // g_variant_get requires a matching type, so a signal of another shape is dropped first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const char* name_space = nullptr;
    const char* key = nullptr;
    GVariant* value = nullptr;
    // The "&s" strings point into `parameters` and are not freed; `value` is a new reference and
    // is.
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    // Other keys of the namespace arrive here too, and apply would take their values for a colour
    // scheme.
    if (g_strcmp0(name_space, kAppearance) == 0 && g_strcmp0(key, kColourScheme) == 0)
        static_cast<DesktopColourScheme*>(data)->apply(value);
    g_variant_unref(value);
}

void DesktopColourScheme::apply(GVariant* value) {
    // The type is tested first because g_variant_get_uint32 accepts nothing else. uint32 1 gives
    // TRUE; 0, 2 or a string gives m_gtk_own, so "prefer light" does not turn off a dark
    // preference GTK already had.
    const bool dark =
        g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(value) == kPreferDark;
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : m_gtk_own,
                 nullptr);
}

}  // namespace korvane::gtk
