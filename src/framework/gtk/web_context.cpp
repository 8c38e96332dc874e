#include "framework/gtk/web_context.h"

#include <fcntl.h>
#include <glib/gstdio.h>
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
    std::error_code error;
    for (std::filesystem::directory_iterator entry("/dev/dri", error), end; !error && entry != end;
         entry.increment(error)) {
        if (entry->path().filename().string().rfind("renderD", 0) != 0) continue;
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
        WebKitWebsiteDataManager* memory = webkit_website_data_manager_new_ephemeral();
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(memory);
        g_object_unref(memory);
        return with_demo_trust(context);
    }
    for (const std::string* dir : {&paths.data_dir, &paths.cache_dir}) {
        if (g_mkdir_with_parents(dir->c_str(), 0700) != 0) {
            return Err("cannot create " + *dir + ": " + std::strerror(errno));
        }
    }
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", paths.data_dir.c_str(), "base-cache-directory",
                                        paths.cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    std::string cookies = paths.data_dir + "/cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_object_unref(data);
    return with_demo_trust(context);
}

bool renew_demo_trust(WebKitWebContext* context, const std::string& host, GTlsCertificate* presented) {
    const std::string path = build_config::kDevTrustCert;
    if (path.empty() || host != build_config::kServiceHost || presented == nullptr) return false;
    Result<GTlsCertificate*> certificate = load_trusted_certificate(path);
    if (!certificate) return false;
    const bool same = g_tls_certificate_is_same(*certificate, presented) != FALSE;
    if (same) webkit_web_context_allow_tls_certificate_for_host(context, *certificate, host.c_str());
    g_object_unref(*certificate);
    return same;
}

bool composites_on_the_cpu() {
    static const bool cpu = !gpu_render_node_available();
    return cpu;
}

WebKitWebView* create_web_view(WebKitWebContext* context) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    if (composites_on_the_cpu()) {
        webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    return view;
}

}  // namespace korvane::gtk
