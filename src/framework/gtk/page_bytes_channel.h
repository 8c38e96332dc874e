// Bytes between the page API's two halves (page_call_protocol.h) without a text form: a list of
// buffers of type "a(ayhtt)", each inline as "ay" (handle -1, offset and size 0) or, from
// kInlineBytesLimit up, the bytes [offset, offset + size) of a memfd of the message's fd list. The
// sender writes every large buffer of one message into one memfd, seals it against any change, and
// the receiver maps it read-only: a message carries one descriptor however many buffers it holds (the
// kernel drops a message with more than 253 without a word). Compiled into the UI process and the
// web-process module alike, so only GLib here.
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
inline constexpr const char* kBufferType = "(ayhtt)";
inline constexpr const char* kBufferListType = "a(ayhtt)";

// Builds one message's buffer list. Not copyable; one thread.
class BufferListWriter {
public:
    BufferListWriter();
    ~BufferListWriter();
    BufferListWriter(const BufferListWriter&) = delete;
    BufferListWriter& operator=(const BufferListWriter&) = delete;

    // Appends one buffer, copying its bytes: inline below kInlineBytesLimit, else into the message's
    // memfd (inline when no memfd can be made or written).
    void add(const void* data, std::size_t size);
    // Appends one buffer that a memfd (made with MFD_ALLOW_SEALING) holds from offset 0: that file
    // becomes the message's file, without a copy, when no buffer went into one yet; else its bytes
    // are added as above.
    void add_file(int fd, std::size_t size);
    // The list (a floating GVariant of kBufferListType) and, when a buffer went into the memfd, the
    // message's fd list holding it (the caller owns it; nullptr otherwise). Once.
    GVariant* finish(GUnixFDList** fds);

private:
    GVariantBuilder m_builder;
    int m_file = -1;
    std::uint64_t m_file_size = 0;
    bool m_file_failed = false;
};

struct BufferList {
    std::vector<std::span<const std::uint8_t>> spans;
    std::shared_ptr<const void> owner;  // keeps every span readable
};

// Reads a buffer list: inline buffers are viewed inside `list` (kept alive), files mapped read-only
// once each, when the file is a memfd sealed against shrinking, growing, writing and further seals (so
// the mapping can neither lose its pages nor change under the reader). The descriptors are taken out
// of `fds` and closed, so a message kept for its reply holds none. Refused (nullopt, the reason in
// `error`) when anything else arrives, when a buffer lies outside its file, or when the inline bytes
// and the files together, or the buffers' bytes together, pass `max_total`.
std::optional<BufferList> read_buffer_list(GVariant* list, GUnixFDList* fds, std::size_t max_total,
                                           std::string& error);

}  // namespace korvane::gtk
