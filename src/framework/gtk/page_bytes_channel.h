// Bytes between the page API's two halves (page_call_protocol.h) without a text form: a list of
// buffers of type "a(ayhtt)", each inline as "ay" (handle -1, offset and size 0) or, from
// kInlineBytesLimit up, the bytes [offset, offset + size) of a memfd of the message's fd list. The
// sender writes every large buffer of one message into one memfd, seals it against any change, and
// the receiver maps it read-only: a message carries one descriptor however many buffers it holds (the
// kernel drops a message with more than 253 without a word). A call's text travels the same way, as
// one entry of kBufferType beside the list: a large text in the same memfd, so that the message that
// carries it stays small (WebKit copies a message's body on the receiver's main thread). Compiled
// into the UI process and the web-process module alike, so only GLib here.
#pragma once

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::gtk {

// Below this size one copy into the message costs less than a file and a mapping.
inline constexpr std::size_t kInlineBytesLimit = std::size_t{64} << 10;
// The most buffers one list may hold: a page's call (the page API, the web-process module and the UI
// process each refuse more) and an answer alike. Each is an entry that its reader takes in turn on its
// main thread, however few bytes it holds; a few thousand is far more than any command takes.
inline constexpr std::size_t kMaxBuffers = 4096;
// The refusal of a list beyond it: "IPC message has too many byte buffers (at most 4096)".
std::string too_many_buffers();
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
    // A call's text as one entry of kBufferType (floating), kept out of the list so that no byte
    // marker, which names a buffer of the list, can name it: written as add() writes a buffer.
    GVariant* text(const void* data, std::size_t size);
    // A text given in pieces, written as the text of their join: the pieces go where the text goes
    // (the memfd, or the entry's inline bytes), never joined on their own first.
    GVariant* text(std::span<const std::string_view> pieces);
    // The list (a floating GVariant of kBufferListType) and, when a buffer went into the memfd, the
    // message's fd list holding it (the caller owns it; nullptr otherwise). Once.
    GVariant* finish(GUnixFDList** fds);

private:
    // One entry of kBufferType (floating) for the bytes of `pieces` in turn, inline or in the memfd.
    GVariant* entry(std::span<const std::string_view> pieces);

    GVariantBuilder m_builder;
    int m_file = -1;
    std::uint64_t m_file_size = 0;
    bool m_file_failed = false;
};

// How a read maps the message's files.
enum class FilePages {
    Read,   // each page read in by the mapping itself, at once
    Later,  // mapped only: the thread that reads the text reads its pages in (read_in_text); a
            // buffer's pages fault in as whatever reads its bytes reads them
};

struct BufferList {
    std::vector<std::span<const std::uint8_t>> spans;
    // The call's text, when the read was given its entry: inline in the message or part of its file.
    std::span<const std::uint8_t> text;
    std::shared_ptr<const void> owner;  // keeps every span and the text readable
    // What the list holds in this process while `owner` lives: its inline bytes and the whole of every
    // file it mapped, however little of a file its buffers or text name (the file's pages stay as long
    // as the mapping does). Not an inline text, which its message holds.
    std::size_t held = 0;
    // The files as mapped.
    std::vector<std::span<const std::uint8_t>> files;
};

// Reads in the pages that hold the list's text, when it lies in a file mapped with FilePages::Later,
// in one go rather than one fault per page: its reader reads it whole. Nothing of the buffers, even
// those that share the text's file: their bytes are read, if at all, by whatever takes them (a call's
// command, once it is known, on the thread that runs it), and each fault there maps the pages around
// it that the file holds. Any thread.
void read_in_text(const BufferList& list);

// Reads a buffer list: inline buffers are viewed inside `list` (kept alive), files mapped read-only
// once each, when the file is a memfd sealed against shrinking, growing, writing and further seals (so
// the mapping can neither lose its pages nor change under the reader). The descriptors are taken out
// of `fds` and closed, so a message kept for its reply holds none. Refused (nullopt, the reason in
// `error`) when anything else arrives, when the list holds more than kMaxBuffers buffers (before any is
// looked at), when a buffer lies outside its file, or when the inline bytes and the files together, or
// the buffers' bytes together, pass `max_total`.
// `text`, when given, is a call's text entry (BufferListWriter::text), read into `text` of the list:
// inline, or a part of a file counted as the buffers' files are. Refused as well when it is of another
// type, when it names a file and carries inline bytes too, when it lies outside its file, or when any
// buffer shares a byte of the file with it (a page's marker could otherwise read the text as bytes).
std::optional<BufferList> read_buffer_list(GVariant* list, GUnixFDList* fds, std::size_t max_total,
                                           std::string& error, GVariant* text = nullptr,
                                           FilePages pages = FilePages::Read);

// ---- The calls of one view that wait for their answer ----

// What they may hold together: their number, and their bytes (each call's text and what its buffers
// hold, whole files counted). A call beyond either is refused at once, so a page cannot make the
// program hold memory (or, before, descriptors) without end.
struct PendingLimits {
    std::size_t calls = 1024;
    std::size_t bytes = std::size_t{320} << 20;
};

// What they hold now. One thread (the view's).
struct PendingCalls {
    std::size_t calls = 0;
    std::size_t bytes = 0;
};

// Counts one call in its view's PendingCalls from its admission until it is answered or dropped
// (release() or the destructor). Movable; one thread.
class PendingCall {
public:
    PendingCall() = default;
    PendingCall(std::shared_ptr<PendingCalls> pending, std::size_t bytes);
    PendingCall(PendingCall&& other) noexcept;
    PendingCall& operator=(PendingCall&& other) noexcept;
    ~PendingCall() { release(); }

    std::size_t bytes() const { return m_bytes; }
    void release();

private:
    std::shared_ptr<PendingCalls> m_pending;
    std::size_t m_bytes = 0;
};

// The refusals of a call beyond either bound.
std::string too_many_calls(std::size_t calls);
std::string too_many_bytes(std::size_t bytes);

// One call of a view as it arrives: counted from now on (its text alone when refused), and its buffer
// list read, or the refusal it gets.
struct AdmittedCall {
    PendingCall counted;
    std::optional<BufferList> buffers;  // none: refused, for `refusal`
    std::string refusal;
};

// Admits a call with its text entry (`text`, of kBufferType) and its buffer list (`list`, `fds`; their
// descriptors are taken out whatever happens): refused before anything is mapped when the view's
// calls are at `limits.calls` ("IPC calls of this page that wait for an answer are too many (at most
// N)") or when its inline text does not fit the bytes left ("... hold too many bytes (at most N
// MiB)"); its text's file and its buffers are read (read_buffer_list, `pages`) within what is left, at
// most `max_message`, and the call then counts its inline text and all they hold.
AdmittedCall admit_call(const std::shared_ptr<PendingCalls>& pending, const PendingLimits& limits,
                        GVariant* text, GVariant* list, GUnixFDList* fds, std::size_t max_message,
                        FilePages pages = FilePages::Read);

}  // namespace korvane::gtk
