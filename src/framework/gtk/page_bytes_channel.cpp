#include "framework/gtk/page_bytes_channel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

namespace korvane::gtk {

namespace {

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// Writes all of `data` at the file's end; false when any of it could not be written.
bool write_all(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t written = write(fd, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

// The descriptors a read takes out of the message, closed when the read is over.
struct TakenFiles {
    std::vector<int> fds;
    TakenFiles() = default;
    TakenFiles(const TakenFiles&) = delete;
    TakenFiles& operator=(const TakenFiles&) = delete;
    ~TakenFiles() {
        for (int fd : fds) {
            if (fd >= 0) close(fd);
        }
    }
};

using Mappings = std::vector<std::pair<void*, std::size_t>>;

// From this size on, a mapping's pages are given back on a thread of its own: undoing a file's pages
// took the thread that dropped the last call's bytes (the main thread, for most calls) about a
// millisecond per megabyte on a loaded virtual machine (9 ms for 32 MiB), and another view's call
// waited behind it.
constexpr std::size_t kUnmapAside = kInlineBytesLimit;

void unmap(const Mappings& maps) {
    for (auto [address, size] : maps)
        munmap(address, size);
}

void unmap_aside(Mappings maps) {
    static GThreadPool* const unmapper = g_thread_pool_new(
        [](gpointer data, gpointer) {
            std::unique_ptr<Mappings> taken(static_cast<Mappings*>(data));
            unmap(*taken);
        },
        nullptr, 1, FALSE, nullptr);
    auto* taken = new Mappings(std::move(maps));
    if (!g_thread_pool_push(unmapper, taken, nullptr)) {
        unmap(*taken);
        delete taken;
    }
}

// What a read buffer list keeps alive: the message's list (inline buffers) and the mappings.
struct BufferHolder {
    GVariant* list = nullptr;
    GVariant* text = nullptr;
    Mappings maps;
    BufferHolder() = default;
    BufferHolder(const BufferHolder&) = delete;
    BufferHolder& operator=(const BufferHolder&) = delete;
    ~BufferHolder() {
        std::size_t mapped = 0;
        for (const auto& map : maps)
            mapped += map.second;
        if (mapped >= kUnmapAside) {
            unmap_aside(std::move(maps));
        } else {
            unmap(maps);
        }
        if (list != nullptr) g_variant_unref(list);
        if (text != nullptr) g_variant_unref(text);
    }
};

// One file of the message, mapped whole once it is seen to be sealed; which file it is, as two
// handles may name the same one.
struct MappedFile {
    bool mapped = false;
    std::span<const std::uint8_t> bytes;
    dev_t device = 0;
    ino_t inode = 0;
};

// Maps `fd` read-only after checking its seals; `held` counts what the read holds so far against
// `max_total`.
bool map_sealed(int fd, BufferHolder& holder, std::size_t max_total, std::size_t& held, MappedFile& file,
                FilePages pages, std::string& error) {
    struct stat st {};
    // A file that is not shared memory (a plain file on disk) answers -1: it has no seals, and its
    // sender could change it or cut it short under the mapping.
    const int seals = fd >= 0 ? fcntl(fd, F_GET_SEALS) : -1;
    const bool sealed = seals != -1 && (static_cast<unsigned>(seals) & kSeals) == kSeals &&
                        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0;
    if (!sealed) {
        error = "IPC bytes came in a file that is not sealed";
        return false;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size > max_total - held) {
        error = "IPC message is too large";
        return false;
    }
    held += size;
    file.mapped = true;
    file.device = st.st_dev;
    file.inode = st.st_ino;
    if (size == 0) return true;
    // Every page is read once, whole: mapped in one go rather than one fault per page, by the mapping
    // itself or later by the thread that reads them.
    const int populate = pages == FilePages::Read ? MAP_POPULATE : 0;
    void* address = mmap(nullptr, size, PROT_READ, MAP_SHARED | populate, fd, 0);
    if (address == MAP_FAILED) {
        error = "IPC bytes cannot be mapped";
        return false;
    }
    holder.maps.emplace_back(address, size);
    file.bytes = {static_cast<const std::uint8_t*>(address), size};
    return true;
}

}  // namespace

BufferListWriter::BufferListWriter() {
    g_variant_builder_init(&m_builder, G_VARIANT_TYPE(kBufferListType));
}

BufferListWriter::~BufferListWriter() {
    if (m_file >= 0) close(m_file);
    // Nothing to clear once the list was ended.
    g_variant_builder_clear(&m_builder);
}

GVariant* BufferListWriter::entry(std::span<const std::string_view> pieces) {
    std::size_t size = 0;
    for (std::string_view piece : pieces)
        size += piece.size();
    if (size >= kInlineBytesLimit && !m_file_failed) {
        if (m_file < 0) m_file = memfd_create("korvane-page-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        bool written = m_file >= 0;
        for (std::string_view piece : pieces)
            written = written && write_all(m_file, piece.data(), piece.size());
        // A write that fails part way leaves the file's end unknown: later buffers go inline.
        if (written) {
            GVariant* in_file =
                g_variant_new("(@ayhtt)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1), 0,
                              static_cast<guint64>(m_file_size), static_cast<guint64>(size));
            m_file_size += size;
            return in_file;
        }
        m_file_failed = true;
    }
    std::string joined;
    std::string_view bytes = pieces.empty() ? std::string_view() : pieces.front();
    if (pieces.size() > 1) {
        joined.reserve(size);
        for (std::string_view piece : pieces)
            joined += piece;
        bytes = joined;
    }
    return g_variant_new("(@ayhtt)",
                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1), -1,
                         guint64{0}, guint64{0});
}

void BufferListWriter::add(const void* data, std::size_t size) {
    const std::string_view bytes(static_cast<const char*>(data), size);
    g_variant_builder_add_value(&m_builder, entry(std::span(&bytes, 1)));
}

GVariant* BufferListWriter::text(const void* data, std::size_t size) {
    const std::string_view bytes(static_cast<const char*>(data), size);
    return entry(std::span(&bytes, 1));
}

GVariant* BufferListWriter::text(std::span<const std::string_view> pieces) {
    return entry(pieces);
}

void BufferListWriter::add_file(int fd, std::size_t size) {
    if (m_file < 0 && !m_file_failed && size >= kInlineBytesLimit) {
        m_file = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        // Later buffers go after its bytes, wherever its writer left the file's offset.
        if (m_file >= 0 && lseek(m_file, static_cast<off_t>(size), SEEK_SET) < 0) {
            close(m_file);
            m_file = -1;
        }
        if (m_file >= 0) {
            g_variant_builder_add(&m_builder, "(@ayhtt)",
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1), 0,
                                  guint64{0}, static_cast<guint64>(size));
            m_file_size = size;
            return;
        }
    }
    void* address = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0) : nullptr;
    if (address == MAP_FAILED) {
        // Unreadable: an empty buffer keeps the list's order.
        add(nullptr, 0);
        return;
    }
    add(address, size);
    if (address != nullptr) munmap(address, size);
}

GVariant* BufferListWriter::finish(GUnixFDList** fds) {
    *fds = nullptr;
    // The file is handle 0 of the message's own list. Should sealing fail, it stays behind and the
    // receiver refuses the buffers that name it.
    if (m_file >= 0 && m_file_size > 0 && fcntl(m_file, F_ADD_SEALS, kSeals) == 0) {
        *fds = g_unix_fd_list_new();
        if (g_unix_fd_list_append(*fds, m_file, nullptr) != 0) g_clear_object(fds);
    }
    if (m_file >= 0) close(m_file);
    m_file = -1;
    return g_variant_builder_end(&m_builder);
}

namespace {

// One entry of kBufferType as it came: its inline bytes (kept inside the message) and where in a file
// it lies.
struct Entry {
    std::span<const std::uint8_t> inline_bytes;
    gint32 handle = -1;
    guint64 offset = 0;
    guint64 size = 0;
};

Entry entry_of(GVariant* entry) {
    Entry out;
    GVariant* inline_bytes = nullptr;
    g_variant_get(entry, "(@ayhtt)", &inline_bytes, &out.handle, &out.offset, &out.size);
    gsize inline_size = 0;
    const void* data = g_variant_get_fixed_array(inline_bytes, &inline_size, 1);
    g_variant_unref(inline_bytes);  // the data stays inside `entry`, which the caller keeps
    out.inline_bytes = {static_cast<const std::uint8_t*>(data), inline_size};
    return out;
}

// The message's files as one read maps them: each once, when an entry first names it.
class MessageFiles {
public:
    MessageFiles(TakenFiles& files, BufferHolder& holder, std::size_t max_total, FilePages pages)
        : m_files(files),
          m_holder(holder),
          m_max_total(max_total),
          m_pages(pages),
          m_mapped(files.fds.size()) {}

    // The file that `handle` names, mapped, or nullptr with the refusal in `error`; `missing` is the
    // refusal of a handle that names no file of the message.
    const MappedFile* file(gint32 handle, const char* missing, std::string& error) {
        if (handle < 0 || static_cast<std::size_t>(handle) >= m_mapped.size()) {
            error = missing;
            return nullptr;
        }
        MappedFile& file = m_mapped[static_cast<std::size_t>(handle)];
        if (!file.mapped) {
            int& fd = m_files.fds[static_cast<std::size_t>(handle)];
            if (!map_sealed(fd, m_holder, m_max_total, held, file, m_pages, error)) return nullptr;
            close(fd);
            fd = -1;
        }
        return &file;
    }

    std::vector<std::span<const std::uint8_t>> mapped() const {
        std::vector<std::span<const std::uint8_t>> out;
        for (const MappedFile& file : m_mapped) {
            if (!file.bytes.empty()) out.push_back(file.bytes);
        }
        return out;
    }

    std::size_t held = 0;  // inline bytes and whole files

private:
    TakenFiles& m_files;
    BufferHolder& m_holder;
    std::size_t m_max_total;
    FilePages m_pages;
    std::vector<MappedFile> m_mapped;
};

bool inside(const MappedFile& file, guint64 offset, guint64 size) {
    return offset <= file.bytes.size() && size <= file.bytes.size() - offset;
}

// Whether two parts of files share a byte: the same file, whichever handle named it.
bool overlap(const MappedFile& a, guint64 a_offset, guint64 a_size, const MappedFile& b, guint64 b_offset,
             guint64 b_size) {
    return a.device == b.device && a.inode == b.inode && a_size > 0 && b_size > 0 &&
           a_offset < b_offset + b_size && b_offset < a_offset + a_size;
}

}  // namespace

void read_in_text(const BufferList& list) {
    if (list.text.empty()) return;
    const auto text = reinterpret_cast<std::uintptr_t>(list.text.data());
    for (const auto& file : list.files) {
        const auto start = reinterpret_cast<std::uintptr_t>(file.data());
        if (text < start || text - start >= file.size() || list.text.size() > file.size() - (text - start))
            continue;
        // From the page the text starts in (the mapping starts a page): the advice takes whole pages.
        const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        const std::uintptr_t first = text & ~(page - 1);
        // Not every kernel knows this advice; the pages then fault in as they are read.
        (void)madvise(reinterpret_cast<void*>(first), text + list.text.size() - first, MADV_POPULATE_READ);
        return;
    }
}

std::optional<BufferList> read_buffer_list(GVariant* list, GUnixFDList* fds, std::size_t max_total,
                                           std::string& error, GVariant* text, FilePages pages) {
    // Taken out first: whatever the outcome, the message holds no descriptor afterwards.
    TakenFiles files;
    if (fds != nullptr) {
        gint count = 0;
        gint* taken = g_unix_fd_list_steal_fds(fds, &count);
        files.fds.assign(taken, taken + count);
        g_free(taken);
    }
    if (list == nullptr || !g_variant_is_of_type(list, G_VARIANT_TYPE(kBufferListType))) {
        error = "IPC bytes are not a buffer list";
        return std::nullopt;
    }
    if (text != nullptr && !g_variant_is_of_type(text, G_VARIANT_TYPE(kBufferType))) {
        error = "IPC text is not a buffer";
        return std::nullopt;
    }
    // Counted from the list's framing alone, before any entry is taken: a page's empty arrays cost
    // this thread an entry each.
    const gsize count = g_variant_n_children(list);
    if (count > kMaxBuffers) {
        error = too_many_buffers();
        return std::nullopt;
    }
    auto holder = std::make_shared<BufferHolder>();
    holder->list = g_variant_ref(list);
    // In serialised form, so that the inline buffers are views into the list's one block.
    g_variant_get_data(list);
    MessageFiles mapped(files, *holder, max_total, pages);
    BufferList out;
    // The text first: a buffer is then checked against it as it comes.
    Entry text_entry;
    const MappedFile* text_file = nullptr;
    if (text != nullptr) {
        holder->text = g_variant_ref(text);
        g_variant_get_data(text);
        text_entry = entry_of(text);
        if (text_entry.handle < 0) {
            out.text = text_entry.inline_bytes;
        } else {
            if (!text_entry.inline_bytes.empty()) {
                error = "IPC text came both inline and in a file";
                return std::nullopt;
            }
            text_file = mapped.file(text_entry.handle,
                                    "IPC text names a file that the message does not carry", error);
            if (text_file == nullptr) return std::nullopt;
            if (!inside(*text_file, text_entry.offset, text_entry.size)) {
                error = "IPC text lies outside its file";
                return std::nullopt;
            }
            out.text = text_file->bytes.subspan(text_entry.offset, text_entry.size);
        }
    }
    std::size_t named = 0;  // the buffers' bytes (two buffers may name the same bytes of a file)
    out.spans.reserve(count);
    for (gsize i = 0; i < count; ++i) {
        GVariant* child = g_variant_get_child_value(list, i);
        const Entry buffer = entry_of(child);
        g_variant_unref(child);  // its bytes stay inside `list`, which the holder keeps
        std::span<const std::uint8_t> bytes;
        if (buffer.handle < 0) {
            if (buffer.inline_bytes.size() > max_total - mapped.held) {
                error = "IPC message is too large";
                return std::nullopt;
            }
            mapped.held += buffer.inline_bytes.size();
            bytes = buffer.inline_bytes;
        } else {
            const MappedFile* file =
                mapped.file(buffer.handle, "IPC bytes name a file that the message does not carry", error);
            if (file == nullptr) return std::nullopt;
            if (!inside(*file, buffer.offset, buffer.size)) {
                error = "IPC bytes lie outside their file";
                return std::nullopt;
            }
            if (text_file != nullptr &&
                overlap(*file, buffer.offset, buffer.size, *text_file, text_entry.offset, text_entry.size)) {
                error = "IPC bytes share their file's bytes with the text";
                return std::nullopt;
            }
            bytes = file->bytes.subspan(buffer.offset, buffer.size);
        }
        if (bytes.size() > max_total - named) {
            error = "IPC message is too large";
            return std::nullopt;
        }
        named += bytes.size();
        out.spans.push_back(bytes);
    }
    out.files = mapped.mapped();
    out.owner = std::move(holder);
    out.held = mapped.held;
    return out;
}

// ---- The calls of one view that wait for their answer ----

PendingCall::PendingCall(std::shared_ptr<PendingCalls> pending, std::size_t bytes)
    : m_pending(std::move(pending)), m_bytes(bytes) {
    ++m_pending->calls;
    m_pending->bytes += bytes;
}

PendingCall::PendingCall(PendingCall&& other) noexcept
    : m_pending(std::move(other.m_pending)), m_bytes(std::exchange(other.m_bytes, 0)) {}

PendingCall& PendingCall::operator=(PendingCall&& other) noexcept {
    if (this != &other) {
        release();
        m_pending = std::move(other.m_pending);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

void PendingCall::release() {
    if (!m_pending) return;
    --m_pending->calls;
    m_pending->bytes -= m_bytes;
    m_pending.reset();
    m_bytes = 0;
}

std::string too_many_buffers() {
    return "IPC message has too many byte buffers (at most " + std::to_string(kMaxBuffers) + ")";
}

std::string too_many_calls(std::size_t calls) {
    return "IPC calls of this page that wait for an answer are too many (at most " + std::to_string(calls) +
           ")";
}

std::string too_many_bytes(std::size_t bytes) {
    return "IPC calls of this page that wait for an answer hold too many bytes (at most " +
           std::to_string(bytes >> 20) + " MiB)";
}

AdmittedCall admit_call(const std::shared_ptr<PendingCalls>& pending, const PendingLimits& limits,
                        GVariant* text, GVariant* list, GUnixFDList* fds, std::size_t max_message,
                        FilePages pages) {
    AdmittedCall call;
    // An inline text is counted before anything is read; one in a file with the file.
    std::size_t text_size = 0;
    if (text != nullptr && g_variant_is_of_type(text, G_VARIANT_TYPE(kBufferType))) {
        GVariant* inline_text = g_variant_get_child_value(text, 0);
        text_size = g_variant_get_size(inline_text);
        g_variant_unref(inline_text);
    }
    // What the calls that wait hold now, and what this one may still bring beside its text.
    const std::size_t room =
        pending->bytes + text_size <= limits.bytes ? limits.bytes - pending->bytes - text_size : 0;
    if (pending->calls >= limits.calls) {
        call.refusal = too_many_calls(limits.calls);
    } else if (pending->bytes + text_size > limits.bytes) {
        call.refusal = too_many_bytes(limits.bytes);
    } else if (text == nullptr) {
        call.refusal = "IPC text is not a buffer";
    } else {
        call.buffers = read_buffer_list(list, fds, std::min(room, max_message), call.refusal, text, pages);
        if (!call.buffers && call.refusal == "IPC message is too large" && room < max_message)
            call.refusal = too_many_bytes(limits.bytes);
    }
    if (!call.buffers && fds != nullptr) {
        // Refused before the list was read: its descriptors go all the same.
        gint count = 0;
        gint* taken = g_unix_fd_list_steal_fds(fds, &count);
        for (gint i = 0; i < count; ++i)
            close(taken[i]);
        g_free(taken);
    }
    call.counted = PendingCall(pending, text_size + (call.buffers ? call.buffers->held : 0));
    return call;
}

}  // namespace korvane::gtk
