#include "framework/gtk/web_context.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>

namespace korvane::gtk {

Result<WebKitWebContext*> create_web_context(const WebContextPaths& paths) {
    if (paths.data_dir.empty()) {
        WebKitWebsiteDataManager* memory = webkit_website_data_manager_new_ephemeral();
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(memory);
        g_object_unref(memory);
        return context;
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
    return context;
}

WebKitWebView* create_web_view(WebKitWebContext* context) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    return view;
}

}  // namespace korvane::gtk
