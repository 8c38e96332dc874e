// What this engine does with bytes in a page-world script message, in a real webview: the reason the
// page API carries bytes beside its JSON text in the web-process module's user messages instead
// (docs/page-api.md). Should an engine update change any of this, the test says so, and the byte
// route can be judged again.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "framework/gtk/scheme_handler.h"
#include "framework/gtk/web_context.h"
#include "gtk/gtk_test_support.h"
#include "support/temp_folder.h"

namespace korvane::gtk {
namespace {

using testing::spin_until;

struct FactsProbe {
    std::vector<std::string> posted;  // the JSON form of each value as the UI process received it
    std::string report;               // what the page saw of a typed array given as the reply
};

gboolean on_fact_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
    auto* probe = static_cast<FactsProbe*>(data);
    JSCContext* context = jsc_value_get_context(value);
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        probe->report = text;
        g_free(text);
        JSCValue* none = jsc_value_new_null(context);
        webkit_script_message_reply_return_value(reply, none);
        g_object_unref(none);
        return TRUE;
    }
    char* json = jsc_value_to_json(value, 0);
    probe->posted.emplace_back(json != nullptr ? json : "<none>");
    g_free(json);
    // Every posted value is answered with the bytes 7, 8, 9 as a typed array of this side.
    JSCValue* bytes = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, 3);
    gsize length = 0;
    auto* data_bytes = static_cast<guint8*>(jsc_value_typed_array_get_data(bytes, &length));
    for (gsize i = 0; i < length; ++i)
        data_bytes[i] = static_cast<guint8>(7 + i);
    webkit_script_message_reply_return_value(reply, bytes);
    g_object_unref(bytes);
    return TRUE;
}

TEST(ScriptMessageFacts, TypedArraysDoNotSurviveAScriptMessageEitherWay) {
    testing::init_gtk_once();
    test::TempFolder dir("korvane-gtk");
    auto context = create_web_context({(dir.path() / "data").string(), (dir.path() / "cache").string()});
    ASSERT_TRUE(context.has_value()) << context.error();
    const std::string page = R"(<!doctype html><script>
      (async () => {
        const h = window.webkit.messageHandlers.facts;
        const seen = [];
        for (const value of [new Uint8Array([1, 2]), new Uint8Array([1, 2]).buffer,
                             new DataView(new Uint8Array([1, 2]).buffer), new Blob(["ab"]),
                             new Int16Array([3, -1])]) {
          const r = await h.postMessage(value);
          seen.push({typed: ArrayBuffer.isView(r), buffer: r instanceof ArrayBuffer, json: JSON.stringify(r)});
        }
        h.postMessage(JSON.stringify(seen));
      })();
    </script>)";
    register_scheme(*context, "korvane", SchemeSecurity::SecureCorsEnabled, [&page](const SchemeCall&) {
        return SchemeAnswer{
            200, {{"Content-Type", "text/html"}}, std::vector<uint8_t>(page.begin(), page.end())};
    });
    WebKitWebView* view = create_web_view(*context);
    g_object_ref_sink(view);
    FactsProbe probe;
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, "facts", nullptr);
    g_signal_connect(manager, "script-message-with-reply-received::facts", G_CALLBACK(on_fact_message),
                     &probe);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, "korvane://localhost/facts.html");
    ASSERT_TRUE(spin_until([&] { return !probe.report.empty(); }));

    // Page to native: typed arrays become plain objects with index keys; an ArrayBuffer or a DataView
    // loses its bytes without a word; a Blob arrives as null.
    EXPECT_EQ(probe.posted,
              (std::vector<std::string>{R"({"0":1,"1":2})", "{}", "{}", "null", R"({"0":3,"1":-1})"}));
    // Native to page: a typed array given as the reply arrives as an object with index keys.
    const Json seen = Json::parse(probe.report);
    ASSERT_EQ(seen.size(), 5u);
    for (const Json& r : seen) {
        EXPECT_EQ(r["typed"], false);
        EXPECT_EQ(r["buffer"], false);
        EXPECT_EQ(r["json"], R"({"0":7,"1":8,"2":9})");
    }
    gtk_widget_destroy(window);
    g_object_unref(view);
    g_object_unref(*context);
}

}  // namespace
}  // namespace korvane::gtk
