// The reference of the front-end start benchmark (scripts/bench-frontend-start): a bare WebKitGTK
// window, with nothing of the program around it, that loads the built front end over the program's
// own scheme from a folder, with a stub page API that answers only the bootstrap record (every other
// command is refused), over the same website data as the program's profile.
//   bare_frontend HOST_DIST DATA_DIR CACHE_DIR RECORD_FILE ROWS
// It prints the probe's line (frontend_probe.h) once "/today" has rendered its list of ROWS things and
// the interactions after it are timed, and ends.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "frontend_probe.h"
#include "korvane/build_config.h"

namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

const char* content_type(const std::filesystem::path& path) {
    const std::string ext = path.extension().string();
    if (ext == ".js") return "text/javascript";
    if (ext == ".css") return "text/css";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    return "text/html";
}

// The files as the program's local origin serves them: a path without a file is the page shell.
void serve(WebKitURISchemeRequest* request, gpointer data) {
    const auto* root = static_cast<const std::filesystem::path*>(data);
    std::filesystem::path file =
        *root / std::filesystem::path(webkit_uri_scheme_request_get_path(request)).relative_path();
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) file = *root / "index.html";
    auto* body = new std::string(read_file(file));
    GInputStream* stream =
        g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
    g_object_set_data_full(G_OBJECT(stream), "body", body,
                           [](gpointer held) { delete static_cast<std::string*>(held); });
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body->size()), content_type(file));
    g_object_unref(stream);
}

// The page API the front end looks for: invoke answers the bootstrap record and refuses the rest as
// the shell refuses an unknown command; events never come; channels never carry anything.
std::string stub_script(const std::string& record) {
    return "(() => {\n"
           "  const record = " +
           record +
           ";\n"
           "  window.__KORVANE__ = {\n"
           "    invoke: (command) => command === 'desktop_offline_bootstrap_v1'\n"
           "      ? Promise.resolve(JSON.parse(JSON.stringify(record)))\n"
           "      : Promise.reject(`Command ${command} not found`),\n"
           "    event: { listen: async () => () => {}, emit: async () => null },\n"
           "    Channel: class { constructor() { this.onmessage = () => {}; } },\n"
           "  };\n"
           "})();";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s HOST_DIST DATA_DIR CACHE_DIR RECORD_FILE ROWS\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    static const std::filesystem::path root = argv[1];
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", argv[2], "base-cache-directory", argv[3], nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    const char* scheme = korvane::build_config::kLocalScheme;
    webkit_web_context_register_uri_scheme(context, scheme, serve, const_cast<std::filesystem::path*>(&root),
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The size of the program's main window, so that both paint the same area.
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 960);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    const std::string stub = stub_script(read_file(argv[4]));
    WebKitUserScript* script =
        webkit_user_script_new(stub.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    static korvane::bench::ProbeReport report([] { gtk_main_quit(); });
    korvane::bench::install_probe(WEBKIT_WEB_VIEW(view), std::atoi(argv[5]),
                                  [](const std::string& json) { report.posted(json); });
    const std::string url = std::string(scheme) + "://localhost/today";
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
