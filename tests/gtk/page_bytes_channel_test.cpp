// Bytes beside a page call or an answer (framework/gtk/page_bytes_channel.h), read as the UI process
// reads what a web process sent: only a memfd sealed against every change is mapped, and the bound on
// the bytes holds for files as for inline buffers.
#include "framework/gtk/page_bytes_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace korvane::gtk {
namespace {

constexpr unsigned kAllSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// A memfd holding `size` bytes of `value`, with `seals` added; the caller closes it.
int memfd_with(std::size_t size, std::uint8_t value, unsigned seals) {
    const int fd = memfd_create("page-bytes-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(fd, 0);
    const std::vector<std::uint8_t> bytes(size, value);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    if (seals != 0) EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
    return fd;
}

// A list of one buffer that travels in `fd` (which the list takes over), read with `max_total`.
std::optional<BufferList> read_one_file(int fd, std::size_t max_total, std::string& error) {
    GUnixFDList* fds = g_unix_fd_list_new();
    const int handle = g_unix_fd_list_append(fds, fd, nullptr);
    close(fd);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE(kBufferListType));
    g_variant_builder_add(&builder, "(@ayh)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
                          handle);
    GVariant* list = g_variant_ref_sink(g_variant_builder_end(&builder));
    auto read = read_buffer_list(list, fds, max_total, error);
    g_variant_unref(list);
    g_object_unref(fds);
    return read;
}

// A file that is not shared memory answers F_GET_SEALS with an error, not with seals: it could be
// changed or cut short under the reader's mapping (the reader would die of SIGBUS), so it is refused
// like a memfd that lacks any one seal.
TEST(PageBytesChannel, OnlyAMemfdSealedAgainstEveryChangeIsMapped) {
    test::TempFolder dir("korvane-page-bytes");
    const struct {
        const char* what;
        std::function<int()> open;
        bool accepted;
    } cases[] = {
        {"a memfd with every seal", [] { return memfd_with(100000, 7, kAllSeals); }, true},
        {"a plain file",
         [&] {
             const std::string path = (dir.path() / "plain").string();
             const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
             const std::vector<std::uint8_t> bytes(100000, 7);
             EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
             return fd;
         },
         false},
        {"a memfd without seals", [] { return memfd_with(100000, 7, 0); }, false},
        {"a memfd that may shrink", [] { return memfd_with(100000, 7, kAllSeals & ~F_SEAL_SHRINK); }, false},
        {"a memfd that may grow", [] { return memfd_with(100000, 7, kAllSeals & ~F_SEAL_GROW); }, false},
        {"a memfd that may be written", [] { return memfd_with(100000, 7, kAllSeals & ~F_SEAL_WRITE); },
         false},
        {"a memfd that may get other seals", [] { return memfd_with(100000, 7, kAllSeals & ~F_SEAL_SEAL); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        auto read = read_one_file(c.open(), std::size_t{1} << 20, error);
        if (!c.accepted) {
            EXPECT_FALSE(read.has_value());
            EXPECT_EQ(error, "IPC bytes came in a file that is not sealed");
            continue;
        }
        ASSERT_TRUE(read.has_value()) << error;
        ASSERT_EQ(read->spans.size(), 1u);
        EXPECT_EQ(read->spans[0].size(), 100000u);
        EXPECT_EQ(read->spans[0][99999], 7);
    }
}

// The bound on a list's bytes counts a sealed file's size before it is mapped.
TEST(PageBytesChannel, ASealedFileBeyondTheBoundIsRefused) {
    std::string error;
    EXPECT_TRUE(read_one_file(memfd_with(100000, 1, kAllSeals), 100000, error).has_value()) << error;
    EXPECT_FALSE(read_one_file(memfd_with(100001, 1, kAllSeals), 100000, error).has_value());
    EXPECT_EQ(error, "IPC message is too large");
}

}  // namespace
}  // namespace korvane::gtk
