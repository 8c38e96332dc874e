#include "framework/core_commands.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/glob.h"
#include "base/input_limits.h"
#include "base/json_text.h"
#include "framework/app_core.h"
#include "framework/builtin_plugins.h"

namespace korvane::fw::detail {
namespace {

constexpr std::size_t kMaxOpenUrl = 8192;
constexpr std::size_t kMaxRevealPath = 4096;

const Json& arguments(const Invoke& invoke) {
    static const Json none;
    return invoke.payload.is_bytes() ? none : invoke.payload.json();
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(reason);
}

bool reject(Invoke& invoke, const std::string& text) {
    invoke.responder.reject(Json(text));
    return true;
}

bool resolve_null(Invoke& invoke) {
    invoke.responder.resolve("null");
    return true;
}

// The string under `key`, or nullopt with the page's call already refused.
std::optional<std::string> string_arg(Invoke& invoke, std::string_view key, std::string_view command) {
    const Json& args = arguments(invoke);
    auto found = args.is_object() ? args.find(std::string(key)) : args.end();
    if (!args.is_object() || found == args.end() || found->is_null()) {
        reject(invoke,
               invalid_args(key, command,
                            "command " + std::string(command) + " missing required key " + std::string(key)));
        return std::nullopt;
    }
    if (!found->is_string()) {
        reject(invoke, invalid_args(key, command, "expected a string"));
        return std::nullopt;
    }
    return found->get<std::string>();
}

std::optional<uint32_t> rid_arg(Invoke& invoke, std::string_view command) {
    const Json& args = arguments(invoke);
    auto found = args.is_object() ? args.find("rid") : args.end();
    if (!args.is_object() || found == args.end() || !found->is_number_unsigned() ||
        found->get<uint64_t>() > UINT32_MAX) {
        reject(invoke, invalid_args("rid", command, "expected a resource id"));
        return std::nullopt;
    }
    return static_cast<uint32_t>(found->get<uint64_t>());
}

ResourceOwner owner_of(AppCore& core, const Invoke& invoke) {
    const std::string label = invoke.webview.window().label();
    auto window = core.find_window(label);
    return ResourceOwner{label, window ? window->page_generation() : 0};
}

// The page's origin as the browser engine gives it: a page of a custom scheme (the app's own local
// origin) has the origin "<scheme>://<host>", where the URL standard would call it opaque.
std::string page_origin(const Result<Url>& page) {
    if (!page) return "null";
    std::string origin = page->origin();
    if (origin == "null" && page->has_host() && !page->hostname().empty()) {
        origin = page->scheme() + "://" + page->host();
    }
    return origin;
}

// ---- event ----

std::atomic<uint64_t> g_next_listener{1};

bool event_command(AppCore& core, std::string_view command, Invoke& invoke) {
    if (command == "listen" || command == "unlisten") {
        auto event = string_arg(invoke, "event", command);
        if (!event) return true;
        if (!valid_event_name(*event)) return reject(invoke, "invalid event name");
        // The page keeps its listeners itself; the call is what the access check judges.
        if (command == "unlisten") return resolve_null(invoke);
        invoke.responder.resolve(std::to_string(g_next_listener.fetch_add(1)));
        return true;
    }
    if (command != "emit" && command != "emit_to") return false;

    auto event = string_arg(invoke, "event", command);
    if (!event) return true;
    if (!valid_event_name(*event)) return reject(invoke, "invalid event name");
    std::optional<std::string> label;
    const Json& args = arguments(invoke);
    if (command == "emit_to") {
        auto target = args.find("target");
        if (target != args.end() && target->is_string()) {
            label = target->get<std::string>();
        } else if (target != args.end() && target->is_object()) {
            auto kind = target->find("kind");
            auto named = target->find("label");
            if (named != target->end() && named->is_string()) {
                label = named->get<std::string>();
            } else if (kind == target->end() || !kind->is_string() || kind->get<std::string>() != "Any") {
                return reject(invoke, invalid_args("target", command, "expected a window label"));
            }
        } else {
            return reject(invoke, invalid_args("target", command, "expected a window label"));
        }
    }
    if (const auto& policy = core.page_emit_policy()) {
        if (Result<void> allowed = policy(*event, invoke.webview); !allowed)
            return reject(invoke, allowed.error());
    }
    auto payload = args.find("payload");
    const Json value = payload == args.end() ? Json() : *payload;
    if (to_compact_text(value).size() > kMaxPageEventPayload)
        return reject(invoke, "the event payload is too large");
    // Listeners learn which window and page sent the event; the native side's events carry none.
    Result<Url> page = invoke.webview.url();
    Json source{{"window", invoke.webview.window().label()}, {"origin", page_origin(page)}};
    Result<void> sent = core.emit(label, *event, value, source);
    if (!sent) return reject(invoke, sent.error());
    return resolve_null(invoke);
}

// ---- window, app ----

bool window_command(std::string_view command, Invoke& invoke) {
    if (command != "hide") return false;
    const Json& args = arguments(invoke);
    const std::string own = invoke.webview.window().label();
    auto label = args.is_object() ? args.find("label") : args.end();
    // A page hides its own window only; naming another is refused rather than obeyed.
    if (args.is_object() && label != args.end() && !label->is_null() &&
        (!label->is_string() || label->get<std::string>() != own)) {
        return reject(invoke, "a page may hide only its own window");
    }
    Result<void> hidden = invoke.webview.window().hide();
    if (!hidden) return reject(invoke, hidden.error());
    return resolve_null(invoke);
}

bool app_command(AppCore& core, std::string_view command, Invoke& invoke) {
    if (command == "name") {
        invoke.responder.resolve(Json(core.config().product_name).dump());
        return true;
    }
    if (command == "version") {
        invoke.responder.resolve(Json(core.config().version).dump());
        return true;
    }
    if (command == "identifier") {
        invoke.responder.resolve(Json(core.config().identifier).dump());
        return true;
    }
    return false;
}

// ---- image, resources ----

bool image_command(AppCore& core, std::string_view command, Invoke& invoke) {
    if (command != "size" && command != "rgba") return false;
    auto rid = rid_arg(invoke, command);
    if (!rid) return true;
    auto found =
        std::dynamic_pointer_cast<ImageResource>(core.resources().find(*rid, owner_of(core, invoke)));
    if (!found) return reject(invoke, "resource id " + std::to_string(*rid) + " is invalid");
    const RgbaImage* image = &found->image;
    if (command == "size") {
        invoke.responder.resolve(Json{{"width", image->width}, {"height", image->height}}.dump());
        return true;
    }
    std::string text;
    text.reserve(image->rgba.size() * 4 + 2);
    text += '[';
    for (std::size_t i = 0; i < image->rgba.size(); ++i) {
        if (i != 0) text += ',';
        text += std::to_string(static_cast<unsigned>(image->rgba[i]));
    }
    text += ']';
    invoke.responder.resolve(std::move(text));
    return true;
}

bool resources_command(AppCore& core, std::string_view command, Invoke& invoke) {
    if (command != "close") return false;
    auto rid = rid_arg(invoke, command);
    if (!rid) return true;
    if (!core.resources().close(*rid, owner_of(core, invoke))) {
        return reject(invoke, "resource id " + std::to_string(*rid) + " is invalid");
    }
    return resolve_null(invoke);
}

}  // namespace

bool valid_event_name(std::string_view event) {
    if (event.empty() || event.size() > kMaxEventName) return false;
    for (char c : event) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

uint32_t ResourceTable::add(const ResourceOwner& owner, std::shared_ptr<Resource> resource) {
    std::lock_guard lock(m_mutex);
    while (m_order.size() >= kMaxResources) {
        m_entries.erase(m_order.front());
        m_order.pop_front();
    }
    uint32_t rid = m_next++;
    if (m_next == 0) m_next = 1;
    m_entries[rid] = Entry{owner, std::move(resource)};
    m_order.push_back(rid);
    return rid;
}

std::shared_ptr<Resource> ResourceTable::find(uint32_t rid, const ResourceOwner& owner) const {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(rid);
    if (found == m_entries.end() || found->second.owner.window != owner.window ||
        found->second.owner.page_generation != owner.page_generation) {
        return nullptr;
    }
    return found->second.resource;
}

bool ResourceTable::close(uint32_t rid, const ResourceOwner& owner) {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(rid);
    if (found == m_entries.end() || found->second.owner.window != owner.window ||
        found->second.owner.page_generation != owner.page_generation) {
        return false;
    }
    m_entries.erase(found);
    for (auto it = m_order.begin(); it != m_order.end(); ++it) {
        if (*it == rid) {
            m_order.erase(it);
            break;
        }
    }
    return true;
}

std::size_t ResourceTable::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

bool dispatch_core_command(AppCore& core, std::string_view plugin, std::string_view command, Invoke& invoke) {
    if (plugin == "event") return event_command(core, command, invoke);
    if (plugin == "window") return window_command(command, invoke);
    if (plugin == "app") return app_command(core, command, invoke);
    if (plugin == "image") return image_command(core, command, invoke);
    if (plugin == "resources") return resources_command(core, command, invoke);
    return false;
}

namespace {

bool scope_matches(const Json& list, const std::string& url) {
    if (!list.is_array()) return false;
    for (const Json& entry : list) {
        auto pattern = entry.is_object() ? entry.find("url") : entry.end();
        if (entry.is_object() && pattern != entry.end() && pattern->is_string() &&
            glob_match(pattern->get<std::string>(), url)) {
            return true;
        }
    }
    return false;
}

bool scope_allows(const Json& scope, const std::string& url) {
    if (!scope.is_object()) return false;
    auto deny = scope.find("deny");
    if (deny != scope.end() && scope_matches(*deny, url)) return false;
    auto allow = scope.find("allow");
    return allow != scope.end() && scope_matches(*allow, url);
}

}  // namespace
}  // namespace korvane::fw::detail

namespace korvane::fw {

using detail::arguments;
using detail::invalid_args;
using detail::kMaxClipboardImageBytes;

PluginConfig clipboard_manager_plugin() {
    PluginConfig config{"clipboard-manager", Json::object(), {}};
    config.invoke_handler = [](Invoke& invoke) {
        const std::string_view key = invoke.command;
        const std::string_view command = key.substr(key.find('|') + 1);
        App app = invoke.webview.app();
        auto core = app.core();
        if (command == "read_text") {
            Responder responder = invoke.responder;
            core->backend().read_clipboard_text([responder](Result<std::optional<std::string>> text) {
                if (!text) {
                    responder.reject(Json(text.error()));
                } else if (!*text) {
                    responder.reject(Json("the clipboard holds no text"));
                } else {
                    responder.resolve(Json(**text).dump(-1, ' ', false, Json::error_handler_t::replace));
                }
            });
            return true;
        }
        if (command == "read_image") {
            Responder responder = invoke.responder;
            const ResourceOwner owner = app.resource_owner(invoke.webview);
            std::weak_ptr<detail::AppCore> weak = core;
            core->backend().read_clipboard_image(
                [responder, owner, weak](Result<std::optional<RgbaImage>> image) {
                    auto app_core = weak.lock();
                    if (!app_core) return;
                    if (!image) {
                        responder.reject(Json(image.error()));
                        return;
                    }
                    if (!*image || (*image)->width == 0 || (*image)->height == 0) {
                        responder.reject(Json("the clipboard holds no image"));
                        return;
                    }
                    RgbaImage& pixels = **image;
                    if (pixels.rgba.size() > kMaxClipboardImageBytes ||
                        pixels.rgba.size() != std::size_t{pixels.width} * pixels.height * 4) {
                        responder.reject(Json("the clipboard image is too large"));
                        return;
                    }
                    const uint32_t rid = app_core->resources().add(
                        owner, std::make_shared<detail::ImageResource>(std::move(pixels)));
                    responder.resolve(std::to_string(rid));
                });
            return true;
        }
        return false;
    };
    return config;
}

PluginConfig opener_plugin(Json settings) {
    PluginConfig config{"opener", std::move(settings), {}};
    config.invoke_handler = [](Invoke& invoke) {
        const std::string_view key = invoke.command;
        const std::string_view command = key.substr(key.find('|') + 1);
        const Json& args = arguments(invoke);
        App app = invoke.webview.app();
        if (command == "open_url") {
            auto url = args.is_object() ? args.find("url") : args.end();
            if (!args.is_object() || url == args.end() || !url->is_string()) {
                invoke.responder.reject(Json(invalid_args("url", command, "expected a string")));
                return true;
            }
            auto with = args.find("with");
            // Opening with a program the page names is not offered: the system's handler opens it.
            if (with != args.end() && !with->is_null()) {
                invoke.responder.reject(Json("opening with a chosen program is not allowed"));
                return true;
            }
            const std::string text = url->get<std::string>();
            if (text.size() > detail::kMaxOpenUrl || !detail::scope_allows(invoke.acl, text)) {
                invoke.responder.reject(Json("Not allowed to open url " + clip_quoted_input(text)));
                return true;
            }
            Result<void> opened = app.open_url(text);
            if (!opened) {
                invoke.responder.reject(Json(opened.error()));
            } else {
                invoke.responder.resolve("null");
            }
            return true;
        }
        if (command == "reveal_item_in_dir") {
            std::optional<std::string> path;
            auto single = args.is_object() ? args.find("path") : args.end();
            auto many = args.is_object() ? args.find("paths") : args.end();
            if (args.is_object() && single != args.end() && single->is_string()) {
                path = single->get<std::string>();
            } else if (args.is_object() && many != args.end() && many->is_array() && many->size() == 1 &&
                       (*many)[0].is_string()) {
                path = (*many)[0].get<std::string>();
            }
            if (!path || path->empty() || path->size() > detail::kMaxRevealPath ||
                path->find('\0') != std::string::npos || !std::filesystem::path(*path).is_absolute()) {
                invoke.responder.reject(Json(invalid_args("path", command, "expected one absolute path")));
                return true;
            }
            Result<void> revealed = app.reveal_item_in_dir(*path);
            if (!revealed) {
                invoke.responder.reject(Json(revealed.error()));
            } else {
                invoke.responder.resolve("null");
            }
            return true;
        }
        return false;
    };
    return config;
}

}  // namespace korvane::fw
