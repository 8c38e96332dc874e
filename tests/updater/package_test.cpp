/*
 * Exercises unpacking a package and installing the unpacked program, on real files in a temporary
 * folder. The unpacking tests build an archive in memory with make_zip, hand it to unpack_package
 * and then look at what stands in the staging folder. The install tests put the installed program
 * beside the staging folder, so listing the parent shows the kept previous file and any leftover.
 * Where a step has to be watched or made to fail, a copy of the system's FileOps with one function
 * replaced is passed to install_executable.
 */
#include "updater/package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "support/files.h"
#include "support/temp_folder.h"
#include "updater/zip_builder.h"

namespace korvane::updater {
namespace {

using korvane::test::read_file;
using test::Entry;
using test::make_zip;

// The staging folder lies inside the temporary one, so an entry that climbs one level out of
// staging still lands where a test can look for it. The optional is empty until SetUp fills it,
// and staging depends on it, so the order there matters.
class PackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder.emplace("korvane-package");
        staging = folder->path() / "staging";
        std::filesystem::create_directory(staging);
    }
    std::optional<korvane::test::TempFolder> folder;
    std::filesystem::path staging;
};

TEST_F(PackageTest, UnpacksFilesAndFolders) {
    // The name ending in a slash, with no content, is how a ZIP states a folder; the file inside
    // it follows.
    auto zip =
        make_zip({{"korvane", "#!/bin/sh\necho 2.0.0\n"}, {"share/", ""}, {"share/notes.txt", "notes"}});
    auto result = unpack_package(zip, staging);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(staging / "korvane"), "#!/bin/sh\necho 2.0.0\n");
    EXPECT_EQ(read_file(staging / "share" / "notes.txt"), "notes");
}

// In the rows written out below a harmless entry comes first. An unpacker that checked names as it
// went would already have written "ok" when it met the bad one, and the empty staging folder would
// not hold.
TEST_F(PackageTest, RefusesHostileArchivesBeforeWritingAnything) {
    struct Case {
        const char* label;
        std::vector<Entry> entries;
        const char* error_part;
    };
    // One more than the limit.
    std::vector<Entry> many;
    for (int i = 0; i < 257; ++i)
        many.push_back({"f" + std::to_string(i), "x"});
    // In "a/../../evil" the path goes down one step and up two, which ends one level above staging
    // although it does not begin with "..". The backslash name would be one plain file name on
    // Linux and is refused all the same.
    const Case cases[] = {
        {"absolute", {{"ok", "x"}, {"/tmp/korvane-evil", "x"}}, "unsafe entry name"},
        {"parent", {{"ok", "x"}, {"../evil", "x"}}, "unsafe entry name"},
        {"inner parent", {{"ok", "x"}, {"a/../../evil", "x"}}, "unsafe entry name"},
        {"backslash", {{"ok", "x"}, {"..\\evil", "x"}}, "unsafe entry name"},
        {"empty step", {{"ok", "x"}, {"a//b", "x"}}, "unsafe entry name"},
        {"symlink", {{"ok", "x"}, {"link", "/etc/passwd", true}}, "link or special entry"},
        {"too many entries", many, "too many entries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starting from an empty folder makes the check at the end of the loop speak for this case
        // alone.
        std::filesystem::remove_all(staging);
        std::filesystem::create_directory(staging);
        auto result = unpack_package(make_zip(c.entries), staging);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
        EXPECT_TRUE(std::filesystem::is_empty(staging));
    }
    // Both "../evil" and "a/../../evil" would end up here, outside the folder that the loop looks
    // into.
    EXPECT_FALSE(std::filesystem::exists(folder->path() / "evil"));
}

// Both limits are inclusive: 256 entries pass under the default limits, and then a package passes
// that meets its own two limits exactly.
TEST_F(PackageTest, EachLimitItselfPasses) {
    std::vector<Entry> entries;
    for (int i = 0; i < 256; ++i)
        entries.push_back({"f" + std::to_string(i), "x"});
    auto result = unpack_package(make_zip(entries), staging);
    ASSERT_TRUE(result) << result.error();
    // Counting from 0, f255 is the last of the 256 entries, so the unpacking went through to the
    // end.
    EXPECT_EQ(read_file(staging / "f255"), "x");

    std::filesystem::remove_all(staging);
    std::filesystem::create_directory(staging);
    // 600 KiB and 424 KiB make 1024 KiB, exactly the 1024 * 1024 bytes allowed, in exactly the two
    // entries allowed.
    auto zip = make_zip({{"a", std::string(600 * 1024, 'a')}, {"b", std::string(424 * 1024, 'b')}});
    result = unpack_package(zip, staging, PackageLimits{.max_entries = 2, .max_total_bytes = 1024 * 1024});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(std::filesystem::file_size(staging / "b"), 424u * 1024);
}

TEST_F(PackageTest, RefusesTooManyBytesAndNonArchives) {
    // Well compressed, so the archive is small and only the unpacked count can catch it.
    auto zip = make_zip({{"a", std::string(600 * 1024, 'a')}, {"b", std::string(424 * 1024 + 1, 'b')}});
    // The sizes add up to 1048577 bytes, one over the limit of 1048576. Ten entries are allowed
    // and two are there, so the entry count cannot be what refuses the package.
    auto result =
        unpack_package(zip, staging, PackageLimits{.max_entries = 10, .max_total_bytes = 1024 * 1024});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("too many bytes"), std::string::npos) << result.error();

    const std::string junk = "not a zip at all";
    result = unpack_package({reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()}, staging);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("not a valid ZIP"), std::string::npos);
}

TEST_F(PackageTest, InstallReplacesAtomicallyAndKeepsThePreviousUntilDiscarded) {
    const auto installed = folder->path() / "korvane";
    const auto replacement = staging / "korvane";
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the install reads it.
    std::ofstream(installed) << "old";
    // This is mode 0700. The 0755 expected after the install therefore cannot have been carried
    // over from the old file.
    std::filesystem::permissions(installed, std::filesystem::perms::owner_all);
    std::ofstream(replacement) << "new";
    struct stat before {};
    ASSERT_EQ(::stat(installed.c_str(), &before), 0);

    auto result = install_executable(replacement, installed);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(installed), "new");
    struct stat after {};
    ASSERT_EQ(::stat(installed.c_str(), &after), 0);
    // The mask drops the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky, so none of those three may be set either.
    EXPECT_EQ(after.st_mode & 07777, 0755u);
    EXPECT_NE(after.st_ino, before.st_ino);  // renamed over, not rewritten in place
    EXPECT_EQ(read_file(installed.string() + ".old"), "old");
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder->path()))
        ++entries;
    EXPECT_EQ(entries, 3);  // korvane, korvane.old, staging

    discard_previous_executable(installed);
    EXPECT_FALSE(std::filesystem::exists(installed.string() + ".old"));
}

// The new program's name and the old one's second name survive a power cut: the folder is flushed
// once both stand in it.
TEST_F(PackageTest, InstallFlushesTheProgramsFolderOnceTheNewNamesStand) {
    // Being static, the list can be used in the lambda below without a capture. It also outlives
    // one run of the test, hence the clear.
    static std::vector<std::vector<std::string>> s_flushed;  // the names of each folder flushed
    s_flushed.clear();
    FileOps watched = system_file_ops();
    // Watches without interfering: the real fsync still runs and its result is returned. Flushes
    // of plain files are passed on unrecorded, as fstat tells the two apart.
    watched.fsync = [](int fd) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
            std::vector<std::string> names;
            // The link under /proc/self/fd gives the path of an open descriptor, so the folder is
            // listed as it stands at the moment of the flush.
            for (const auto& entry : std::filesystem::directory_iterator(
                     std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd))))
                names.push_back(entry.path().filename().string());
            // A directory iterator gives names in no fixed order, and the comparison below needs
            // one.
            std::sort(names.begin(), names.end());
            s_flushed.push_back(names);
        }
        return ::fsync(fd);
    };
    const auto installed = folder->path() / "korvane";
    korvane::test::write_file(installed, "old");
    korvane::test::write_file(staging / "korvane", "new");
    ASSERT_TRUE(install_executable(staging / "korvane", installed, watched));
    // Exactly one folder flush is expected, with both names present. A flush before the rename
    // would show up as a list without the final names or as a second list.
    EXPECT_EQ(s_flushed, (std::vector<std::vector<std::string>>{{"korvane", "korvane.old", "staging"}}));
}

// Each step of the install that can fail, made to fail: the program stays as it was and no temporary
// copy is left beside it. Without the flush the new program's bytes might not be on the disk when its
// name already is.
TEST_F(PackageTest, AFailedStepLeavesTheInstalledProgramAlone) {
    const auto installed = folder->path() / "korvane";
    const auto replacement = staging / "korvane";
    // Written once for the four cases, which therefore rely on a failed install leaving the
    // replacement in staging.
    korvane::test::write_file(replacement, "new");
    struct Case {
        const char* label;
        FileOps ops;
        const char* error_part;
    };
    // Starting from the real operations, the steps before the failing one do take place, so there
    // is something to clean up.
    FileOps failing_write = system_file_ops();
    failing_write.write = [](int, const void*, std::size_t) -> ssize_t {
        errno = ENOSPC;
        return -1;
    };
    FileOps failing_flush = system_file_ops();
    failing_flush.fsync = [](int) {
        errno = EIO;
        return -1;
    };
    FileOps failing_rename = system_file_ops();
    failing_rename.rename = [](const char*, const char*) {
        errno = EXDEV;
        return -1;
    };
    // A close can report a write error the disk deferred; the descriptor is gone all the same.
    FileOps failing_close = system_file_ops();
    // The real descriptor is closed first, so the test leaks none. errno is set afterwards because
    // the real call may change it.
    failing_close.close = [](int fd) {
        ::close(fd);
        errno = EIO;
        return -1;
    };
    const Case cases[] = {
        {"write", failing_write, "cannot be written"},
        {"flush", failing_flush, "cannot be written"},
        {"close", failing_close, "cannot be written"},
        {"rename", failing_rename, "cannot be installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        korvane::test::write_file(installed, "old");
        auto result = install_executable(replacement, installed, c.ops);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.error_part), std::string::npos) << result.error();
        EXPECT_EQ(read_file(installed), "old");
        for (const auto& entry : std::filesystem::directory_iterator(folder->path()))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".korvane.update-")) << entry.path();
        // A step that fails late may leave the second name behind. Removing a file that is not
        // there is no error, so this suits the early failures too.
        std::filesystem::remove(installed.string() + ".old");
    }
}

}  // namespace
}  // namespace korvane::updater
