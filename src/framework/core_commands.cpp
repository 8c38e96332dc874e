/*
 * Carries out what pages ask of the framework: emitting events, hiding their window, reading the
 * clipboard, using resources and opening URLs. Requests are tied to the calling webview: its label
 * and origin go out with its events, and its resources are filed under its window and page
 * generation. A clipboard image enters the ResourceTable, and the page passes the returned id to
 * page_image and close_page_resource.
 */
#include "framework/core_commands.h"

#include <atomic>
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

std::atomic<uint64_t> g_next_listener{1};

std::string invalid_resource(uint32_t rid) {
    return "resource id " + std::to_string(rid) + " is invalid";
}

}  // namespace

// Only ASCII letters, digits and - / : _ pass, so "file:saved/2" is valid while "file.saved", a
// space or any byte of a non-ASCII character is not. The length limit counts bytes.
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
    // A full table drops its oldest entries, whichever page owns them, so an id can stop working
    // without having been closed. m_order holds the ids of m_entries, oldest first; the two must
    // change together.
    while (m_order.size() >= kMaxResources) {
        m_entries.erase(m_order.front());
        m_order.pop_front();
    }
    uint32_t rid = m_next++;
    // After 4294967295 the counter wraps to 0, which is skipped, so the next id is 1.
    if (m_next == 0) m_next = 1;
    m_entries[rid] = Entry{owner, std::move(resource)};
    m_order.push_back(rid);
    return rid;
}

// An unknown id and one owned by another page or an earlier page generation both give null, so the
// caller cannot tell them apart. The returned pointer keeps the resource alive even if its entry
// is closed or dropped meanwhile.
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
    // The id must leave m_order too: add() measures fullness by m_order, so a leftover id would
    // take up a place and cause early eviction.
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

// Deny is checked first, so a URL that matches both lists is refused. A scope that is not an
// object, or has no allow list, permits nothing.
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

uint64_t next_listener_id() {
    return detail::g_next_listener.fetch_add(1);
}

Result<void> emit_from_page(const Webview& webview, const std::string& event,
                            const std::optional<std::string>& target, std::string_view payload_json) {
    auto core = webview.app().core();
    // An installed policy can refuse the event before its payload is looked at; TRY then returns
    // the policy's error to the caller.
    if (const auto& policy = core->page_emit_policy()) TRY(policy(event, webview));
    // The text that is checked is the text that every window is sent.
    if (payload_json.size() > detail::kMaxPageEventPayload) return Err(detail::kEventPayloadTooLarge);
    // Listeners learn which window and page sent the event; the native side's events carry none.
    Json source{{"window", webview.window().label()}, {"origin", detail::page_origin(webview.url())}};
    return core->emit_text(target, event, payload_json, source);
}

// A missing or null label means the page's own window. The type is tested before get, which throws
// on a value that is not a string.
Result<void> hide_own_window(const Webview& webview, const std::optional<Json>& label) {
    // A page hides its own window only; naming another is refused rather than obeyed.
    if (label && !label->is_null() &&
        (!label->is_string() || label->get<std::string>() != webview.window().label())) {
        return Err("a page may hide only its own window");
    }
    return webview.window().hide();
}

Result<std::shared_ptr<const RgbaImage>> page_image(const Webview& webview, uint32_t rid) {
    const App app = webview.app();
    auto found = app.resource<detail::ImageResource>(app.resource_owner(webview), rid);
    if (!found) return Err(detail::invalid_resource(rid));
    // Shares ownership with the resource while pointing at its image member, so no pixels are
    // copied and the image outlives a close of its id.
    return std::shared_ptr<const RgbaImage>(found, &found->image);
}

Result<void> close_page_resource(const Webview& webview, uint32_t rid) {
    const App app = webview.app();
    if (!app.core()->resources().close(rid, app.resource_owner(webview)))
        return Err(detail::invalid_resource(rid));
    return {};
}

PluginConfig clipboard_manager_plugin() {
    return PluginConfig{"clipboard-manager", Json::object(), {}};
}

PluginConfig opener_plugin(Json settings) {
    return PluginConfig{"opener", std::move(settings), {}};
}

void read_clipboard_text(const App& app, std::function<void(Result<std::string>)> done) {
    app.core()->backend().read_clipboard_text(
        [done = std::move(done)](Result<std::optional<std::string>> text) {
            if (!text) {
                done(Err(text.error()));
            } else if (!*text) {
                done(Err("the clipboard holds no text"));
            } else {
                // The default dump throws on invalid UTF-8; the replace handler substitutes U+FFFD
                // instead. Quotes and control characters come out escaped, so the result can be
                // placed in JSON as it is.
                done(Json(**text).dump(-1, ' ', false, Json::error_handler_t::replace));
            }
        });
}

void read_clipboard_image(const Webview& webview, std::function<void(Result<uint32_t>)> done) {
    const App app = webview.app();
    // Taken before the read starts, so an image that arrives after the page generation has changed
    // is still filed under the page that asked, and its successor cannot use the id.
    const ResourceOwner owner = app.resource_owner(webview);
    // A weak reference, so a pending clipboard read does not keep the AppCore alive.
    std::weak_ptr<detail::AppCore> weak = app.core();
    app.core()->backend().read_clipboard_image([done = std::move(done), owner,
                                                weak](Result<std::optional<RgbaImage>> image) {
        auto app_core = weak.lock();
        if (!app_core) return;
        if (!image) {
            done(Err(image.error()));
            return;
        }
        if (!*image || (*image)->width == 0 || (*image)->height == 0) {
            done(Err("the clipboard holds no image"));
            return;
        }
        RgbaImage& pixels = **image;
        // The buffer must hold exactly four bytes per pixel: 1920 x 1080 needs 8,294,400. Widening
        // to size_t first keeps the product from being computed in a narrower type, where 65536 x
        // 65536 would wrap to 0 in 32 bits.
        if (pixels.rgba.size() > detail::kMaxClipboardImageBytes ||
            pixels.rgba.size() != std::size_t{pixels.width} * pixels.height * 4) {
            done(Err("the clipboard image is too large"));
            return;
        }
        done(app_core->resources().add(owner, std::make_shared<detail::ImageResource>(std::move(pixels))));
    });
}

void open_url_in_scope(const Webview& webview, const Json& scope, const std::string& url, bool with_program,
                       OpenDone done) {
    // Opening with a program the page names is not offered: the system's handler opens it.
    if (with_program) return done(Err("opening with a chosen program is not allowed"));
    // Length is tested first, so an overlong URL never reaches the glob matching.
    if (url.size() > detail::kMaxOpenUrl || !detail::scope_allows(scope, url))
        return done(Err("Not allowed to open url " + clip_quoted_input(url)));
    // The refusals above return right after calling `done`, so it is still unused when it is
    // handed over here.
    webview.app().open_url(url, std::move(done), webview.window());
}

}  // namespace korvane::fw
