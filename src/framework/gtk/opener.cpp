#include "framework/gtk/opener.h"

#include <gio/gio.h>

#include <string>
#include <utility>

namespace korvane::gtk {

namespace {

// The request being decided now, if any: the handlers run on the main thread, inside the decision.
PageRequest* g_page_request = nullptr;

Result<void> launch_default(const std::string& uri) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
        std::string text = error != nullptr ? error->message : "cannot open " + uri;
        g_clear_error(&error);
        return Err(text);
    }
    return {};
}

std::string file_uri(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    std::string text = uri;
    g_free(uri);
    g_object_unref(file);
    return text;
}

}  // namespace

void PageHandOvers::note_press(Clock::time_point now) {
    m_unused_press = now;
}

bool PageHandOvers::admit(Clock::time_point now) {
    if (m_unused_press && now - *m_unused_press < kUserActivationSpan) {
        m_unused_press.reset();
        return true;
    }
    if (m_last_without_press && now - *m_last_without_press < kUngesturedHandOverInterval) return false;
    m_last_without_press = now;
    return true;
}

PageRequest::PageRequest(std::shared_ptr<PageHandOvers> hand_overs)
    : m_hand_overs(std::move(hand_overs)), m_outer(g_page_request) {
    g_page_request = this;
}

PageRequest::~PageRequest() {
    g_page_request = m_outer;
}

bool PageRequest::may_hand_over() {
    return m_hand_overs->admit(PageHandOvers::Clock::now());
}

Result<void> open_url(const std::string& url) {
    if (g_page_request != nullptr && !g_page_request->may_hand_over())
        return Err("the page asked again within " + std::to_string(kUngesturedHandOverInterval.count()) +
                   " s, without a click or a key, to open " + url);
    return launch_default(url);
}

Result<void> open_path(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return Err("no such file: " + path.string());
    return launch_default(file_uri(path));
}

Result<void> reveal_item_in_dir(const std::filesystem::path& path) {
    std::error_code exists_error;
    if (!std::filesystem::exists(path, exists_error)) return Err("no such file: " + path.string());
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus != nullptr) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&uris, "s", file_uri(path).c_str());
        // A short timeout: a file manager that does not answer should not hold up the caller.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
            "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
        g_object_unref(bus);
        if (reply != nullptr) {
            g_variant_unref(reply);
            return {};
        }
    }
    return launch_default(file_uri(path.parent_path().empty() ? path : path.parent_path()));
}

}  // namespace korvane::gtk
