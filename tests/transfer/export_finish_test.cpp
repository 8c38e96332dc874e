// Finishing a local export: the copy into Downloads under a free name and its reveal, the open in
// place and its retained folder, the checks before and after the copy, failures at each file stage
// leaving nothing behind, and an identity change or sweep while a copy is under way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "base/diagnostics.h"
#include "base/sha256.h"
#include "export_fixture.h"
#include "session/login_state.h"
#include "support/file_size_limit.h"
#include "transfer/downloads_folder.h"

namespace korvane::transfer::testing {
namespace {

TEST(DownloadNameCandidate, KeepsTheExtensionAfterTheNumber) {
    static const struct {
        std::string name;
        unsigned n;
        std::string candidate;
    } cases[] = {
        {"report.pdf", 0, "report.pdf"},
        {"report.pdf", 1, "report (1).pdf"},
        {"report.pdf", 2, "report (2).pdf"},
        {"archive.tar.gz", 1, "archive.tar (1).gz"},
        {"notes", 1, "notes (1)"},
        {"notes.", 1, "notes (1)."},
        {"notes.", 12, "notes (12)."},
        {".profile", 1, ".profile (1)"},
        {"..x", 3, ". (3).x"},
        {"报告.pdf", 9999, "报告 (9999).pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + std::to_string(c.n));
        EXPECT_EQ(download_name_candidate(c.name, c.n), c.candidate);
    }
}

class ExportFinishTest : public ExportTest {
protected:
    void TearDown() override {
        m_gate.release();
        ExportTest::TearDown();
    }
    // Starts again with the copy held at its first block.
    void start_gated() {
        LocalExportOptions options;
        options.on_copy_progress = [this](std::uint64_t) { m_gate.on_progress(); };
        start(std::move(options));
    }
    std::string staged(const std::string& name, const std::vector<std::uint8_t>& bytes,
                       bool download = true) {
        const std::string id = begin_ok(name, bytes.size(), download);
        write_all(id, bytes);
        return id;
    }

    CopyGate m_gate;
};

TEST_F(ExportFinishTest, CopiesEachSizeIntoDownloadsAndRevealsIt) {
    for (std::size_t size : {0u, 1u, 262'144u, 262'145u, 5u * 1024 * 1024}) {
        SCOPED_TRACE(size);
        const std::string name = "file-" + std::to_string(size) + ".bin";
        const std::vector<std::uint8_t> bytes = pattern_bytes(size);
        const std::string id = staged(name, bytes);
        headless::Answer answer = finish(id);
        ASSERT_TRUE(answer.ok()) << answer.error_text();
        EXPECT_EQ(answer.result, "null");
        EXPECT_EQ(sha256_hex(read_whole(downloads() / name)), sha256_hex(bytes));
        EXPECT_FALSE(fs::exists(exports_root() / id));
        ASSERT_FALSE(backend().revealed_paths().empty());
        EXPECT_EQ(backend().revealed_paths().back(), fs::canonical(downloads() / name).string());
        EXPECT_EQ(finish(id).error_text(), "DESKTOP_LOCAL_FILE_MISSING");
    }
    EXPECT_EQ(live_count(), 0u);
}

TEST_F(ExportFinishTest, TakesTheFirstFreeNameAndNeverOverwrites) {
    static const struct {
        std::string name;
        std::vector<std::string> taken;
        std::string expected;
    } cases[] = {
        {"report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf"},
        {".profile", {".profile"}, ".profile (1)"},
        {"notes", {"notes"}, "notes (1)"},
        {"notes.", {"notes."}, "notes (1)."},
        {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (1).gz"},
        {"  spaced  ", {}, "  spaced  "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& taken : c.taken)
            std::ofstream(downloads() / taken) << "theirs";
        const std::string id = staged(c.name, {'o', 'u', 'r', 's'});
        ASSERT_TRUE(finish(id).ok());
        EXPECT_EQ(read_whole(downloads() / c.expected), "ours");
        for (const std::string& taken : c.taken)
            EXPECT_EQ(read_whole(downloads() / taken), "theirs");
    }
}

TEST_F(ExportFinishTest, NameTakenTenThousandTimesIsExhausted) {
    for (unsigned n = 0; n < kDownloadNameCandidates; ++n)
        std::ofstream(downloads() / download_name_candidate("x.txt", n));
    const std::string id = staged("x.txt", {1});
    EXPECT_EQ(finish(id).error_text(), "DESKTOP_LOCAL_FILE_NAME_EXHAUSTED");
    EXPECT_FALSE(fs::exists(exports_root() / id));
    EXPECT_EQ(folder_names(downloads()).size(), kDownloadNameCandidates);

    // The last candidate freed is the one taken.
    fs::remove(downloads() / "x (9999).txt");
    ASSERT_TRUE(finish(staged("x.txt", {1})).ok());
    EXPECT_EQ(fs::file_size(downloads() / "x (9999).txt"), 1u);
}

TEST_F(ExportFinishTest, RefusedFinishLeavesTheExportToItsOwner) {
    const std::string id = staged("a.txt", {1, 2});
    EXPECT_EQ(finish(id, "quick-add").error_text(), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
    EXPECT_EQ(finish(id, "main", m_generation + 1).error_text(), "DESKTOP_GENERATION_CHANGED");
    EXPECT_EQ(finish("no-such-id").error_text(), "DESKTOP_LOCAL_FILE_MISSING");
    EXPECT_EQ(live_count(), 1u);
    EXPECT_TRUE(finish(id).ok());
}

TEST_F(ExportFinishTest, MissingBytesEndTheExport) {
    const std::string id = begin_ok("a.txt", 3);
    ASSERT_TRUE(write(id, 0, {1}).ok());
    EXPECT_EQ(finish(id).error_text(), "DESKTOP_LOCAL_FILE_INCOMPLETE");
    EXPECT_FALSE(fs::exists(exports_root() / id));
    EXPECT_EQ(write(id, 1, {2}).error_text(), "DESKTOP_LOCAL_FILE_MISSING");
    EXPECT_TRUE(folder_names(downloads()).empty());
}

TEST_F(ExportFinishTest, StagedFileTamperedWithIsRefused) {
    // Removed behind the program's back: its metadata cannot be read.
    const std::string removed = staged("a.txt", {1, 2});
    fs::remove(exports_root() / removed / "payload.part");
    EXPECT_EQ(finish(removed).error_text(), "DESKTOP_LOCAL_FILE_READ_FAILED");
    // Cut short behind its back: the length differs from the bytes written.
    const std::string cut = staged("b.txt", {1, 2});
    fs::resize_file(exports_root() / cut / "payload.part", 1);
    EXPECT_EQ(finish(cut).error_text(), "DESKTOP_LOCAL_FILE_INCOMPLETE");
    // The export's name is taken inside its folder by a folder that is not empty: the move fails.
    const std::string blocked = staged("c.txt", {1, 2});
    fs::create_directories(exports_root() / blocked / "c.txt" / "inside");
    EXPECT_EQ(finish(blocked).error_text(), "DESKTOP_LOCAL_FILE_WRITE_FAILED");
    for (const std::string& id : {removed, cut, blocked})
        EXPECT_FALSE(fs::exists(exports_root() / id));
    EXPECT_TRUE(folder_names(downloads()).empty());
}

TEST_F(ExportFinishTest, FailedFlushesLeaveNothingBehind) {
    // Flushes fail; the payload's flush comes first, the copy's after it, then that of Downloads. The
    // first fsync call of the finish is the payload's; `s_fsyncs_allowed` lets the first ones pass to
    // reach the later ones.
    static int s_fsyncs_allowed = 0;
    static const FileOps failing_flush = [] {
        FileOps ops = system_file_ops();
        ops.fsync = [](int fd) -> int {
            if (s_fsyncs_allowed-- > 0) return ::fsync(fd);
            errno = EIO;
            return -1;
        };
        return ops;
    }();
    LocalExportOptions options;
    options.file_ops = &failing_flush;
    start(std::move(options));
    // 2: the payload's and the copy's pass, Downloads' own flush after the copy took its name fails.
    for (int allowed : {0, 1, 2}) {
        SCOPED_TRACE(allowed);
        s_fsyncs_allowed = allowed;
        const std::string id = staged("a.txt", {1, 2});
        EXPECT_EQ(finish(id).error_text(), "DESKTOP_LOCAL_FILE_WRITE_FAILED");
        EXPECT_FALSE(fs::exists(exports_root() / id));
        EXPECT_TRUE(folder_names(downloads()).empty());
    }
}

TEST_F(ExportFinishTest, TheKernelCopiesIntoDownloadsOrTheBytesGoThroughMemory) {
    // The kernel's copy answers `s_refusal` at once: a refusal to copy between these two files makes
    // the copy go through memory; a failure of its own fails the finish; a signal that interrupts it
    // (EINTR, the first call only) has it tried again.
    static int s_refusal = 0;
    static int s_kernel_copies = 0;
    static const FileOps refusing_copy = [] {
        FileOps ops = system_file_ops();
        ops.copy_range = [](int from, int to, std::size_t size) -> ssize_t {
            ++s_kernel_copies;
            if (s_refusal == 0 || (s_refusal == EINTR && s_kernel_copies > 1))
                return system_file_ops().copy_range(from, to, size);
            errno = s_refusal;
            return -1;
        };
        return ops;
    }();
    LocalExportOptions options;
    options.file_ops = &refusing_copy;
    start(std::move(options));
    static const struct {
        int refusal;
        bool copied;
    } cases[] = {{0, true},      {EXDEV, true}, {ENOSYS, true}, {EOPNOTSUPP, true},
                 {EINVAL, true}, {EINTR, true}, {EIO, false}};
    const std::vector<std::uint8_t> bytes = pattern_bytes(2 * 1024 * 1024 + 3);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        s_refusal = c.refusal;
        s_kernel_copies = 0;
        const std::string id = staged("big.bin", bytes);
        headless::Answer answer = finish(id);
        EXPECT_GT(s_kernel_copies, 0);
        EXPECT_FALSE(fs::exists(exports_root() / id));
        if (c.copied) {
            ASSERT_TRUE(answer.ok()) << answer.error_text();
            EXPECT_EQ(sha256_hex(read_whole(downloads() / "big.bin")), sha256_hex(bytes));
            // Three blocks and the end in the kernel (after the interruption), or one refusal and the
            // rest through memory.
            EXPECT_EQ(s_kernel_copies, c.refusal == 0 ? 4 : c.refusal == EINTR ? 5 : 1);
        } else {
            EXPECT_EQ(answer.error_text(), "DESKTOP_LOCAL_FILE_WRITE_FAILED");
        }
        fs::remove(downloads() / "big.bin");
        EXPECT_TRUE(folder_names(downloads()).empty());
    }
}

TEST_F(ExportFinishTest, FullDiskLeavesNoPartialFile) {
    using test::FileSizeLimit;
    // The copy into Downloads stops half way.
    const std::string id = staged("big.bin", pattern_bytes(512 * 1024));
    {
        FileSizeLimit limit(256 * 1024);
        EXPECT_EQ(finish(id).error_text(), "DESKTOP_LOCAL_FILE_WRITE_FAILED");
    }
    EXPECT_TRUE(folder_names(downloads()).empty());
    EXPECT_FALSE(fs::exists(exports_root() / id));

    // A chunk that does not fit into the staging file ends its export.
    const std::string appending = begin_ok("b.bin", 300'000);
    {
        FileSizeLimit limit(100'000);
        EXPECT_EQ(write(appending, 0, pattern_bytes(262'144)).error_text(),
                  "DESKTOP_LOCAL_FILE_WRITE_FAILED");
    }
    EXPECT_FALSE(fs::exists(exports_root() / appending));
    EXPECT_EQ(live_count(), 0u);
}

TEST_F(ExportFinishTest, DownloadsFolderMustExist) {
    const std::string id = staged("a.txt", {1});
    fs::remove_all(downloads());
    EXPECT_EQ(finish(id).error_text(), "DESKTOP_LOCAL_FILE_DOWNLOADS_UNAVAILABLE");
    EXPECT_FALSE(fs::exists(exports_root() / id));

    // Where user-dirs.dirs puts it.
    fs::create_directories(home() / "config");
    fs::create_directories(home() / "Telechargements");
    std::ofstream(home() / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n";
    ASSERT_TRUE(finish(staged("b.txt", {2})).ok());
    EXPECT_TRUE(fs::exists(home() / "Telechargements" / "b.txt"));
}

TEST_F(ExportFinishTest, FailedRevealStillSucceeds) {
    ScopedDiagCapture capture;
    backend().fail(headless::Op::Reveal, "no file manager");
    const std::string id = staged("a.txt", {1});
    EXPECT_TRUE(finish(id).ok());
    EXPECT_TRUE(fs::exists(downloads() / "a.txt"));
    EXPECT_EQ(capture.lines(),
              std::vector<std::string>{"[desktop-local-file] reveal failed: no file manager"});
}

TEST_F(ExportFinishTest, OpenInPlaceKeepsTheFolderUntilTheSweep) {
    const std::string id = staged("view.pdf", {1, 2, 3}, false);
    ASSERT_TRUE(finish(id).ok());
    const fs::path opened = exports_root() / id / "view.pdf";
    EXPECT_EQ(backend().opened_paths(), std::vector<std::string>{opened.string()});
    EXPECT_EQ(read_whole(opened), std::string("\x01\x02\x03"));
    EXPECT_EQ(retained_count(), 1u);
    EXPECT_TRUE(folder_names(downloads()).empty());

    cancel_all_local_exports(app());
    EXPECT_FALSE(fs::exists(exports_root() / id));
    EXPECT_EQ(retained_count(), 0u);

    backend().fail(headless::Op::OpenPath, "no application");
    const std::string refused = staged("view.pdf", {1}, false);
    EXPECT_EQ(finish(refused).error_text(), "DESKTOP_LOCAL_FILE_OPEN_FAILED");
    EXPECT_FALSE(fs::exists(exports_root() / refused));
    EXPECT_EQ(retained_count(), 0u);
}

TEST_F(ExportFinishTest, IdentityChangeDuringTheCopyRemovesIt) {
    start_gated();
    const std::string id = staged("big.bin", pattern_bytes(3 * 1024 * 1024));
    auto pending = invoke_finish(id);
    ASSERT_TRUE(m_gate.wait_reached());

    // The IPC thread does not wait for the copy: the other commands answer while it is held.
    const std::string other = begin_ok("other.bin", 1);
    EXPECT_TRUE(write(other, 0, {7}).ok());
    EXPECT_TRUE(cancel(other).ok());

    requalify("u2");
    m_gate.release();
    auto answer = headless::wait_for(pending, 60s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error_text(), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
    EXPECT_TRUE(folder_names(downloads()).empty());
    EXPECT_FALSE(fs::exists(exports_root() / id));
}

TEST_F(ExportFinishTest, SweepDuringTheCopyLeavesNothingOfTheOldIdentity) {
    start_gated();
    const std::string id = staged("big.bin", pattern_bytes(3 * 1024 * 1024));
    auto pending = invoke_finish(id);
    ASSERT_TRUE(m_gate.wait_reached());
    // The copy has no name yet.
    ASSERT_EQ(folder_names(downloads()), std::vector<std::string>{});

    // The sweep does not wait for the finish, and the copy is gone when it returns.
    auto swept = std::async(std::launch::async, [&] { session::cancel_identity_bound_work(app()); });
    ASSERT_EQ(swept.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(folder_names(downloads()).empty());

    // A name someone else takes meanwhile is not the finish's to remove.
    std::ofstream(downloads() / "big.bin") << "theirs";
    m_gate.release();
    auto answer = headless::wait_for(pending, 60s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error_text(), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
    EXPECT_EQ(folder_names(downloads()), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(read_whole(downloads() / "big.bin"), "theirs");
    EXPECT_FALSE(fs::exists(exports_root() / id));
    EXPECT_EQ(retained_count(), 0u);
}

TEST_F(ExportFinishTest, ASweepBeforeTheOpenerLeavesTheFileUnopened) {
    LocalExportOptions options;
    options.before_open = [this] { cancel_all_local_exports(app()); };
    start(std::move(options));
    const std::string id = staged("view.pdf", {1, 2, 3}, false);
    EXPECT_EQ(finish(id).error_text(), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
    EXPECT_EQ(backend().opened_paths(), std::vector<std::string>{});
    EXPECT_EQ(retained_count(), 0u);
    EXPECT_FALSE(fs::exists(exports_root() / id));
}

// The system's calls, where flushes fail once `s_flushes_allowed` have passed; without unnamed files
// (O_TMPFILE) they refuse those as a file system without them does. Each folder flush that passes is
// kept in `s_folder_flushes` with the names the folder held.
int s_flushes_allowed = std::numeric_limits<int>::max();
std::mutex s_folder_flushes_mutex;
std::vector<std::pair<fs::path, std::vector<std::string>>> s_folder_flushes;
int flush_while_allowed(int fd) {
    if (s_flushes_allowed-- <= 0) {
        errno = EIO;
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        const fs::path folder = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
        std::lock_guard lock(s_folder_flushes_mutex);
        s_folder_flushes.emplace_back(folder, folder_names(folder));
    }
    return ::fsync(fd);
}
const FileOps& counted_flush_ops(bool unnamed_files) {
    static const FileOps with_unnamed = [] {
        FileOps changed = system_file_ops();
        changed.fsync = flush_while_allowed;
        return changed;
    }();
    static const FileOps without_unnamed = [] {
        FileOps changed = with_unnamed;
        changed.open = [](const char* path, int flags, mode_t mode) -> int {
            if ((flags & O_TMPFILE) == O_TMPFILE) {
                errno = EOPNOTSUPP;
                return -1;
            }
            return ::open(path, flags, mode);
        };
        return changed;
    }();
    return unnamed_files ? with_unnamed : without_unnamed;
}

// Each test runs with unnamed files and again as a file system without them.
class ExportCopyNamingTest : public ExportFinishTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {}
    bool unnamed() const { return GetParam(); }
    void start_with(LocalExportOptions options) {
        s_flushes_allowed = std::numeric_limits<int>::max();
        std::lock_guard lock(s_folder_flushes_mutex);
        s_folder_flushes.clear();
        options.file_ops = &counted_flush_ops(unnamed());
        start(std::move(options));
    }
    // What a copy under way may show in Downloads: nothing, or its hidden temporary.
    void expect_no_final_name(const std::vector<std::string>& names) {
        if (unnamed()) {
            EXPECT_EQ(names, std::vector<std::string>{});
            return;
        }
        ASSERT_EQ(names.size(), 1u);
        EXPECT_TRUE(names[0].starts_with(".korvane-export." + std::to_string(::getpid()) + ".")) << names[0];
        EXPECT_TRUE(names[0].ends_with(".tmp")) << names[0];
    }
};

INSTANTIATE_TEST_SUITE_P(UnnamedOrHidden, ExportCopyNamingTest, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "Unnamed" : "Hidden"; });

TEST_P(ExportCopyNamingTest, TheFinalNameNeverHoldsAPartialFile) {
    // What Downloads holds at each progress report of the copy (after each MiB, and at its end).
    std::vector<std::vector<std::string>> seen;
    LocalExportOptions options;
    options.on_copy_progress = [&](std::uint64_t) { seen.push_back(folder_names(downloads())); };
    start_with(std::move(options));
    const std::vector<std::uint8_t> bytes = pattern_bytes(1024 * 1024 + 1);
    ASSERT_TRUE(finish(staged("big.bin", bytes)).ok());
    ASSERT_EQ(seen.size(), 2u);
    for (const std::vector<std::string>& names : seen)
        expect_no_final_name(names);
    EXPECT_EQ(folder_names(downloads()), std::vector<std::string>{"big.bin"});
    EXPECT_EQ(sha256_hex(read_whole(downloads() / "big.bin")), sha256_hex(bytes));
    EXPECT_EQ(backend().revealed_paths().back(), fs::canonical(downloads() / "big.bin").string());
}

// The staged bytes go once the export is done, so the copy's name must be on the disk by then: the
// export flushes Downloads after the name is there.
TEST_P(ExportCopyNamingTest, DownloadsIsFlushedOnceTheCopyHasItsName) {
    start_with({});
    ASSERT_TRUE(finish(staged("a.txt", {1, 2})).ok());
    std::lock_guard lock(s_folder_flushes_mutex);
    const auto named = std::find_if(s_folder_flushes.begin(), s_folder_flushes.end(), [&](const auto& flush) {
        return flush.first == fs::canonical(downloads()) && flush.second == std::vector<std::string>{"a.txt"};
    });
    EXPECT_NE(named, s_folder_flushes.end());
}

TEST_P(ExportCopyNamingTest, ANameTakenDuringTheCopyGoesToTheNextFreeOne) {
    LocalExportOptions options;
    options.on_copy_progress = [&](std::uint64_t copied) {
        if (copied <= 1024 * 1024) std::ofstream(downloads() / "big.bin") << "theirs";
    };
    start_with(std::move(options));
    const std::vector<std::uint8_t> bytes = pattern_bytes(1024 * 1024 + 1);
    ASSERT_TRUE(finish(staged("big.bin", bytes)).ok());
    EXPECT_EQ(folder_names(downloads()), (std::vector<std::string>{"big (1).bin", "big.bin"}));
    EXPECT_EQ(read_whole(downloads() / "big.bin"), "theirs");
    EXPECT_EQ(sha256_hex(read_whole(downloads() / "big (1).bin")), sha256_hex(bytes));

    // Every name taken by the time the copy is complete: nothing is left of it.
    std::ofstream(downloads() / "x.txt") << "theirs";
    LocalExportOptions crowded;
    crowded.on_copy_progress = [&](std::uint64_t) {
        for (unsigned n = 1; n < kDownloadNameCandidates; ++n)
            std::ofstream(downloads() / download_name_candidate("x.txt", n));
    };
    start_with(std::move(crowded));
    EXPECT_EQ(finish(staged("x.txt", {1})).error_text(), "DESKTOP_LOCAL_FILE_NAME_EXHAUSTED");
    EXPECT_EQ(folder_names(downloads()).size(), kDownloadNameCandidates + 2);
}

TEST_P(ExportCopyNamingTest, AFailedOrSweptCopyLeavesNothing) {
    start_with({});
    // The payload's flush passes, the copy's fails.
    s_flushes_allowed = 1;
    EXPECT_EQ(finish(staged("a.txt", {1, 2})).error_text(), "DESKTOP_LOCAL_FILE_WRITE_FAILED");
    EXPECT_EQ(folder_names(downloads()), std::vector<std::string>{});

    LocalExportOptions gated;
    gated.on_copy_progress = [this](std::uint64_t) { m_gate.on_progress(); };
    start_with(std::move(gated));
    const std::string id = staged("big.bin", pattern_bytes(1024 * 1024 + 1));
    auto pending = invoke_finish(id);
    ASSERT_TRUE(m_gate.wait_reached());
    expect_no_final_name(folder_names(downloads()));
    cancel_all_local_exports(app());
    EXPECT_EQ(folder_names(downloads()), std::vector<std::string>{});
    m_gate.release();
    auto answer = headless::wait_for(pending, 60s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error_text(), "DESKTOP_LOCAL_FILE_IDENTITY_CHANGED");
    EXPECT_EQ(folder_names(downloads()), std::vector<std::string>{});
}

TEST_F(ExportFinishTest, FaultInsideTheJobAnswersWorkerFailed) {
    LocalExportOptions options;
    options.on_copy_progress = [](std::uint64_t) { throw std::runtime_error("fault"); };
    start(std::move(options));
    const std::string id = staged("a.bin", pattern_bytes(10));
    EXPECT_EQ(finish(id).error_text(), "DESKTOP_LOCAL_FILE_WORKER_FAILED");
    EXPECT_TRUE(folder_names(downloads()).empty());
    EXPECT_FALSE(fs::exists(exports_root() / id));
    // The state stays usable.
    EXPECT_TRUE(finish(staged("b.bin", {})).ok());
}

}  // namespace
}  // namespace korvane::transfer::testing
