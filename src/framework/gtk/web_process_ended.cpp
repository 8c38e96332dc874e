/*
 * Reacts when a webview's web process ends: writes a diagnostic line, then reloads the page or
 * shows the HTML stored on the view's context in its place. That HTML is looked up at each end, so
 * it can be set before or after follow_web_process. A Follower for each connected view remembers
 * the last granted reload, which keeps a page that keeps ending from being reloaded without pause.
 */
#include "framework/gtk/web_process_ended.h"

#include <chrono>
#include <optional>

#include "base/diagnostics.h"
#include "base/json_text.h"
#include "framework/app.h"

namespace korvane::gtk {

namespace {

constexpr const char* kEndedPageKey = "korvane-web-process-ended-page";
// A page whose web process ends again within this time after it was loaded again on its own is not
// loaded again until the person asks.
constexpr auto kReloadSpacing = std::chrono::minutes(1);

// last_reload is empty until the first end, which is therefore always granted a reload.
struct Follower {
    std::string label;
    std::optional<std::chrono::steady_clock::time_point> last_reload;
};

// What the app's page is told.
const char* reason_key(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "memory";
        default:
            return "ended";
    }
}

// WebKit's own name of the reason, for the line on stderr.
std::string reason_name(WebKitWebProcessTerminationReason reason) {
    auto* type = static_cast<GEnumClass*>(g_type_class_ref(WEBKIT_TYPE_WEB_PROCESS_TERMINATION_REASON));
    const GEnumValue* value = g_enum_get_value(type, static_cast<gint>(reason));
    // The nick is copied into the string before the class reference is dropped; a value the enum
    // does not know is shown as its number.
    std::string name = value != nullptr ? value->value_nick : std::to_string(static_cast<int>(reason));
    g_type_class_unref(type);
    return name;
}

void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* follower = static_cast<Follower*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    const std::string page = uri != nullptr ? uri : "";
    const auto now = std::chrono::steady_clock::now();
    // Measured from the last granted reload, not the last end: ends at 0, 40 and 70 seconds give
    // reload, wait, reload, since the one at 40 leaves last_reload at 0.
    const bool reloading = !follower->last_reload || now - *follower->last_reload >= kReloadSpacing;
    if (reloading) follower->last_reload = now;
    diag_line(
        "[page] ", follower->label, ": the web process of ", page.empty() ? "the page" : page, " ended (",
        reason_name(reason), "); ",
        reloading ? "loading the page again" : "it ended twice within a minute, the page waits for a reload");
    if (page.empty()) return;
    const auto* html = static_cast<const std::string*>(
        g_object_get_data(G_OBJECT(webkit_web_view_get_context(view)), kEndedPageKey));
    if (html == nullptr) {
        if (reloading) webkit_web_view_reload(view);
        return;
    }
    // A copy, because the stored text must keep its token for the next end.
    std::string body = *html;
    const std::string_view token = fw::kWebProcessEndedToken;
    // Replaces the first token only; HTML without one is shown unchanged. No reload is started on
    // this path: the decision is just passed on as `reloading`.
    if (const std::size_t at = body.find(token); at != std::string::npos) {
        const std::string ended = "{\"url\":" + json_string_literal(page, JsonQuoting::HtmlScript) +
                                  ",\"reason\":\"" + reason_key(reason) +
                                  "\",\"reloading\":" + (reloading ? "true" : "false") + "}";
        body.replace(at, token.size(), ended);
    }
    // Shown for the page's address, as WebKit's own error text is: a reload loads the page again.
    webkit_web_view_load_alternate_html(view, body.c_str(), page.c_str(), nullptr);
}

}  // namespace

void set_web_process_ended_page(WebKitWebContext* context, std::string html) {
    if (html.empty()) return;
    // The context owns the string: setting another deletes the earlier one, and the last goes with
    // the context.
    g_object_set_data_full(G_OBJECT(context), kEndedPageKey, new std::string(std::move(html)),
                           [](gpointer data) { delete static_cast<std::string*>(data); });
}

void follow_web_process(WebKitWebView* view, std::string label) {
    // The Follower belongs to the signal connection and is deleted with it, at the latest when the
    // view goes.
    g_signal_connect_data(
        view, "web-process-terminated", G_CALLBACK(on_terminated),
        new Follower{std::move(label), std::nullopt},
        [](gpointer data, GClosure*) { delete static_cast<Follower*>(data); }, GConnectFlags{});
}

}  // namespace korvane::gtk
