/*
 * Binds typed functions to the "plugin:" keys of the command table. A registration's template
 * parameters say, in order, what is read from the call and passed to the function; most functions
 * are thin adapters over `fw::` calls and keep no state of their own. Every entry is Sync, so the
 * body starts on the thread that delivered the call. The clipboard and opener bodies return at
 * once and answer from a callback that holds a copy of their `LaterAnswer`.
 */
#include "commands/framework_commands.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/command_table.h"
#include "commands/plugin_arguments.h"
#include "framework/builtin_plugins.h"
#include "framework/core_commands.h"

namespace korvane::commands {
namespace {

using namespace param;

// In bytes and inclusive: a path of 4096 bytes passes, one of 4097 is refused.
constexpr std::size_t kMaxRevealPath = 4096;

// The one path a reveal names: `path`, or `paths` holding exactly one; absolute and without NUL.
struct RevealPath {
    using Value = std::string;
    // One parameter reads two keys, so it describes both; keep the list in step with read().
    static std::vector<ArgumentSignature> describe_all() {
        return {{"path", "string", true}, {"paths", "string[]", true}};
    }
    // A string `path` wins, and `paths` is looked at only when `path` is missing or no string.
    // With `path` null and `paths` holding one absolute path, that one is taken; with `path` an
    // empty string the call is refused, whatever `paths` holds.
    static Result<Value> read(const Call& call) {
        std::optional<std::string> path;
        auto single = param::detail::given_member(call, "path");
        if (single && *single != nullptr && (*single)->node().is_string()) {
            path = (*single)->node().get<std::string>();
        } else if (auto many = param::detail::given_member(call, "paths"); many && *many != nullptr) {
            const Json& list = (*many)->node();
            if (list.is_array() && list.size() == 1 && list[0].is_string()) path = list[0].get<std::string>();
        }
        // The unset case must be tested first, since the other tests dereference `path`. A JSON
        // string can carry an escaped NUL, at which a C string interface would cut the path short.
        if (!path || path->empty() || path->size() > kMaxRevealPath ||
            path->find('\0') != std::string::npos || !std::filesystem::path(*path).is_absolute()) {
            return Err(call.args().frame("path", "expected one absolute path"));
        }
        return *path;
    }
};

// Nothing is recorded here, and the event's name plays no part in the id.
uint64_t listen(const std::string&) {
    return fw::next_listener_id();
}

// The page keeps its listeners itself; the call is what the access check judges.
void unlisten(const std::string&) {}

Result<void> emit(const fw::Webview& webview, const std::string& event, const JsonTextArgument& payload) {
    return fw::emit_from_page(webview, event, std::nullopt, payload.text());
}

// Without a target this makes the same framework call as emit.
Result<void> emit_to(const fw::Webview& webview, const std::string& event,
                     const std::optional<std::string>& target, const JsonTextArgument& payload) {
    return fw::emit_from_page(webview, event, target, payload.text());
}

std::string app_name(const fw::App& app) {
    return app.config().product_name;
}
std::string app_version(const fw::App& app) {
    return app.config().version;
}
std::string app_identifier(const fw::App& app) {
    return app.config().identifier;
}

// A failed lookup of `rid` leaves through TRY as the command's error; the shared pointer keeps the
// image alive while it is read.
Result<Json> image_size(const fw::Webview& webview, uint32_t rid) {
    const std::shared_ptr<const fw::RgbaImage> image = TRY(fw::page_image(webview, rid));
    return Json{{"width", image->width}, {"height", image->height}};
}

// Written straight from the pixels: a screen's image is tens of megabytes.
Result<JsonText> image_rgba(const fw::Webview& webview, uint32_t rid) {
    const std::shared_ptr<const fw::RgbaImage> image = TRY(fw::page_image(webview, rid));
    return JsonText{encode_bytes(image->rgba)};
}

AnsweredLater<JsonText> clipboard_text(const fw::App& app, LaterAnswer<JsonText> answer) {
    fw::read_clipboard_text(app, [answer](Result<std::string> text) {
        // The return matters: a failed result has no text to move from, and the call must not be
        // answered twice.
        if (!text) return answer.fail(text.error());
        answer.send(JsonText{std::move(*text)});
    });
    return {};
}

// The page gets a resource id, not the pixels; the error, if any, travels in the same result.
AnsweredLater<uint32_t> clipboard_image(const fw::Webview& webview, LaterAnswer<uint32_t> answer) {
    fw::read_clipboard_image(webview, [answer](Result<uint32_t> rid) { answer.send(rid); });
    return {};
}

// Answered once the system's handler has been started: the launch runs off the main thread.
AnsweredLater<void> open_url(const fw::Webview& webview, const Json& scope, const std::string& url,
                             const std::optional<Json>& with, LaterAnswer<void> answer) {
    // Only whether `with` was given goes on, not its value: missing or null gives false, "x" gives
    // true.
    fw::open_url_in_scope(webview, scope, url, with && !with->is_null(),
                          [answer](Result<void> opened) { answer.send(opened); });
    return {};
}

// `path` has already passed RevealPath::read, so it is absolute, bounded and free of NUL.
AnsweredLater<void> reveal_item_in_dir(const fw::Webview& webview, const std::string& path,
                                       LaterAnswer<void> answer) {
    webview.app().reveal_item_in_dir(
        path, [answer](Result<void> shown) { answer.send(shown); }, webview.window());
    return {};
}

}  // namespace

// The order of these calls is the order the generated documentation lists them in, and a second
// call on the same table throws because the names are taken.
void register_framework_commands(CommandTable& table) {
    using Payload = EventPayload<"payload">;
    table.add("plugin:event|listen", Runs::Sync, handler<EventName<"event">>(listen));
    table.add("plugin:event|unlisten", Runs::Sync, handler<EventName<"event">>(unlisten));
    table.add("plugin:event|emit", Runs::Sync, handler<Webview, EventName<"event">, Payload>(emit));
    table.add("plugin:event|emit_to", Runs::Sync,
              handler<Webview, EventName<"event">, EventTarget<"target">, Payload>(emit_to));
    table.add("plugin:window|hide", Runs::Sync,
              handler<Webview, OptionalValue<"label", "string | null">>(fw::hide_own_window));
    table.add("plugin:app|name", Runs::Sync, handler<App>(app_name));
    table.add("plugin:app|version", Runs::Sync, handler<App>(app_version));
    table.add("plugin:app|identifier", Runs::Sync, handler<App>(app_identifier));
    // `Json` and `JsonText` say nothing of the answer's shape, so it is spelled out here for the
    // signature; change it together with the body.
    table.add("plugin:image|size", Runs::Sync,
              handler<Webview, ResourceId<"rid">>(answers("{ width: number; height: number }"), image_size));
    table.add("plugin:image|rgba", Runs::Sync,
              handler<Webview, ResourceId<"rid">>(answers("number[]"), image_rgba));
    table.add("plugin:resources|close", Runs::Sync,
              handler<Webview, ResourceId<"rid">>(fw::close_page_resource));
    table.add("plugin:clipboard-manager|read_text", Runs::Sync,
              handler<App, Later<JsonText>>(answers("string"), clipboard_text));
    table.add("plugin:clipboard-manager|read_image", Runs::Sync,
              handler<Webview, Later<uint32_t>>(clipboard_image));
    table.add(
        "plugin:opener|open_url", Runs::Sync,
        handler<Webview, AccessScope, StringOnly<"url">, OptionalValue<"with", "string | null">, Later<void>>(
            open_url));
    table.add("plugin:opener|reveal_item_in_dir", Runs::Sync,
              handler<Webview, RevealPath, Later<void>>(reveal_item_in_dir));
}

}  // namespace korvane::commands
