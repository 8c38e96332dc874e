// Fuzzes the bytes beside a page's call as the UI process reads them (framework/gtk/
// page_bytes_channel.h) and what a view's waiting calls may hold: the input is a script of calls, each
// a text entry (inline, or a part of the memfd, inline bytes beside it or not) and a buffer list of
// inline buffers and parts of one memfd (of any size, sealed or not, the parts anywhere, sizes that
// wrap around), admitted against a view's bounds or answered. Whatever comes: no crash; the message's
// descriptors are always taken out; an accepted list's buffers and text lie inside what it mapped or
// carried inline, the buffers together within the bound and none over the text's bytes; what a call
// counts is its inline text, its inline bytes and its whole file; and the accepted calls that wait
// never hold more than the bounds, in number or in bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "framework/gtk/page_bytes_channel.h"

namespace {

using namespace korvane::gtk;

constexpr unsigned kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
}

// The input, read a little at a time; zeros once it is used up.
class Script {
public:
    Script(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool done() const { return m_at >= m_size; }
    std::uint64_t take(int bytes) {
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = (value << 8) | (m_at < m_size ? m_data[m_at++] : 0);
        return value;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// One call's buffer list as the script makes it, with what it carries inline and the size of its file.
struct ScriptedList {
    GVariant* list = nullptr;
    GVariant* text = nullptr;
    GUnixFDList* fds = nullptr;
    std::size_t inline_bytes = 0;
    std::size_t inline_text = 0;
    std::size_t file_size = 0;
    bool file_sealed = false;
    ~ScriptedList() {
        if (list != nullptr) g_variant_unref(list);
        if (text != nullptr) g_variant_unref(text);
        if (fds != nullptr) g_object_unref(fds);
    }
};

std::unique_ptr<ScriptedList> scripted_list(Script& script) {
    auto made = std::make_unique<ScriptedList>();
    const std::uint64_t file = script.take(1);
    made->fds = g_unix_fd_list_new();
    if (file & 1) {
        made->file_size = static_cast<std::size_t>(script.take(2)) * 16;
        const int fd = memfd_create("fuzz-page-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) broken("no memfd");
        if (ftruncate(fd, static_cast<off_t>(made->file_size)) != 0) broken("no room");
        // Every seal, or the ones the script leaves out missing.
        const unsigned seals = (file & 2) ? kAllSeals : kAllSeals & static_cast<unsigned>(script.take(1));
        if (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0) broken("cannot seal");
        made->file_sealed = seals == kAllSeals;
        g_unix_fd_list_append(made->fds, fd, nullptr);
        close(fd);
    }
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE(kBufferListType));
    const std::uint64_t count = script.take(1) % 12;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t kind = script.take(1);
        if (kind % 3 == 0) {
            const std::vector<std::uint8_t> bytes(script.take(2) % 5000, 3);
            made->inline_bytes += bytes.size();
            g_variant_builder_add(
                &builder, "(@ayhtt)",
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1), -1, guint64{0},
                guint64{0});
            continue;
        }
        // A part of the file (handle 0), or of one the message lacks; offsets and sizes anywhere, with
        // values near the top that wrap around when added.
        const gint32 handle = kind % 3 == 1 ? 0 : static_cast<gint32>(script.take(1)) - 1;
        guint64 offset = script.take(3);
        guint64 size = script.take(3);
        if (kind & 0x40) offset = ~guint64{0} - offset;
        if (kind & 0x80) size = ~guint64{0} - size;
        g_variant_builder_add(&builder, "(@ayhtt)",
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1), handle, offset,
                              size);
    }
    made->list = g_variant_ref_sink(g_variant_builder_end(&builder));
    // The text: inline, or a part of the file (or of one the message lacks), with inline bytes beside
    // it or not.
    const std::uint64_t text = script.take(1);
    const std::vector<std::uint8_t> text_bytes((text & 1) ? 0 : script.take(2) % 5000, '{');
    made->inline_text = text_bytes.size();
    gint32 handle = -1;
    guint64 offset = 0;
    guint64 size = 0;
    if (text & 2) {
        handle = (text & 4) ? static_cast<gint32>(script.take(1)) - 1 : 0;
        offset = script.take(3);
        size = script.take(3);
        if (text & 0x40) offset = ~guint64{0} - offset;
        if (text & 0x80) size = ~guint64{0} - size;
    }
    made->text = g_variant_ref_sink(g_variant_new(
        "(@ayhtt)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text_bytes.data(), text_bytes.size(), 1),
        handle, offset, size));
    return made;
}

// Whether `inner` lies inside `outer`, and whether two spans share a byte.
bool within(std::span<const std::uint8_t> inner, std::span<const std::uint8_t> outer) {
    const auto at = reinterpret_cast<std::uintptr_t>(inner.data());
    const auto start = reinterpret_cast<std::uintptr_t>(outer.data());
    return at >= start && inner.size() <= outer.size() && at - start <= outer.size() - inner.size();
}

bool share(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    const auto a_at = reinterpret_cast<std::uintptr_t>(a.data());
    const auto b_at = reinterpret_cast<std::uintptr_t>(b.data());
    return !a.empty() && !b.empty() && a_at < b_at + b.size() && b_at < a_at + a.size();
}

// An accepted list: every buffer inside what it holds, and readable there.
void check_accepted(const BufferList& read, const ScriptedList& sent, std::size_t max_total) {
    std::size_t named = 0;
    for (const auto& span : read.spans) {
        named += span.size();
        if (!span.empty()) {
            volatile std::uint8_t first = span.front();
            volatile std::uint8_t last = span.back();
            (void)first;
            (void)last;
        }
    }
    if (named > max_total) broken("the buffers pass the bound");
    if (read.held > max_total) broken("what is held passes the bound");
    if (read.held != sent.inline_bytes && read.held != sent.inline_bytes + sent.file_size)
        broken("what is held is not the inline bytes and the whole file");
    if (read.held == sent.inline_bytes + sent.file_size && sent.file_size > 0 && !sent.file_sealed)
        broken("a file that is not sealed was mapped");
}

// The same with its text: inline as sent, or inside the file and apart from every buffer.
void check_accepted_text(const BufferList& read, const ScriptedList& sent) {
    if (read.text.size() == sent.inline_text && sent.inline_text > 0) {
        if (read.text.front() != '{') broken("the inline text is not the one sent");
        return;
    }
    if (read.text.empty()) return;
    if (read.files.empty() || !within(read.text, read.files.front()))
        broken("the text lies outside its file");
    if (sent.inline_text > 0) broken("a text came both inline and in a file");
    for (const auto& span : read.spans) {
        if (share(span, read.text)) broken("a buffer shares the text's bytes");
    }
    volatile std::uint8_t last = read.text.back();
    (void)last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Script script(data, size);
    const PendingLimits limits{static_cast<std::size_t>(script.take(1) % 8) + 1,
                               static_cast<std::size_t>(script.take(3)) * 4};
    auto pending = std::make_shared<PendingCalls>();
    std::vector<AdmittedCall> waiting;
    for (int step = 0; step < 16 && !script.done(); ++step) {
        const std::uint64_t op = script.take(1);
        if (op % 4 == 0 && !waiting.empty()) {
            // A call answered.
            waiting.erase(waiting.begin() + static_cast<long>(script.take(1) % waiting.size()));
        } else if (op % 4 == 1) {
            // A list read alone against a bound.
            auto list = scripted_list(script);
            const std::size_t max_total = static_cast<std::size_t>(script.take(3));
            std::string error;
            const FilePages pages = (op & 0x10) ? FilePages::Later : FilePages::Read;
            auto read = read_buffer_list(list->list, list->fds, max_total, error, list->text, pages);
            if (g_unix_fd_list_get_length(list->fds) != 0) broken("a descriptor stayed in the message");
            if (read) {
                read_in_text(*read);
                check_accepted(*read, *list, max_total);
                check_accepted_text(*read, *list);
            }
            if (!read && error.empty()) broken("refused without a reason");
        } else {
            // A call admitted among the view's waiting calls.
            auto list = scripted_list(script);
            AdmittedCall call =
                admit_call(pending, limits, list->text, list->list, list->fds, std::size_t{160} << 20);
            if (g_unix_fd_list_get_length(list->fds) != 0) broken("a descriptor stayed in the message");
            if (call.buffers) {
                check_accepted_text(*call.buffers, *list);
                if (call.counted.bytes() != list->inline_text + call.buffers->held)
                    broken("a call counts less than it holds");
                waiting.push_back(std::move(call));
            } else if (call.refusal.empty()) {
                broken("refused without a reason");
            }
        }
        std::size_t bytes = 0;
        for (const AdmittedCall& call : waiting)
            bytes += call.counted.bytes();
        if (pending->calls != waiting.size() || pending->bytes != bytes)
            broken("the count of waiting calls is off");
        if (waiting.size() > limits.calls) broken("more calls wait than the bound");
        if (bytes > limits.bytes) broken("the waiting calls hold more than the bound");
    }
    return 0;
}
