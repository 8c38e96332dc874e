/*
 * Drives the atomic writer, the bounded reader and the clean-up of abandoned temporaries against
 * files in a folder made for each test. A failure is staged by handing the writer a FileOps table
 * in which one system call is replaced by a function that sets errno and returns -1. The tests
 * then look at the error and the step it names, the bytes at the target, and the names left in the
 * folder. Recorded names and scripted answers live in globals or statics, so a test sets them
 * before the call that uses them.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The folder sits in an optional so that SetUp can create it and TearDown can end it; m_dir and
// m_target are plain paths into it and are of no use once it is reset.
class AtomicFileTest : public testing::Test {
protected:
    void SetUp() override {
        m_dir = m_folder.emplace("korvane-atomic").path();
        m_target = m_dir / "desktop-settings.json";
    }
    void TearDown() override { m_folder.reset(); }

    // directory_iterator gives names in no fixed order, so they are sorted to compare equal to a
    // literal list. A forgotten temporary shows up as an extra name.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Dereferences the read without a check, so the target must exist and be readable when this is
    // called.
    std::string content() const { return *read_file(m_target); }

    std::optional<test::TempFolder> m_folder;
    fs::path m_dir;
    fs::path m_target;
};

// The system's open is variadic and does not fit a pointer to a three-argument function; this
// gives it a fixed signature.
int real_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

std::vector<std::string> g_opened;
int recording_open(const char* path, int flags, mode_t mode) {
    // The last path component alone is kept, so expectations do not depend on where the temporary
    // folder lies.
    g_opened.push_back(fs::path(path).filename().string());
    return ::open(path, flags, mode);
}
int fail_open(const char*, int, mode_t) {
    // The comma sets errno first and then yields -1, the way a failed system call reports; the
    // other failing functions do the same.
    return errno = EACCES, -1;
}
ssize_t fail_write(int, const void*, std::size_t) {
    return errno = ENOSPC, -1;
}
// Writes part of the bytes, then runs out of room, as a filling disk does.
ssize_t partial_then_fail_write(int fd, const void* data, std::size_t size) {
    // Flips on each call: the first writes half, say 50000 of 100000 bytes, and the second fails.
    // After an even number of calls it is false again, so the next file starts with a partial
    // write too.
    static thread_local bool wrote_once = false;
    wrote_once = !wrote_once;
    if (!wrote_once) return errno = ENOSPC, -1;
    return ::write(fd, data, size / 2);
}
int fail_fsync(int) {
    return errno = EIO, -1;
}
int fail_rename(const char*, const char*) {
    return errno = EXDEV, -1;
}

TEST_F(AtomicFileTest, FailingStepLeavesTheOldFileWholeAndNoTemporaryBehind) {
    using enum AtomicWriteStep;
    // Each row swaps one call and leaves the real unlink in, so a temporary can really be removed.
    // A failed flush of the file is expected as Fill, like a failed write, since both come before
    // the rename.
    static const struct {
        const char* what;
        FileOps ops;
        int code;
        AtomicWriteStep step;
    } cases[] = {
        {"create", {fail_open, ::write, ::fsync, ::rename, ::close, ::unlink}, EACCES, Create},
        {"write", {real_open, fail_write, ::fsync, ::rename, ::close, ::unlink}, ENOSPC, Fill},
        {"partial write",
         {real_open, partial_then_fail_write, ::fsync, ::rename, ::close, ::unlink},
         ENOSPC,
         Fill},
        {"flush", {real_open, ::write, fail_fsync, ::rename, ::close, ::unlink}, EIO, Fill},
        {"rename", {real_open, ::write, ::fsync, fail_rename, ::close, ::unlink}, EXDEV, Rename},
    };
    // Written with the default options, so the rows start from an intact old file; a row that
    // damaged it would also fail the rows after it.
    ASSERT_TRUE(write_file_atomically(m_target, "{\"old\":true}"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AtomicWriteOptions options;
        // The options take the address of the row, so the table has to outlive the write.
        options.ops = &c.ops;
        auto saved = write_file_atomically(m_target, std::string(100000, 'x'), options);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().error.text, system_error_text(c.code));
        EXPECT_EQ(saved.error().step, c.step);
        EXPECT_EQ(content(), "{\"old\":true}");
        EXPECT_EQ(entries(), std::vector<std::string>{"desktop-settings.json"});
    }
}

TEST_F(AtomicFileTest, ReplacesTheTargetThroughANumberedSibling) {
    // A counter of its own, starting at 0, makes the names predictable: the first write takes
    // number 0, the second number 1.
    std::atomic<std::uint64_t> counter{0};
    const FileOps recording{recording_open, ::write, ::fsync, ::rename, ::close, ::unlink};
    AtomicWriteOptions options;
    options.counter = &counter;
    options.ops = &recording;
    // The list is global and could still hold names from an earlier round when the tests are
    // repeated in one process.
    g_opened.clear();

    ASSERT_TRUE(write_file_atomically(m_target, "first", options));
    ASSERT_TRUE(write_file_atomically(m_target, "second", options));
    EXPECT_EQ(content(), "second");
    EXPECT_EQ(entries(), std::vector<std::string>{"desktop-settings.json"});
    const std::string pid = std::to_string(::getpid());
    // Every write flushes the folder after its rename: it opens the folder itself.
    EXPECT_EQ(g_opened, (std::vector<std::string>{
                            "desktop-settings.json." + pid + ".0.tmp", m_dir.filename().string(),
                            "desktop-settings.json." + pid + ".1.tmp", m_dir.filename().string()}));
    EXPECT_EQ(counter.load(), 2u);
}

TEST_F(AtomicFileTest, StaleTemporaryFailsOneSaveAndIsRemovedSoTheNextSucceeds) {
    std::atomic<std::uint64_t> counter{0};
    AtomicWriteOptions options;
    options.counter = &counter;
    // With the counter at 0, this is exactly the name the first write will want.
    std::ofstream(atomic_temp_path(m_target, ::getpid(), 0)) << "stale";

    auto first = write_file_atomically(m_target, "new", options);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().error.text, system_error_text(EEXIST));
    EXPECT_EQ(first.error().step, AtomicWriteStep::Create);
    // Neither file is there: the failed write removed the leftover, and the target was never
    // created.
    EXPECT_TRUE(entries().empty());

    ASSERT_TRUE(write_file_atomically(m_target, "new", options));
    EXPECT_EQ(content(), "new");
}

// The rename is done when the folder's flush fails: the target holds the new bytes, and the error
// says that only their name may not last. A file system that cannot flush a folder at all is no
// failure.
TEST_F(AtomicFileTest, AFailedFolderFlushIsReportedWithTheNewBytesInPlace) {
    // Static, because a lambda that becomes a plain function pointer cannot capture. It is read at
    // each call, so one table serves both halves of the test.
    static int s_folder_error = 0;
    static const FileOps folder_flush_fails{real_open,
                                            ::write,
                                            [](int fd) -> int {
                                                struct stat info {};
                                                // Files and folders are flushed through the same
                                                // function, so the descriptor's type tells them
                                                // apart: the temporary gets a true flush, and the
                                                // folder's fails.
                                                if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode))
                                                    return errno = s_folder_error, -1;
                                                return ::fsync(fd);
                                            },
                                            ::rename,
                                            ::close,
                                            ::unlink};
    AtomicWriteOptions options;
    options.ops = &folder_flush_fails;

    s_folder_error = EIO;
    auto failed = write_file_atomically(m_target, "new", options);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, AtomicWriteStep::FolderFlush);
    EXPECT_EQ(failed.error().error.text, system_error_text(EIO));
    EXPECT_EQ(content(), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"desktop-settings.json"});

    // fsync gives EINVAL for a descriptor that does not support flushing, so the write is expected
    // to succeed, unlike with EIO above.
    s_folder_error = EINVAL;
    EXPECT_TRUE(write_file_atomically(m_target, "newer", options));
    EXPECT_EQ(content(), "newer");
}

// The caller's rule names the temporary; what already stands at that name is never written through,
// and fails the write, fails it and goes, or goes first, as the caller asks.
TEST_F(AtomicFileTest, TheCallersRuleNamesTheTemporaryAndDecidesWhatALeftoverDoes) {
    // Leaves out the number, so the writes of this process share one name: process 4242 gets
    // ".desktop-settings.json.4242". That makes the collision with the leftover certain.
    const TempPathRule hidden = [](const fs::path& target, long pid, std::uint64_t) {
        return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(pid));
    };
    const fs::path temp = hidden(m_target, ::getpid(), 0);
    const fs::path victim = m_dir / "victim";
    static const struct {
        TempLeftover leftover;
        bool written;
        bool leftover_stays;
    } cases[] = {
        {TempLeftover::FailsTheWrite, false, true},
        {TempLeftover::FailsTheWriteAndGoes, false, false},
        {TempLeftover::RemovedFirst, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.leftover));
        std::ofstream(m_target) << "old";
        std::ofstream(victim) << "precious";
        // The first row leaves its link in place, and create_symlink fails when the name is taken.
        // Removing a link does not touch the file behind it.
        fs::remove(temp);
        // A link rather than a plain file shows whether the writer opens what stands there: if it
        // followed the link, the victim's text would change.
        fs::create_symlink(victim, temp);
        AtomicWriteOptions options;
        options.temp_path = hidden;
        options.leftover = c.leftover;
        auto written = write_file_atomically(m_target, "new", options);
        EXPECT_EQ(written.has_value(), c.written);
        if (!written) {
            EXPECT_EQ(written.error().step, AtomicWriteStep::Create);
        }
        EXPECT_EQ(content(), c.written ? "new" : "old");
        EXPECT_EQ(*read_file(victim), "precious");
        // symlink_status looks at the link itself; a check that followed it would ask about the
        // victim, which exists in every row.
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(temp)), c.leftover_stays);
    }
}

TEST_F(AtomicFileTest, ReadFileTellsAMissingFileApart) {
    auto missing = read_file(m_dir / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());

    auto folder = read_file(m_dir);  // reading a folder fails differently
    ASSERT_FALSE(folder);
    EXPECT_FALSE(folder.error().is_not_found());
    EXPECT_EQ(folder.error().text, system_error_text(EISDIR));

    std::string bytes(200000, '\0');
    // Steps of 7 wrap at 256 and, 7 being odd, pass through all byte values, zero and line breaks
    // included: index 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(write_file_atomically(m_target, bytes));
    EXPECT_EQ(content(), bytes);
}

// A FIFO planted at the path is refused at once instead of waited on, and a file past the bound is
// refused rather than read into memory.
TEST_F(AtomicFileTest, ReadFileRefusesAFifoAndAFileBeyondItsBound) {
    const std::filesystem::path fifo = m_dir / "planted";
    // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
    // reader that waited would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto planted = read_file(fifo);
    ASSERT_FALSE(planted);
    EXPECT_EQ(planted.error().text, "not a regular file");

    ASSERT_TRUE(write_file_atomically(m_target, std::string(70000, 'x')));
    // The bound is inclusive: 70000 bytes pass with a bound of 70000 and are refused with 69999.
    EXPECT_EQ(read_file(m_target, 70000)->size(), 70000u);
    auto large = read_file(m_target, 69999);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().code, EFBIG);
}

// The answers a scripted write gives in turn (a negative one: EINTR) and what it took.
struct ScriptedWrite {
    // Static, since write is handed over as a plain function with no object behind it; what one
    // script leaves here is still there for the next.
    static inline std::vector<ssize_t> answers;
    static inline std::string written;
    static ssize_t write(int, const void* data, std::size_t size) {
        if (answers.empty()) return 0;
        const ssize_t answer = answers.front();
        answers.erase(answers.begin());
        if (answer < 0) {
            errno = EINTR;
            return -1;
        }
        // Takes no more than it is offered, so an answer of 100 with four bytes left takes four.
        const std::size_t taken = std::min(size, static_cast<std::size_t>(answer));
        written.append(static_cast<const char*>(data), taken);
        return static_cast<ssize_t>(taken);
    }
};

// Short writes and EINTR are written on; a write that answers 0 fails instead of being tried for
// ever.
TEST(WriteAll, GoesOnAfterShortWritesAndInterruptionsAndStopsAtAZeroWrite) {
    // Takes "ab", is interrupted, takes "c", then takes the remaining "defg". The descriptor 7 is
    // never used, as the scripted write ignores it.
    ScriptedWrite::answers = {2, -1, 1, 100};
    EXPECT_EQ(write_all(7, "abcdefg", ScriptedWrite::write), 0);
    EXPECT_EQ(ScriptedWrite::written, "abcdefg");

    // One answer takes "abc"; after that the script is empty and the next call returns 0, which
    // has to come back as EIO.
    ScriptedWrite::answers = {3};
    ScriptedWrite::written.clear();
    EXPECT_EQ(write_all(7, "abcdefg", ScriptedWrite::write), EIO);
    EXPECT_EQ(ScriptedWrite::written, "abc");
}

TEST(TempFileOwner, ReadsTheProcessIdOfExactlyTheWritersNames) {
    // The writer's own name reads back.
    EXPECT_EQ(temp_file_owner(atomic_temp_path("desktop-settings.json", 4242, 7).filename().string(),
                              "desktop-settings.json"),
              std::optional<long>(4242));
    // Near misses of prefix.pid.number.tmp: signs, leading zeros, a zero id, missing or extra
    // parts and an empty prefix are refused. The number may reach 18446744073709551615, the
    // largest 64-bit value, and one more is refused.
    static const struct {
        const char* name;
        const char* prefix;
        long owner;  // 0: not a temporary of that prefix
    } cases[] = {
        {"desktop-settings.json.1.0.tmp", "desktop-settings.json", 1},
        {"manifest.77.18446744073709551615.tmp", "manifest", 77},
        {"manifest-descriptor.77.0.tmp", "manifest", 0},
        {"desktop-settings.json.77.0.tmp", "desktop-settings", 0},
        {"desktop-settings.json.77.tmp", "desktop-settings.json", 0},
        {"desktop-settings.json.77.0.tmp~", "desktop-settings.json", 0},
        {"desktop-settings.json.077.0.tmp", "desktop-settings.json", 0},
        {"desktop-settings.json.77.00.tmp", "desktop-settings.json", 0},
        {"desktop-settings.json.+77.0.tmp", "desktop-settings.json", 0},
        {"desktop-settings.json.-77.0.tmp", "desktop-settings.json", 0},
        {"desktop-settings.json.0.0.tmp", "desktop-settings.json", 0},
        {"desktop-settings.json.77.0.1.tmp", "desktop-settings.json", 0},
        {"desktop-settings.json..0.tmp", "desktop-settings.json", 0},
        {"desktop-settings.json.99999999999999999999.0.tmp", "desktop-settings.json", 0},
        {"desktop-settings.json.77.18446744073709551616.tmp", "desktop-settings.json", 0},
        {".77.0.tmp", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<long> owner = temp_file_owner(c.name, c.prefix);
        EXPECT_EQ(owner.value_or(0), c.owner);
    }
}

TEST(TempFileOwner, OwnProcessRunsAndAnIdAbovePidMaxDoesNot) {
    EXPECT_TRUE(process_is_running(::getpid()));
    long limit = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> limit;
    ASSERT_GT(limit, 0);
    // Linux hands out ids below pid_max, so the limit itself belongs to no process.
    EXPECT_FALSE(process_is_running(limit));
    // To kill(), 0 means the caller's process group and -1 every process it may signal, so neither
    // may pass for a process id.
    EXPECT_FALSE(process_is_running(0));
    EXPECT_FALSE(process_is_running(-1));
}

// A temporary goes only when no process of its id runs and it has not changed for a while: the file
// of a writer this process can see, and that of one it cannot (another process namespace, another
// machine on a shared home folder), stays; a crashed writer's goes once it is old enough.
TEST_F(AtomicFileTest, TheSweepRemovesOnlyTemporariesOfEndedWritersThatStoppedChanging) {
    using std::chrono::hours;
    using std::chrono::minutes;
    long pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    ASSERT_GT(pid_max, 0);
    const long ended = pid_max;  // no process ever has it
    // The ages of 59 and 61 minutes below sit on either side of this limit; if it changes, the
    // build stops here until the table is adapted.
    static_assert(kStaleTempAge == minutes(60));
    const struct {
        const char* what;
        long owner;
        std::chrono::seconds age;
        bool removed;
    } cases[] = {
        {"a writer of this process", ::getpid(), hours(24), false},
        {"another running process's writer", ::getppid(), hours(24), false},
        {"an unseen writer at work", ended, minutes(0), false},
        {"an unseen writer between two writes", ended, minutes(59), false},
        {"a crashed writer's", ended, minutes(61), true},
        {"a crashed writer's long ago", ended, hours(24 * 365), true},
        {"a writer whose clock is ahead of this one", ended, -hours(1), false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The row's index serves as the number, so rows with the same owner still get different
        // names.
        const fs::path temp = atomic_temp_path(m_target, cases[i].owner, i);
        std::ofstream(temp) << "partial";
        // Set after the write, which would itself renew the file's time.
        test::set_file_age(temp, cases[i].age);
    }
    constexpr std::string_view kPrefixes[] = {"desktop-settings.json"};
    const std::size_t expected =
        std::count_if(std::begin(cases), std::end(cases), [](const auto& c) { return c.removed; });
    EXPECT_EQ(remove_stale_temp_files(m_dir, kPrefixes), expected);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        // Checks the files one by one, since the count alone would also match if the wrong two had
        // gone.
        EXPECT_EQ(fs::exists(atomic_temp_path(m_target, cases[i].owner, i)), !cases[i].removed);
    }
}

}  // namespace
}  // namespace korvane
