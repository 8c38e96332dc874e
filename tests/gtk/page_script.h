// Runs a script in the page of one of the running application's windows from a thread other than the
// main loop's (a walk's or a benchmark's driver thread), and reads the page's local database: what
// the real-window walks of a large account and the front-end start benchmark use to see the page.
//
// Threads: `page_result` may be called from any thread but the main loop's; the script starts on
// the main loop (the default main context), and the caller waits for its answer.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "framework/app_core.h"
#include "framework/gtk/gtk_window.h"

namespace korvane::gtk::testing {

// Runs `body`, the body of an async function, in the page of the window `label`, and answers its
// result as JSON text; nullopt without the window, when the script throws, or with no answer within
// `timeout`.
inline std::optional<std::string> page_result(const fw::App& app, const std::string& label,
                                              const std::string& body, std::chrono::milliseconds timeout) {
    struct State {
        std::mutex mutex;
        std::condition_variable answered;
        bool done = false;
        std::optional<std::string> json;
    };
    struct Call {
        fw::App app;
        std::string label;
        std::string body;
        std::shared_ptr<State> state;
    };
    auto state = std::make_shared<State>();
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
            std::unique_ptr<Call> call(static_cast<Call*>(data));
            std::optional<fw::WindowHandle> window = call->app.get_webview_window(call->label);
            auto* native = window ? dynamic_cast<GtkNativeWindow*>(window->core()->native()) : nullptr;
            if (native == nullptr) {
                std::lock_guard lock(call->state->mutex);
                call->state->done = true;
                call->state->answered.notify_all();
                return G_SOURCE_REMOVE;
            }
            auto* waiting = new std::shared_ptr<State>(call->state);
            webkit_web_view_call_async_javascript_function(
                native->web_view(), call->body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                [](GObject* source, GAsyncResult* result, gpointer answer) {
                    std::unique_ptr<std::shared_ptr<State>> held(
                        static_cast<std::shared_ptr<State>*>(answer));
                    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                        WEBKIT_WEB_VIEW(source), result, nullptr);
                    std::optional<std::string> json;
                    if (value != nullptr) {
                        char* text = jsc_value_to_json(value, 0);
                        json = text != nullptr ? text : "null";
                        g_free(text);
                        g_object_unref(value);
                    }
                    std::lock_guard lock((*held)->mutex);
                    (*held)->json = std::move(json);
                    (*held)->done = true;
                    (*held)->answered.notify_all();
                },
                waiting);
            return G_SOURCE_REMOVE;
        },
        new Call{app, label, body, state});
    std::unique_lock lock(state->mutex);
    if (!state->answered.wait_for(lock, timeout, [&] { return state->done; })) return std::nullopt;
    return state->json;
}

// The page's script that answers how many rows the local database's store `name` holds (0 before
// the page has made the database).
inline std::string stored_rows_script(const std::string& name) {
    return "const names = (await indexedDB.databases()).map((db) => db.name);\n"
           "if (!names.includes('db')) return 0;\n"
           "const db = await new Promise((resolve, reject) => {\n"
           "  const request = indexedDB.open('db');\n"
           "  request.onsuccess = () => resolve(request.result);\n"
           "  request.onerror = () => reject(request.error);\n"
           "});\n"
           "try {\n"
           "  if (!db.objectStoreNames.contains('" +
           name +
           "')) return 0;\n"
           "  return await new Promise((resolve, reject) => {\n"
           "    const request = db.transaction('" +
           name + "').objectStore('" + name +
           "').count();\n"
           "    request.onsuccess = () => resolve(request.result);\n"
           "    request.onerror = () => reject(request.error);\n"
           "  });\n"
           "} finally {\n"
           "  db.close();\n"
           "}";
}

}  // namespace korvane::gtk::testing
