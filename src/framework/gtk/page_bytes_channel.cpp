#include "framework/gtk/page_bytes_channel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace korvane::gtk {

namespace {

constexpr unsigned kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// A sealed memfd holding the bytes; -1 when one cannot be made.
int sealed_memfd(const void* data, std::size_t size) {
    const int fd = memfd_create("korvane-page-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    const auto* at = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t written = write(fd, at, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            close(fd);
            return -1;
        }
        at += written;
        left -= static_cast<std::size_t>(written);
    }
    if (fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// What a read buffer list keeps alive: the message's list (inline buffers) and the mappings.
struct BufferHolder {
    GVariant* list = nullptr;
    std::vector<std::pair<void*, std::size_t>> maps;
    BufferHolder() = default;
    BufferHolder(const BufferHolder&) = delete;
    BufferHolder& operator=(const BufferHolder&) = delete;
    ~BufferHolder() {
        for (auto [address, size] : maps)
            munmap(address, size);
        if (list != nullptr) g_variant_unref(list);
    }
};

}  // namespace

void add_buffer(GVariantBuilder* builder, GUnixFDList* fds, const void* data, std::size_t size) {
    if (size >= kInlineBytesLimit) {
        const int fd = sealed_memfd(data, size);
        if (fd >= 0) {
            const int index = g_unix_fd_list_append(fds, fd, nullptr);
            close(fd);
            if (index >= 0) {
                g_variant_builder_add(builder, "(@ayh)",
                                      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1), index);
                return;
            }
        }
    }
    g_variant_builder_add(builder, "(@ayh)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1),
                          -1);
}

std::optional<BufferList> read_buffer_list(GVariant* list, GUnixFDList* fds, std::size_t max_total,
                                           std::string& error) {
    if (list == nullptr || !g_variant_is_of_type(list, G_VARIANT_TYPE(kBufferListType))) {
        error = "IPC bytes are not a buffer list";
        return std::nullopt;
    }
    auto holder = std::make_shared<BufferHolder>();
    holder->list = g_variant_ref(list);
    // In serialised form, so that the inline buffers are views into the list's one block.
    g_variant_get_data(list);
    BufferList out;
    std::size_t total = 0;
    const gsize count = g_variant_n_children(list);
    for (gsize i = 0; i < count; ++i) {
        GVariant* inline_bytes = nullptr;
        gint32 handle = -1;
        g_variant_get_child(list, i, "(@ayh)", &inline_bytes, &handle);
        gsize size = 0;
        const void* data = g_variant_get_fixed_array(inline_bytes, &size, 1);
        g_variant_unref(inline_bytes);  // the data stays inside `list`, which the holder keeps
        if (handle >= 0) {
            const int fd = fds != nullptr ? g_unix_fd_list_get(fds, handle, nullptr) : -1;
            struct stat st {};
            // A file that is not shared memory (a plain file on disk) answers -1: it has no seals, and
            // its sender could change it or cut it short under the mapping.
            const int seals = fd >= 0 ? fcntl(fd, F_GET_SEALS) : -1;
            const bool sealed = seals != -1 && (static_cast<unsigned>(seals) & kSeals) == kSeals &&
                                fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
            if (!sealed || st.st_size < 0) {
                if (fd >= 0) close(fd);
                error = "IPC bytes came in a file that is not sealed";
                return std::nullopt;
            }
            size = static_cast<gsize>(st.st_size);
            if (size > max_total - total) {
                close(fd);
                error = "IPC message is too large";
                return std::nullopt;
            }
            data = nullptr;
            if (size > 0) {
                // Every page is read once, whole: mapped in one go rather than one fault per page.
                void* mapped = mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
                if (mapped == MAP_FAILED) {
                    close(fd);
                    error = "IPC bytes cannot be mapped";
                    return std::nullopt;
                }
                holder->maps.emplace_back(mapped, size);
                data = mapped;
            }
            close(fd);
        } else if (size > max_total - total) {
            error = "IPC message is too large";
            return std::nullopt;
        }
        total += size;
        out.spans.emplace_back(static_cast<const std::uint8_t*>(data), size);
    }
    out.owner = std::move(holder);
    return out;
}

}  // namespace korvane::gtk
