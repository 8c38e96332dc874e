// The benchmark's reference: a bare WebKitGTK window, with nothing of the program around it, that
// loads one page. It trusts the given certificate for the page's host, as the demo build does.
//   bare-window URL HOST CERT [ANSWERS]
// With ANSWERS (a JSON object from command name to the entry the page shows, {"ok": true, "value": ...}
// or {"ok": false, "error": ...}) the page gets the least page API WebKit itself offers: a script
// message handler in the UI process that answers each call with that command's entry on the message's
// own reply (null for a command not named). A page that gets answers renders them and goes on to its
// next call, as it does in the program; without them it fails every call at once and does less.
#include <gtk/gtk.h>
#include <json-glib/json-glib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "bare_trust.h"

namespace {

JsonObject* g_answers = nullptr;

// The page's call arrives as the command's name; the reply carries the entry as JSON text.
gboolean on_call(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer) {
    char* command = jsc_value_to_string(message);
    std::string entry = "{\"ok\":true,\"value\":null}";
    if (g_answers != nullptr && json_object_has_member(g_answers, command)) {
        JsonGenerator* generator = json_generator_new();
        json_generator_set_root(generator, json_object_get_member(g_answers, command));
        char* text = json_generator_to_data(generator, nullptr);
        entry = text;
        g_free(text);
        g_object_unref(generator);
    }
    g_free(command);
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), entry.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    return TRUE;
}

constexpr const char* kPageApi = R"JS(
(() => {
  const call = (command) => window.webkit.messageHandlers.korvane.postMessage(command).then((text) => {
    const entry = JSON.parse(text);
    return entry.ok ? entry.value : Promise.reject(entry.error);
  });
  window.__KORVANE__ = {
    invoke: (command) => call(command),
    event: { listen: () => call("plugin:event|listen") },
    Channel: class {},
  };
})();
)JS";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s URL HOST CERT [ANSWERS]\n", argv[0]);
        return 2;
    }
    gtk_init(&argc, &argv);
    WebKitWebContext* context = bare_trusting_context(argv[2], argv[3]);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    if (argc == 5) {
        JsonParser* parser = json_parser_new();
        GError* error = nullptr;
        if (!json_parser_load_from_file(parser, argv[4], &error) ||
            !JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser))) {
            std::fprintf(stderr, "%s: %s\n", argv[4],
                         error != nullptr ? error->message : "not a JSON object");
            return 1;
        }
        g_answers = json_object_ref(json_node_get_object(json_parser_get_root(parser)));
        g_object_unref(parser);
        webkit_user_content_manager_register_script_message_handler_with_reply(manager, "korvane", nullptr);
        g_signal_connect(manager, "script-message-with-reply-received::korvane", G_CALLBACK(on_call),
                         nullptr);
        WebKitUserScript* script =
            webkit_user_script_new(kPageApi, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(manager, script);
        webkit_user_script_unref(script);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The size of the program's main window (its compiled window configuration), so that both hold a
    // backing store of the same size.
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 960);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager, nullptr));
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    // A load that fails says why on stderr, so a benchmark that waits in vain can tell.
    g_signal_connect(view, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, char* uri, GError* failure, gpointer) {
                         std::fprintf(stderr, "load of %s failed: %s\n", uri, failure->message);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(
        view, "load-failed-with-tls-errors",
        G_CALLBACK(+[](WebKitWebView*, char* uri, GTlsCertificate*, GTlsCertificateFlags flags, gpointer) {
            std::fprintf(stderr, "TLS errors (0x%x) loading %s\n", static_cast<unsigned>(flags), uri);
            return FALSE;
        }),
        nullptr);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
