// The bodies of the framework's own commands that pages call as "plugin:<namespace>|<command>":
// events (listen, unlisten, emit, emit_to), window hide, image size and pixels, resources close (app
// name, version and identifier are the configuration's). They are registered, with their arguments
// read, in the command table like the program's own commands (commands/framework_commands.h); calls
// reach them only after the access check. A command of these namespaces that is not registered is
// answered "Command {key} not found" by the engine; `image|from_path` is one on purpose: it would let
// remote pages read local image files.
//
// The resource table holds what commands hand to pages by id (clipboard images, offered updates): an
// id is usable only by the page that received it (same window, same page load), and the table keeps
// at most kMaxResources entries, dropping the oldest, so a page that never closes its ids cannot
// grow it.
// Main thread unless noted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.h"
#include "framework/backend.h"
#include "framework/ipc.h"

namespace korvane::fw::detail {

class AppCore;

// Event names: ASCII letters, digits, "-", "/", ":" and "_", at most this many bytes.
inline constexpr std::size_t kMaxEventName = 256;
bool valid_event_name(std::string_view event);
// A page's emitted payload, as compact JSON text, at most this size (it is copied to every window).
inline constexpr std::size_t kMaxPageEventPayload = std::size_t{1} << 20;
inline constexpr const char* kEventPayloadTooLarge = "the event payload is too large";
// A clipboard image handed to a page: its RGBA bytes at most this size (a 4K screen fits).
inline constexpr std::size_t kMaxClipboardImageBytes = std::size_t{36} << 20;

class ResourceTable {
public:
    static constexpr std::size_t kMaxResources = 64;

    // Any thread.
    uint32_t add(const ResourceOwner& owner, std::shared_ptr<Resource> resource);
    std::shared_ptr<Resource> find(uint32_t rid, const ResourceOwner& owner) const;
    bool close(uint32_t rid, const ResourceOwner& owner);
    std::size_t size() const;

private:
    struct Entry {
        ResourceOwner owner;
        std::shared_ptr<Resource> resource;
    };
    mutable std::mutex m_mutex;
    std::map<uint32_t, Entry> m_entries;
    std::deque<uint32_t> m_order;
    uint32_t m_next = 1;
};

// A clipboard image handed to a page.
struct ImageResource : Resource {
    explicit ImageResource(RgbaImage pixels) : image(std::move(pixels)) {}
    RgbaImage image;
};

}  // namespace korvane::fw::detail

namespace korvane::fw {

// "plugin:event|listen": a new listener id. The page keeps its listeners itself; the call is what
// the access check judges. Any thread.
uint64_t next_listener_id();

// "plugin:event|emit" and "emit_to": `event` (a valid name) with the payload `payload_json` (the JSON
// text of one value) from the page `webview` shows, to the window `target` or, without one, to every
// window. The page emit policy decides first; listeners learn which window and page sent it.
Result<void> emit_from_page(const Webview& webview, const std::string& event,
                            const std::optional<std::string>& target, std::string_view payload_json);

// "plugin:window|hide": hides the caller's own window. A page hides its own window only: `label`,
// when given and not null, must be that window's label.
Result<void> hide_own_window(const Webview& webview, const std::optional<Json>& label);

// "plugin:image|size" and "rgba": the clipboard image `rid` that the page `webview` shows received.
Result<std::shared_ptr<const RgbaImage>> page_image(const Webview& webview, uint32_t rid);

// "plugin:resources|close": releases the resource `rid` that the page received.
Result<void> close_page_resource(const Webview& webview, uint32_t rid);

}  // namespace korvane::fw
