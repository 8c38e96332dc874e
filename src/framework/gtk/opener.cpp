#include "framework/gtk/opener.h"

#include <gio/gio.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/input_limits.h"
#include "framework/gtk/exit_signals.h"
#include "framework/gtk/notification_client.h"

namespace korvane::gtk {

namespace {

// The page request being decided now, if any: the handlers run on the main thread, inside it.
PageRequest* g_page_request = nullptr;

// Whether the hand-over asked for now may go: always for the native side's own, by the rule for the
// page whose request is open otherwise.
bool may_hand_over() {
    return g_page_request == nullptr || g_page_request->may_hand_over();
}

// What a refused page's call is answered: `action` and the target it names (clipped, as any outside
// input quoted in an error).
std::string refusal(std::string_view action, std::string_view target, std::string_view rest = {}) {
    return "the page asked again within " + std::to_string(kUngesturedHandOverInterval.count()) +
           " s, without a click or a key, to " + std::string(action) + " " + clip_quoted_input(target) +
           std::string(rest);
}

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

// One launch on a worker of GIO's pool, and where its outcome goes.
struct Launch {
    std::function<Result<void>()> run;
    OpenDone done;
};

void run_launch(GTask* task, gpointer, gpointer data, GCancellable*) {
    // The worker may have been made by the main thread, which keeps the exit signals blocked for
    // WebKit's processes: what the user opens takes them as any program does.
    ExitSignalWatch::unblock_here();
    auto* launch = static_cast<Launch*>(data);
    launch->done(launch->run());
    g_task_return_boolean(task, TRUE);
}

void launch_on_worker(std::function<Result<void>()> run, OpenDone done) {
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(task, new Launch{std::move(run), std::move(done)},
                         [](gpointer data) { delete static_cast<Launch*>(data); });
    g_task_run_in_thread(task, run_launch);
    g_object_unref(task);
}

Result<void> reveal_on_worker(const std::filesystem::path& path) {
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

}  // namespace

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

void open_url(const std::string& url, OpenDone done) {
    if (!may_hand_over()) return done(Err(refusal("open", url)));
    launch_on_worker([url] { return launch_default(url); }, std::move(done));
}

void open_path(const std::filesystem::path& path, OpenDone done) {
    if (!may_hand_over()) return done(Err(refusal("open", path.string())));
    launch_on_worker(
        [path]() -> Result<void> {
            std::error_code error;
            if (!std::filesystem::exists(path, error)) return Err("no such file: " + path.string());
            return launch_default(file_uri(path));
        },
        std::move(done));
}

void reveal_item_in_dir(const std::filesystem::path& path, OpenDone done) {
    if (!may_hand_over()) return done(Err(refusal("show", path.string(), " in its folder")));
    launch_on_worker([path] { return reveal_on_worker(path); }, std::move(done));
}

void open_notification_settings(const std::string& fallback_uri, OpenDone done) {
    if (!may_hand_over()) return done(Err(refusal("open", "the notification settings")));
    launch_on_worker(
        [fallback_uri]() -> Result<void> {
            if (TRY(start_desktop_notification_settings())) return {};
            return launch_default(fallback_uri);
        },
        std::move(done));
}

}  // namespace korvane::gtk
