// Bytes beside a page call or an answer (framework/gtk/page_bytes_channel.h), read as the UI process
// reads what a web process sent: only a memfd sealed against every change is mapped, and the bound on
// the bytes holds for files as for inline buffers.
#include "framework/gtk/page_bytes_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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
    if (seals != 0) {
        EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
    }
    return fd;
}

struct FilePart {
    gint32 handle;
    guint64 offset;
    guint64 size;
};

// A list of buffers in the file `fd` (which the list takes over), read with `max_total`; without
// `parts`, one buffer of the whole file.
std::optional<BufferList> read_file_parts(int fd, std::size_t max_total, std::string& error,
                                          std::vector<FilePart> parts = {}) {
    GUnixFDList* fds = g_unix_fd_list_new();
    const int handle = g_unix_fd_list_append(fds, fd, nullptr);
    struct stat st {};
    fstat(fd, &st);
    close(fd);
    if (parts.empty()) parts.push_back({handle, 0, static_cast<guint64>(st.st_size)});
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE(kBufferListType));
    for (const FilePart& part : parts) {
        g_variant_builder_add(&builder, "(@ayhtt)",
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1), part.handle,
                              part.offset, part.size);
    }
    GVariant* list = g_variant_ref_sink(g_variant_builder_end(&builder));
    auto read = read_buffer_list(list, fds, max_total, error);
    // Taken out of the message, whatever the outcome.
    EXPECT_EQ(g_unix_fd_list_get_length(fds), 0);
    g_variant_unref(list);
    g_object_unref(fds);
    return read;
}

std::optional<BufferList> read_one_file(int fd, std::size_t max_total, std::string& error) {
    return read_file_parts(fd, max_total, error);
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

// The bound on a list's bytes counts a sealed file's size before it is mapped, the whole file even
// when its buffers name only a little of it.
TEST(PageBytesChannel, ASealedFileBeyondTheBoundIsRefused) {
    std::string error;
    EXPECT_TRUE(read_one_file(memfd_with(100000, 1, kAllSeals), 100000, error).has_value()) << error;
    EXPECT_FALSE(read_one_file(memfd_with(100001, 1, kAllSeals), 100000, error).has_value());
    EXPECT_EQ(error, "IPC message is too large");
    error.clear();
    EXPECT_FALSE(read_file_parts(memfd_with(100001, 1, kAllSeals), 100000, error, {{0, 0, 10}}).has_value());
    EXPECT_EQ(error, "IPC message is too large");
}

// Every large buffer of a message goes into one file, so a message carries one descriptor however
// many buffers it holds; each comes back where it was, among the inline ones.
TEST(PageBytesChannel, LargeBuffersShareOneFile) {
    std::vector<std::vector<std::uint8_t>> sent;
    BufferListWriter writer;
    for (std::size_t i = 0; i < 300; ++i) {
        sent.emplace_back(i % 3 == 0 ? 10 : kInlineBytesLimit + i, static_cast<std::uint8_t>(i));
        writer.add(sent.back().data(), sent.back().size());
    }
    GUnixFDList* fds = nullptr;
    GVariant* list = g_variant_ref_sink(writer.finish(&fds));
    ASSERT_NE(fds, nullptr);
    EXPECT_EQ(g_unix_fd_list_get_length(fds), 1);
    std::string error;
    auto read = read_buffer_list(list, fds, std::size_t{160} << 20, error);
    ASSERT_TRUE(read.has_value()) << error;
    ASSERT_EQ(read->spans.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_TRUE(std::equal(read->spans[i].begin(), read->spans[i].end(), sent[i].begin(), sent[i].end()))
            << i;
    }
    g_variant_unref(list);
    g_object_unref(fds);

    // Small buffers alone need no file.
    BufferListWriter small;
    small.add(sent[0].data(), sent[0].size());
    GVariant* inline_list = g_variant_ref_sink(small.finish(&fds));
    EXPECT_EQ(fds, nullptr);
    g_variant_unref(inline_list);
}

// A list holds at most kMaxBuffers buffers: one more is refused before any entry is looked at (a first
// entry that names no file of the message is not what the refusal speaks of), and its descriptors go
// all the same. A page's empty arrays would each be an entry that the reader takes in turn.
TEST(PageBytesChannel, AListHoldsAtMostABoundedNumberOfBuffers) {
    const std::vector<std::uint8_t> large(kInlineBytesLimit, 3);
    const struct {
        const char* what;
        std::size_t empty;    // empty buffers after the first
        gint32 first_handle;  // the first buffer's file: 0 the message's, 1 none of it
        bool taken;
    } cases[] = {
        {"the bound", kMaxBuffers - 1, 0, true},
        {"one more", kMaxBuffers, 0, false},
        {"one more, the first naming no file", kMaxBuffers, 1, false},
        {"200,000", 200000, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BufferListWriter writer;
        writer.add(large.data(), large.size());  // into the message's file
        GUnixFDList* fds = nullptr;
        GVariant* written = g_variant_ref_sink(writer.finish(&fds));
        ASSERT_NE(fds, nullptr);
        // The same list with its first entry's handle as the case says, and the empty ones after it.
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE(kBufferListType));
        g_variant_builder_add(&builder, "(@ayhtt)",
                              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1), c.first_handle,
                              guint64{0}, static_cast<guint64>(large.size()));
        for (std::size_t i = 0; i < c.empty; ++i) {
            g_variant_builder_add(&builder, "(@ayhtt)",
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1), -1,
                                  guint64{0}, guint64{0});
        }
        GVariant* list = g_variant_ref_sink(g_variant_builder_end(&builder));
        std::string error;
        auto read = read_buffer_list(list, fds, std::size_t{160} << 20, error);
        EXPECT_EQ(g_unix_fd_list_get_length(fds), 0);
        if (c.taken) {
            ASSERT_TRUE(read.has_value()) << error;
            ASSERT_EQ(read->spans.size(), kMaxBuffers);
            EXPECT_TRUE(std::equal(read->spans[0].begin(), read->spans[0].end(), large.begin(), large.end()));
        } else {
            EXPECT_FALSE(read.has_value());
            EXPECT_EQ(error, too_many_buffers());
            EXPECT_EQ(error, "IPC message has too many byte buffers (at most 4096)");
        }
        g_variant_unref(list);
        g_variant_unref(written);
        g_object_unref(fds);
    }
}

// An answer's memfd that its command wrote goes as the message's file itself, sealed (the very file:
// its own descriptor sees the seals), and reads back as it was written; a second one, or a small one,
// has its bytes added as any buffer's.
TEST(PageBytesChannel, AWrittenFileGoesAsTheMessagesFileWithoutACopy) {
    const std::size_t size = kInlineBytesLimit + 4097;
    const int written = memfd_with(size, 0x5A, 0);
    const int second = memfd_with(kInlineBytesLimit, 0x11, 0);
    const int small = memfd_with(10, 0x22, 0);
    BufferListWriter writer;
    writer.add_file(written, size);
    writer.add_file(second, kInlineBytesLimit);
    writer.add_file(small, 10);
    GUnixFDList* fds = nullptr;
    GVariant* list = g_variant_ref_sink(writer.finish(&fds));
    ASSERT_NE(fds, nullptr);
    EXPECT_EQ(g_unix_fd_list_get_length(fds), 1);
    EXPECT_EQ(static_cast<unsigned>(fcntl(written, F_GET_SEALS)) & kAllSeals, kAllSeals);
    EXPECT_EQ(fcntl(second, F_GET_SEALS), 0);  // copied into the answer's file, left as it was
    std::string error;
    auto read = read_buffer_list(list, fds, std::size_t{160} << 20, error);
    ASSERT_TRUE(read.has_value()) << error;
    ASSERT_EQ(read->spans.size(), 3u);
    const auto all = [](std::span<const std::uint8_t> bytes, std::size_t length, std::uint8_t value) {
        return bytes.size() == length &&
               std::all_of(bytes.begin(), bytes.end(), [value](std::uint8_t b) { return b == value; });
    };
    EXPECT_TRUE(all(read->spans[0], size, 0x5A));
    EXPECT_TRUE(all(read->spans[1], kInlineBytesLimit, 0x11));
    EXPECT_TRUE(all(read->spans[2], 10, 0x22));
    g_variant_unref(list);
    g_object_unref(fds);
    for (int fd : {written, second, small})
        close(fd);
}

// A buffer names bytes inside a file that the message carries; anything else is refused. Two buffers
// may name the same bytes, and they count twice towards the bound.
TEST(PageBytesChannel, ABufferOutsideItsFileIsRefused) {
    const struct {
        const char* what;
        std::vector<FilePart> parts;
        std::size_t max_total;
        const char* error;  // nullptr: read
    } cases[] = {
        {"two parts", {{0, 0, 50000}, {0, 50000, 50000}}, 100000, nullptr},
        {"the same part twice", {{0, 0, 60000}, {0, 0, 60000}}, 100000, "IPC message is too large"},
        {"past the end", {{0, 50000, 50001}}, 1 << 20, "IPC bytes lie outside their file"},
        {"an offset past the end", {{0, 100001, 0}}, 1 << 20, "IPC bytes lie outside their file"},
        {"a size that wraps around", {{0, 1, ~guint64{0}}}, 1 << 20, "IPC bytes lie outside their file"},
        {"a file the message lacks",
         {{1, 0, 10}},
         1 << 20,
         "IPC bytes name a file that the message does not carry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        auto read = read_file_parts(memfd_with(100000, 3, kAllSeals), c.max_total, error, c.parts);
        if (c.error == nullptr) {
            ASSERT_TRUE(read.has_value()) << error;
            EXPECT_EQ(read->spans.size(), c.parts.size());
        } else {
            EXPECT_FALSE(read.has_value());
            EXPECT_EQ(error, c.error);
        }
    }
}

// One buffer of a list: a part of the list's file (handle 0) or inline bytes of `size`.
struct Part {
    bool in_file;
    guint64 offset;
    guint64 size;
};

// A buffer list of `parts`, with the file `fd` (taken over; -1 for none) as handle 0.
struct ListParts {
    GVariant* list = nullptr;
    GUnixFDList* fds = nullptr;
    ListParts(int fd, const std::vector<Part>& parts) {
        fds = g_unix_fd_list_new();
        if (fd >= 0) {
            g_unix_fd_list_append(fds, fd, nullptr);
            close(fd);
        }
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE(kBufferListType));
        for (const Part& part : parts) {
            const std::vector<std::uint8_t> bytes(part.in_file ? 0 : part.size, 9);
            g_variant_builder_add(
                &builder, "(@ayhtt)",
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1),
                part.in_file ? 0 : -1, part.in_file ? part.offset : 0, part.in_file ? part.size : 0);
        }
        list = g_variant_ref_sink(g_variant_builder_end(&builder));
    }
    ListParts(const ListParts&) = delete;
    ListParts& operator=(const ListParts&) = delete;
    ~ListParts() {
        g_variant_unref(list);
        g_object_unref(fds);
    }
};

// A sealed file whose buffers name little of it is held whole by its mapping: the bound counts the
// whole file, and inline bytes beside it count on top, whether they come before the file or after.
TEST(PageBytesChannel, AFileMostlyUnnamedCountsWholeBesideInlineBytesPastTheBound) {
    // 90,000 bytes of which the list names 10, and 20,000 inline: 20,010 named, 110,000 held.
    const Part named{true, 0, 10};
    const Part inline_bytes{false, 0, 20000};
    const struct {
        const char* what;
        std::vector<Part> parts;
        std::size_t max_total;
        bool accepted;
    } cases[] = {
        {"within the bound", {named, inline_bytes}, 110000, true},
        {"inline bytes after the file, past the bound", {named, inline_bytes}, 100000, false},
        {"inline bytes before the file, past the bound", {inline_bytes, named}, 100000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ListParts parts(memfd_with(90000, 1, kAllSeals), c.parts);
        std::string error;
        auto read = read_buffer_list(parts.list, parts.fds, c.max_total, error);
        if (!c.accepted) {
            EXPECT_FALSE(read.has_value());
            EXPECT_EQ(error, "IPC message is too large");
            continue;
        }
        ASSERT_TRUE(read.has_value()) << error;
        EXPECT_EQ(read->held, 110000u);
        ASSERT_EQ(read->spans.size(), 2u);
        EXPECT_EQ(read->spans[0].size() + read->spans[1].size(), 20010u);
    }
}

// A call's text entry of `size` inline bytes.
GVariant* inline_text(std::size_t size) {
    const std::string text(size, 't');
    return g_variant_ref_sink(
        g_variant_new("(@ayhtt)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, text.data(), text.size(), 1),
                      -1, guint64{0}, guint64{0}));
}

// A large text goes into the message's one file beside the large buffers, a small one inline; both
// read back whole, and the markers' buffers are the list's alone.
TEST(PageBytesChannel, ALargeTextTravelsInTheFileOfTheBuffers) {
    for (const std::size_t size : {std::size_t{100}, kInlineBytesLimit, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        std::string text(size, 'x');
        text.front() = '{';
        text.back() = '}';
        const std::vector<std::uint8_t> buffer(kInlineBytesLimit + 1, 4);
        BufferListWriter writer;
        writer.add(buffer.data(), buffer.size());
        GVariant* entry = g_variant_ref_sink(writer.text(text.data(), text.size()));
        GUnixFDList* fds = nullptr;
        GVariant* list = g_variant_ref_sink(writer.finish(&fds));
        ASSERT_NE(fds, nullptr);
        EXPECT_EQ(g_unix_fd_list_get_length(fds), 1);
        gint32 handle = 0;
        g_variant_get_child(entry, 1, "h", &handle);
        EXPECT_EQ(handle >= 0, size >= kInlineBytesLimit);
        std::string error;
        auto read = read_buffer_list(list, fds, std::size_t{160} << 20, error, entry);
        ASSERT_TRUE(read.has_value()) << error;
        EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(read->text.data()), read->text.size()),
                  text);
        ASSERT_EQ(read->spans.size(), 1u);
        EXPECT_EQ(read->spans[0].size(), buffer.size());
        // The file holds the buffer and a large text; an inline text is its message's.
        EXPECT_EQ(read->held, buffer.size() + (handle >= 0 ? size : 0));
        g_variant_unref(list);
        g_variant_unref(entry);
        g_object_unref(fds);
    }
}

// A text in a file is read only from a sealed file the message carries, inside it, within the bound,
// without inline bytes of its own, and apart from every buffer of the list (the same file named by a
// second handle included): anything else, which only a web process running other code sends, is
// refused.
TEST(PageBytesChannel, AForgedTextInAFileIsRefused) {
    const guint64 size = 100000;
    const struct {
        const char* what;
        unsigned seals;
        FilePart text;
        bool text_inline_too;
        std::vector<FilePart> buffers;
        bool second_handle;  // the same file again as handle 1
        std::size_t max_total;
        const char* error;  // nullptr: read
    } cases[] = {
        {"beside its buffers", kAllSeals, {0, 0, 60000}, false, {{0, 60000, 40000}}, false, 1 << 20, nullptr},
        {"the file unsealed",
         0,
         {0, 0, 60000},
         false,
         {},
         false,
         1 << 20,
         "IPC bytes came in a file that is not sealed"},
        {"the file may be written",
         kAllSeals & ~F_SEAL_WRITE,
         {0, 0, 60000},
         false,
         {},
         false,
         1 << 20,
         "IPC bytes came in a file that is not sealed"},
        {"a file the message lacks",
         kAllSeals,
         {1, 0, 10},
         false,
         {},
         false,
         1 << 20,
         "IPC text names a file that the message does not carry"},
        {"longer than the file",
         kAllSeals,
         {0, 50000, 50001},
         false,
         {},
         false,
         1 << 20,
         "IPC text lies outside its file"},
        {"a size that wraps around",
         kAllSeals,
         {0, 1, ~guint64{0}},
         false,
         {},
         false,
         1 << 20,
         "IPC text lies outside its file"},
        {"the file past the bound",
         kAllSeals,
         {0, 0, 10},
         false,
         {},
         false,
         size - 1,
         "IPC message is too large"},
        {"inline bytes too",
         kAllSeals,
         {0, 0, 60000},
         true,
         {},
         false,
         1 << 20,
         "IPC text came both inline and in a file"},
        {"a buffer inside the text",
         kAllSeals,
         {0, 0, 60000},
         false,
         {{0, 100, 10}},
         false,
         1 << 20,
         "IPC bytes share their file's bytes with the text"},
        {"a buffer over its end",
         kAllSeals,
         {0, 0, 60000},
         false,
         {{0, 59999, 2}},
         false,
         1 << 20,
         "IPC bytes share their file's bytes with the text"},
        {"a buffer around it",
         kAllSeals,
         {0, 10, 10},
         false,
         {{0, 0, size}},
         false,
         1 << 20,
         "IPC bytes share their file's bytes with the text"},
        {"the text's bytes by a second handle",
         kAllSeals,
         {0, 0, 60000},
         false,
         {{1, 0, 10}},
         true,
         1 << 20,
         "IPC bytes share their file's bytes with the text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = memfd_with(size, '7', c.seals);
        GUnixFDList* fds = g_unix_fd_list_new();
        g_unix_fd_list_append(fds, fd, nullptr);
        if (c.second_handle) g_unix_fd_list_append(fds, fd, nullptr);
        close(fd);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE(kBufferListType));
        for (const FilePart& part : c.buffers) {
            g_variant_builder_add(&builder, "(@ayhtt)",
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1), part.handle,
                                  part.offset, part.size);
        }
        GVariant* list = g_variant_ref_sink(g_variant_builder_end(&builder));
        const std::string inline_bytes = c.text_inline_too ? "{}" : "";
        GVariant* text = g_variant_ref_sink(g_variant_new(
            "(@ayhtt)",
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, inline_bytes.data(), inline_bytes.size(), 1),
            c.text.handle, c.text.offset, c.text.size));
        std::string error;
        auto read = read_buffer_list(list, fds, c.max_total, error, text, FilePages::Later);
        EXPECT_EQ(g_unix_fd_list_get_length(fds), 0);
        if (c.error == nullptr) {
            ASSERT_TRUE(read.has_value()) << error;
            read_in_text(*read);
            EXPECT_EQ(read->text.size(), c.text.size);
            EXPECT_EQ(read->text.back(), '7');
            EXPECT_EQ(read->held, size);
        } else {
            EXPECT_FALSE(read.has_value());
            EXPECT_EQ(error, c.error);
        }
        g_variant_unref(text);
        g_variant_unref(list);
        g_object_unref(fds);
    }
}

// A view's waiting calls count what each holds, whole files included, so that files which name a
// byte each cannot hold more than the bound between them; a call beyond it is refused before its
// file is mapped, and one answered makes room again.
TEST(PageBytesChannel, WaitingCallsCountTheWholeFilesTheyMap) {
    const PendingLimits limits{4, std::size_t{1} << 20};
    auto pending = std::make_shared<PendingCalls>();
    GVariant* text = inline_text(100);
    GVariant* small_text = inline_text(10);
    const auto admit = [&] {
        ListParts parts(memfd_with(400000, 2, kAllSeals), {{true, 0, 1}});
        return admit_call(pending, limits, text, parts.list, parts.fds, std::size_t{160} << 20);
    };
    std::vector<AdmittedCall> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back(admit());
    EXPECT_TRUE(calls[0].buffers.has_value()) << calls[0].refusal;
    EXPECT_TRUE(calls[1].buffers.has_value()) << calls[1].refusal;
    ASSERT_FALSE(calls[2].buffers.has_value());
    EXPECT_EQ(calls[2].refusal,
              "IPC calls of this page that wait for an answer hold too many bytes (at most 1 MiB)");
    // Each accepted call counts its text and its whole file; the refused one its text, until it goes.
    EXPECT_EQ(calls[0].counted.bytes(), 400100u);
    EXPECT_EQ(calls[2].counted.bytes(), 100u);
    EXPECT_EQ(pending->calls, 3u);
    EXPECT_EQ(pending->bytes, 2 * 400100u + 100u);
    calls.pop_back();
    calls.erase(calls.begin());
    EXPECT_EQ(pending->bytes, 400100u);
    EXPECT_TRUE(admit().buffers.has_value());

    // Beyond the number of calls, refused however small.
    std::vector<AdmittedCall> small;
    for (int i = 0; i < 3; ++i) {
        ListParts none(-1, {});
        small.push_back(admit_call(pending, limits, small_text, none.list, none.fds, std::size_t{160} << 20));
    }
    EXPECT_TRUE(small[2].buffers.has_value());
    ListParts none(-1, {});
    const AdmittedCall over =
        admit_call(pending, limits, small_text, none.list, none.fds, std::size_t{160} << 20);
    EXPECT_FALSE(over.buffers.has_value());
    EXPECT_EQ(over.refusal, "IPC calls of this page that wait for an answer are too many (at most 4)");
    g_variant_unref(small_text);
    g_variant_unref(text);
}

// A text in the message's file counts with the file, as the file's bytes: a large text brings no
// inline bytes, and a file that does not fit what the view's waiting calls may still hold is refused
// before it is mapped.
TEST(PageBytesChannel, AWaitingCallCountsItsTextsFileWhole) {
    const PendingLimits limits{4, std::size_t{1} << 20};
    auto pending = std::make_shared<PendingCalls>();
    const auto admit = [&](std::size_t file_size) {
        ListParts parts(memfd_with(file_size, '1', kAllSeals), {});
        GVariant* text = g_variant_ref_sink(
            g_variant_new("(@ayhtt)", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1), 0,
                          guint64{0}, guint64{10}));
        AdmittedCall call = admit_call(pending, limits, text, parts.list, parts.fds, std::size_t{160} << 20,
                                       FilePages::Later);
        g_variant_unref(text);
        return call;
    };
    AdmittedCall first = admit(600000);
    ASSERT_TRUE(first.buffers.has_value()) << first.refusal;
    EXPECT_EQ(first.counted.bytes(), 600000u);
    EXPECT_EQ(first.buffers->text.size(), 10u);
    const AdmittedCall second = admit(600000);
    EXPECT_FALSE(second.buffers.has_value());
    EXPECT_EQ(second.refusal,
              "IPC calls of this page that wait for an answer hold too many bytes (at most 1 MiB)");
    EXPECT_EQ(second.counted.bytes(), 0u);
}

// ---- What a read reads in ahead ----

// How many pages of `bytes` this process's page tables map now (/proc/self/pagemap: bit 63 of each
// page's entry says it is present), whether the file behind them holds them or not.
std::size_t pages_mapped(std::span<const std::uint8_t> bytes) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(bytes.data()) / page;
    const auto last = (reinterpret_cast<std::uintptr_t>(bytes.data()) + bytes.size() - 1) / page;
    std::vector<std::uint64_t> entries(last - first + 1);
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const auto size = static_cast<ssize_t>(entries.size() * sizeof(std::uint64_t));
    EXPECT_EQ(pread(fd, entries.data(), static_cast<std::size_t>(size),
                    static_cast<off_t>(first * sizeof(std::uint64_t))),
              size);
    close(fd);
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(),
                                                  [](std::uint64_t entry) { return (entry >> 63) != 0; }));
}

// A call's text is read whole by the worker that splits it, so its pages are read in ahead, in one
// go; the bytes beside it are read, if at all, by the command that takes them, once it is known, so
// none of their pages is read in with the text's, whether the text shares their file or came inline.
// (The buffer lies 4 MiB into the file, apart from the pages around the text that a fault maps too.)
TEST(PageBytesChannel, ReadingInTheTextReadsInNoPageOfTheBuffers) {
    const guint64 text_size = 100000;
    const guint64 buffer_at = guint64{4} << 20;
    const guint64 buffer_size = guint64{8} << 20;
    for (const bool text_in_file : {true, false}) {
        SCOPED_TRACE(text_in_file ? "the text in the buffer's file" : "the text inline");
        ListParts parts(memfd_with(buffer_at + buffer_size, '7', kAllSeals),
                        {{true, buffer_at, buffer_size}});
        const std::string inline_bytes = text_in_file ? "" : std::string(text_size, '7');
        GVariant* text = g_variant_ref_sink(g_variant_new(
            "(@ayhtt)",
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, inline_bytes.data(), inline_bytes.size(), 1),
            text_in_file ? 0 : -1, guint64{0}, text_in_file ? text_size : guint64{0}));
        std::string error;
        auto read =
            read_buffer_list(parts.list, parts.fds, std::size_t{160} << 20, error, text, FilePages::Later);
        g_variant_unref(text);
        ASSERT_TRUE(read.has_value()) << error;
        ASSERT_EQ(read->spans.size(), 1u);
        // Mapped only, as a large call's files are.
        EXPECT_EQ(pages_mapped(read->spans[0]), 0u);
        if (text_in_file) {
            EXPECT_EQ(pages_mapped(read->text), 0u);
        }
        read_in_text(*read);
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        // The file's text starts a page: so many pages hold it. An inline one is its message's.
        if (text_in_file) {
            EXPECT_EQ(pages_mapped(read->text), (text_size + page - 1) / page);
        }
        EXPECT_EQ(pages_mapped(read->spans[0]), 0u);
        EXPECT_EQ(read->spans[0].back(), '7');
    }
}

}  // namespace
}  // namespace korvane::gtk
