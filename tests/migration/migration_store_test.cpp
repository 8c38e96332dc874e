/*
 * Tests the disk side of a migration: deriving its folders, appending and reading back staged
 * chunks, and replacing JSON files atomically. The chunk rules build on each other: a chunk may
 * extend the file from its exact end or repeat bytes already stored, and other offsets or contents
 * are errors. Failures are checked by their MIGRATION_ code, and files are read back to show what
 * a refused or failed call left behind. Disk faults come from fake system calls that share the
 * global g_fail_at with the tests: a test sets the failing step, makes one call and resets it to
 * None.
 */
#include "migration/migration_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sha256.h"
#include "store_fixture.h"

namespace korvane::migration {
namespace {

using testing::StoreTest;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}
std::string hex_of(std::string_view text) {
    return korvane::sha256_hex(text);
}

TEST(MigrationStore, StorageRootLiesBelowTheDataFolderAndIsNotCreated) {
    auto root = migration_storage_root(fs::path("/nonexistent/data"));
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(*root, fs::path("/nonexistent/data/desktop-offline"));
    EXPECT_FALSE(fs::exists(*root));

    // The incoming error text is replaced, not passed on: "no folder" goes in and the fixed code
    // comes out.
    auto unavailable = migration_storage_root(Result<fs::path>(Err("no folder")));
    ASSERT_FALSE(unavailable.has_value());
    EXPECT_EQ(unavailable.error(), "MIGRATION_STORAGE_UNAVAILABLE");
}

TEST(MigrationStore, StagingFolderNeedsThirtyTwoHexDigits) {
    // The last character of the trailing-space case and the "../" case both sit in strings of
    // exactly 32 characters, so a length check alone would let them through. The second would then
    // climb out of the staging folder.
    static const struct {
        std::string run_id;
        bool accepted;
    } cases[] = {
        {"0123456789abcdef0123456789abcdef", true},   {"0123456789ABCDEF0123456789ABCDEF", true},
        {"0123456789abcdef0123456789abcde", false},    // 31
        {"0123456789abcdef0123456789abcdef0", false},  // 33
        {"g123456789abcdef0123456789abcdef", false},  {"0123456789abcdef0123456789abcde ", false},
        {"../456789abcdef0123456789abcdef0", false},  {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.run_id);
        auto dir = migration_staging_dir("/r", c.run_id);
        if (c.accepted) {
            ASSERT_TRUE(dir.has_value());
            // The id is used as given. Uppercase digits are accepted and not folded to lowercase,
            // so the folder name keeps the caller's spelling.
            EXPECT_EQ(*dir, fs::path("/r/staging") / c.run_id);
        } else {
            ASSERT_FALSE(dir.has_value());
            EXPECT_EQ(dir.error(), "MIGRATION_INVALID_RUN");
        }
    }
}

class ChunkTest : public StoreTest {
protected:
    fs::path blob() const { return m_data_dir / "blob-0.bin"; }
    // Supplies a matching checksum, so tests of offsets and contents cannot fail at the checksum
    // step instead.
    Result<void> append(std::uint64_t offset, std::string_view chunk) {
        return append(offset, chunk, hex_of(chunk));
    }
    Result<void> append(std::uint64_t offset, std::string_view chunk, const std::string& checksum) {
        auto bytes = bytes_of(chunk);
        return append_staged_chunk(blob(), offset, bytes, checksum);
    }
};

TEST_F(ChunkTest, ResentChunkIsHarmlessAndChangedBytesConflict) {
    ASSERT_TRUE(append(0, "chunk-A").has_value());
    EXPECT_EQ(read_text(blob()), "chunk-A");

    EXPECT_TRUE(append(0, "chunk-A").has_value());
    EXPECT_EQ(read_text(blob()), "chunk-A");

    auto changed = append(0, "chunk-B");
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error(), "MIGRATION_CHUNK_CONFLICT");

    // "chunk-A" is 7 bytes long, so offset 7 is the exact end and the chunk extends the file.
    ASSERT_TRUE(append(7, "-next").has_value());
    // Bytes 3 to 9 of "chunk-A-next" are "nk-A-ne". The range crosses the old boundary at 7, so a
    // resend is compared with the stored bytes and not with the chunks as they were first cut.
    EXPECT_TRUE(append(3, "nk-A-ne").has_value());  // a resend starting inside earlier chunks
    EXPECT_EQ(read_text(blob()), "chunk-A-next");
}

TEST_F(ChunkTest, ChunkReachingPastTheEndConflictsAndRewritesNothing) {
    ASSERT_TRUE(append(0, "abcdef").has_value());
    // The chunk covers bytes 4 to 8 of a 6-byte file. Its first two bytes match the stored "ef",
    // yet the two new ones are not added: a chunk either lies wholly inside the file or starts at
    // its end.
    auto outcome = append(4, "efgh");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "MIGRATION_CHUNK_CONFLICT");
    EXPECT_EQ(read_text(blob()), "abcdef");
}

TEST_F(ChunkTest, ResendAfterATornWriteConflicts) {
    // A crash in the middle of an append leaves a prefix of the chunk at the end of the file.
    write_text(blob(), "head-" + std::string("tail-par"));
    // The file holds 13 bytes and this chunk would end at 14. The 8 bytes already there match, but
    // the missing last one is not filled in, so an interrupted append is reported as a conflict
    // and not silently completed.
    auto outcome = append(5, "tail-part");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "MIGRATION_CHUNK_CONFLICT");
    EXPECT_EQ(read_text(blob()), "head-tail-par");
}

TEST_F(ChunkTest, OffsetPastTheEndIsAGapAndLeavesAnEmptyFile) {
    auto outcome = append(1, "x");
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "MIGRATION_CHUNK_GAP");
    // The file is created before the offset is compared with its size of 0, so a refused gap still
    // leaves the file behind, unlike a chunk refused for its checksum or size.
    EXPECT_EQ(read_text(blob()), "");
}

TEST_F(ChunkTest, RefusesBadChunksBeforeOpeningTheFile) {
    std::string largest(kChunkLimit, 'z');
    std::string too_large(kChunkLimit + 1, 'z');
    std::string upper = hex_of("data");
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // The oversized chunk carries its correct checksum, so its size is the sole reason for
    // refusal. The other cases stay within the limit and fail on the checksum, which must be
    // lowercase and belong to these bytes.
    static const struct {
        const char* name;
        std::string chunk;
        std::string checksum;
    } cases[] = {
        {"uppercase checksum", "data", upper},
        {"short checksum", "data", hex_of("data").substr(1)},
        {"checksum of other bytes", "data", hex_of("date")},
        {"empty checksum", "data", ""},
        {"one byte over the limit", too_large, hex_of(too_large)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = append(0, c.chunk, c.checksum);
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), "MIGRATION_CHUNK_INVALID");
        EXPECT_FALSE(fs::exists(blob()));
    }
    // The limit is inclusive. Offset 0 works here because none of the refused chunks created the
    // file.
    EXPECT_TRUE(append(0, largest).has_value());
    EXPECT_EQ(fs::file_size(blob()), kChunkLimit);
}

TEST_F(ChunkTest, EmptyChunkAtTheEndChangesNothing) {
    ASSERT_TRUE(append(0, "abc").has_value());
    EXPECT_EQ(hex_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_TRUE(append(3, "").has_value());
    // An empty range inside the file has no bytes to compare, so it passes as a resend.
    EXPECT_TRUE(append(1, "").has_value());
    EXPECT_EQ(read_text(blob()), "abc");
}

TEST_F(ChunkTest, FileThatCannotBeOpenedIsAWriteFailure) {
    auto bytes = bytes_of("x");
    // The append creates a missing file but not a missing parent folder.
    auto outcome = append_staged_chunk(m_data_dir / "missing-folder" / "blob-0.bin", 0, bytes, hex_of("x"));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "MIGRATION_WRITE_FAILED");
}

TEST_F(StoreTest, ReadsExactlyTheRequestedRange) {
    fs::path file = m_data_dir / "manifest.json";
    write_text(file, "0123456789abcd");  // 14 bytes
    // An offset equal to the size is valid for a length of 0, but 15 is already past the end even
    // with nothing to read. UINT64_MAX + 1 wraps to 0, so a plain check of offset + length against
    // 14 would wrongly accept that case.
    static const struct {
        std::uint64_t offset;
        std::uint64_t length;
        const char* expected;  // null: an error
        const char* error;
    } cases[] = {
        {0, 14, "0123456789abcd", nullptr},
        {10, 4, "abcd", nullptr},
        {14, 0, "", nullptr},
        {10, 5, nullptr, "MIGRATION_CHUNK_INVALID"},
        {15, 0, nullptr, "MIGRATION_CHUNK_INVALID"},
        {UINT64_MAX, 1, nullptr, "MIGRATION_CHUNK_INVALID"},
        {0, kChunkLimit + 1, nullptr, "MIGRATION_CHUNK_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.length);
        auto bytes = read_staged_chunk(file, c.offset, c.length);
        if (c.expected != nullptr) {
            ASSERT_TRUE(bytes.has_value()) << bytes.error();
            const fw::Bytes read = std::move(*bytes).take();
            EXPECT_EQ(std::string(read.begin(), read.end()), c.expected);
        } else {
            ASSERT_FALSE(bytes.has_value());
            EXPECT_EQ(bytes.error(), c.error);
        }
    }
}

// A chunk past the answer's in-memory part is copied by the kernel into the answer's shared file.
TEST_F(StoreTest, AChunkPastTheInMemoryPartIsReadIntoTheAnswersFile) {
    fs::path file = m_data_dir / "blob-1.bin";
    std::string text(300000, '\0');
    // The pattern repeats after 256 bytes, because 13 is odd. The read at 1000 starts 232 bytes
    // into a period, with byte value 200 (13000 mod 256), so a copy that wrongly began at offset 0
    // would not match.
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(i * 13);
    write_text(file, text);
    auto bytes = read_staged_chunk(file, 1000, kChunkLimit);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_GE(bytes->file(), 0);
    EXPECT_EQ(bytes->size(), kChunkLimit);
    // Taking the bytes moves out of the answer, so its descriptor and size are checked before
    // this.
    const fw::Bytes read = std::move(*bytes).take();
    EXPECT_EQ(std::string(read.begin(), read.end()), text.substr(1000, kChunkLimit));
}

TEST_F(StoreTest, ReadOfAMissingFileFailsUnlessTheLengthIsRefusedFirst) {
    auto missing = read_staged_chunk(m_data_dir / "blob-9.bin", 0, 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "MIGRATION_READ_FAILED");

    // The same missing file gives a different code here, which shows that the length is checked
    // before the file is opened.
    auto too_long = read_staged_chunk(m_data_dir / "blob-9.bin", 0, kChunkLimit + 1);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error(), "MIGRATION_CHUNK_INVALID");
}

TEST_F(StoreTest, AtomicWriteLeavesOnlyTheCompactTarget) {
    fs::path target = m_root / "pending.json";
    Json value = Json::object();
    // Keys are added as b, a, nested and expected back in that order, so the writer must keep
    // insertion order and not sort. The ü must come out as itself, not as an escape.
    value["b"] = "text with \"quotes\" and ü";
    value["a"] = Json::array({1, 2.5, nullptr, true});
    value["nested"] = Json::object({{"z", 1}, {"y", Json::object()}});

    // Looks at the next value without using it up. If it returns 5, the two writes take 5 and 6
    // and the next look gives 7; a call that consumed a value would make the difference 3.
    std::uint64_t counter = next_atomic_write_counter();
    ASSERT_TRUE(write_json_atomic(target, value).has_value());
    ASSERT_TRUE(write_json_atomic(target, value).has_value());
    // One counter for the process: the two writes drew consecutive values.
    EXPECT_EQ(next_atomic_write_counter(), counter + 2);

    EXPECT_EQ(read_text(target),
              R"({"b":"text with \"quotes\" and ü","a":[1,2.5,null,true],"nested":{"z":1,"y":{}}})");
    EXPECT_EQ(entries(m_root), std::vector<std::string>{"pending.json"});
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreTest, TemporaryFileIsASiblingNamedAfterProcessAndCounter) {
    // The .json extension is replaced, not kept. Staying in the target's folder keeps the final
    // rename within one directory, as a rename cannot cross file systems.
    fs::path temp = atomic_temp_path(m_root / "pending.json", 7);
    EXPECT_EQ(temp, m_root / ("pending." + std::to_string(::getpid()) + ".7.tmp"));

    // An existing file of the next temporary name is never written through.
    fs::path target = m_root / "pending.json";
    write_text(target, "old");
    // Must be worked out before the write below, which uses up this counter value.
    fs::path blocked = atomic_temp_path(target, next_atomic_write_counter());
    block_next_atomic_write(target);
    auto outcome = write_json_atomic(target, Json::object());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), "MIGRATION_STORAGE_UNAVAILABLE");
    EXPECT_EQ(read_text(target), "old");
    // The blocking file is still there and still empty: the failed write neither filled it nor
    // removed it as its own temporary.
    EXPECT_EQ(read_text(blocked), "");

    // The counter moved on, so the next write is not blocked.
    EXPECT_TRUE(write_json_atomic(target, Json::object()).has_value());
    EXPECT_EQ(read_text(target), "{}");
}

TEST_F(StoreTest, AtomicWriteRefusesPathsWithoutAUsableParent) {
    auto relative = write_json_atomic("pending.json", Json::object());
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error(), "MIGRATION_INVALID_PATH");

    // A regular file stands where the parent folder should be, so the path is well formed but
    // unusable, which gives a different code from the relative path above.
    write_text(m_data_dir / "a-file", "");
    auto under_file = write_json_atomic(m_data_dir / "a-file" / "pending.json", Json::object());
    ASSERT_FALSE(under_file.has_value());
    EXPECT_EQ(under_file.error(), "MIGRATION_STORAGE_UNAVAILABLE");
}

// System calls that fail at one chosen step of an atomic write.
enum class FailAt { None, Write, FileFsync, Rename, FolderOpen, FolderFsync };
// The fakes have the signatures of the real calls and so no parameter for the failing step; they
// read it here. Left set, it would also affect later tests that use them.
FailAt g_fail_at = FailAt::None;

int fake_open(const char* path, int flags, mode_t mode) {
    // O_DIRECTORY tells the folder open from the opening of the file itself, which must still
    // succeed for the write to get this far. The comma expression sets errno and then returns -1.
    if (g_fail_at == FailAt::FolderOpen && (flags & O_DIRECTORY)) return errno = EACCES, -1;
    return ::open(path, flags, mode);
}
ssize_t fake_write(int fd, const void* data, std::size_t size) {
    if (g_fail_at == FailAt::Write) {
        // A torn write: half the bytes reach the temporary file, then the disk is full.
        static bool wrote_half = false;
        // Calls work in pairs: the first writes half, the second fails and returns the flag to
        // false for the next case. This relies on the caller retrying after a short write; a
        // caller that stopped there would leave the flag set and upset the next test.
        wrote_half = !wrote_half;
        if (wrote_half) return ::write(fd, data, size / 2);
        return errno = ENOSPC, -1;
    }
    return ::write(fd, data, size);
}
int fake_fsync(int fd) {
    struct stat info {};
    ::fstat(fd, &info);
    // File and folder flushes go through the same call, so the descriptor's type decides which of
    // the two steps is failing.
    bool folder = S_ISDIR(info.st_mode);
    if ((g_fail_at == FailAt::FileFsync && !folder) || (g_fail_at == FailAt::FolderFsync && folder)) {
        return errno = EIO, -1;
    }
    return ::fsync(fd);
}
int fake_rename(const char* from, const char* to) {
    if (g_fail_at == FailAt::Rename) return errno = EXDEV, -1;
    return ::rename(from, to);
}

TEST_F(StoreTest, FailedWriteKeepsTheOldFileAndRemovesTheTemporary) {
    static const struct {
        FailAt step;
        const char* expected_content;  // what the target holds afterwards
    } cases[] = {
        {FailAt::Write, R"({"version":1})"},
        {FailAt::FileFsync, R"({"version":1})"},
        {FailAt::Rename, R"({"version":1})"},
        // The rename happened before the folder flush failed: the new content is in place.
        {FailAt::FolderOpen, R"({"version":2})"},
        {FailAt::FolderFsync, R"({"version":2})"},
    };
    // close and unlink are the real calls, so cleanup after a simulated failure actually happens
    // on disk.
    const FileOps ops{fake_open, fake_write, fake_fsync, fake_rename, ::close, ::unlink};
    fs::path target = m_root / "qualification.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        g_fail_at = FailAt::None;
        // With no step set the fakes pass through to the system, so each case starts from version
        // 1 whatever the previous one left.
        ASSERT_TRUE(write_json_atomic(target, Json{{"version", 1}}, ops).has_value());

        g_fail_at = c.step;
        auto outcome = write_json_atomic(target, Json{{"version", 2}}, ops);
        // Reset before the assertions, because a failing ASSERT leaves the test at once and would
        // skip a later reset.
        g_fail_at = FailAt::None;
        ASSERT_FALSE(outcome.has_value());
        // The code is the same before and after the rename, so a caller cannot conclude from it
        // that the old content is still in place.
        EXPECT_EQ(outcome.error(), "MIGRATION_WRITE_FAILED");
        EXPECT_EQ(read_text(target), c.expected_content);
        EXPECT_EQ(entries(m_root), std::vector<std::string>{"qualification.json"});
    }
}

TEST_F(ChunkTest, FailedAppendTakesBackItsOwnBytesSoTheRunCanGoOn) {
    // Chunks of 64 KiB, as the page sends them; a full disk takes half of one, then refuses the rest.
    const std::string first(65536, 'a');
    const std::string second(65536, 'b');
    const std::string third(65536, 'c');
    ASSERT_TRUE(append(0, first).has_value());

    const FileOps ops{fake_open, fake_write, fake_fsync, fake_rename, ::close, ::unlink};
    // The two steps leave different amounts to take back: the failed write has added 32768 bytes,
    // the failed flush all 65536. If the half chunk stayed, the file would hold 98304 bytes and a
    // retry at 65536 would reach past its end and be refused as a conflict, blocking the run.
    for (FailAt step : {FailAt::Write, FailAt::FileFsync}) {
        SCOPED_TRACE(static_cast<int>(step));
        const auto bytes = bytes_of(second);
        g_fail_at = step;
        auto failed = append_staged_chunk(blob(), first.size(), bytes, hex_of(second), ops);
        g_fail_at = FailAt::None;
        ASSERT_FALSE(failed.has_value());
        EXPECT_EQ(failed.error(), "MIGRATION_WRITE_FAILED");
        // Back to the size before this append, the earlier chunk untouched.
        const std::optional<std::string> stored = read_text(blob());
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->size(), first.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print 64 KiB of text.
        EXPECT_TRUE(*stored == first) << "the earlier chunk changed";
    }

    // Space freed: the same chunk and the next one go through.
    ASSERT_TRUE(append(first.size(), second).has_value());
    ASSERT_TRUE(append(first.size() + second.size(), third).has_value());
    EXPECT_TRUE(read_text(blob()) == first + second + third);
}

TEST_F(StoreTest, FileExistsWhenItsMetadataCanBeRead) {
    EXPECT_FALSE(file_exists(m_root / "activated.json"));
    write_text(m_root / "activated.json", "");
    EXPECT_TRUE(file_exists(m_root / "activated.json"));
    // The link itself exists but its target does not. The check follows links, so a dangling one
    // counts as missing, while the empty file above counts as present.
    fs::create_directory_symlink(m_data_dir / "nowhere", m_root / "dangling");
    EXPECT_FALSE(file_exists(m_root / "dangling"));
}

}  // namespace
}  // namespace korvane::migration
