// Bytes between the page API's two halves (page_call_protocol.h) without a text form: a list of
// buffers of type "a(ayh)", each inline as "ay" (handle -1) or, from kInlineBytesLimit up, in a
// memfd of the message's fd list: written once by the sender, sealed against any change, and mapped
// read-only by the receiver. Compiled into the UI process and the web-process module alike, so only
// GLib here.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvane::gtk {

// Below this size one copy into the message costs less than a file and a mapping.
inline constexpr std::size_t kInlineBytesLimit = std::size_t{64} << 10;
inline constexpr const char* kBufferListType = "a(ayh)";

// Appends one buffer to `builder` (of kBufferListType); its memfd goes to `fds` when it travels in
// one. When no memfd can be made, the bytes go inline.
void add_buffer(GVariantBuilder* builder, GUnixFDList* fds, const void* data, std::size_t size);

struct BufferList {
    std::vector<std::span<const std::uint8_t>> spans;
    std::shared_ptr<const void> owner;  // keeps every span readable
};

// Reads a buffer list: inline buffers are viewed inside `list` (kept alive), memfd ones mapped
// read-only once the file is seen to be a memfd sealed against shrinking, growing and writing (so the
// mapping can neither lose its pages nor change under the reader). Refused (nullopt, the reason in
// `error`) when anything else arrives or the buffers together pass `max_total` bytes.
std::optional<BufferList> read_buffer_list(GVariant* list, GUnixFDList* fds, std::size_t max_total,
                                           std::string& error);

}  // namespace korvane::gtk
