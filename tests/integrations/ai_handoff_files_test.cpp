// The careful replacement of the tools' files: temporary siblings, modes, backups, rollback, links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "integrations/ai_handoff_files.h"
#include "integrations/ai_handoff_fixture.h"
#include "support/temp_folder.h"

namespace korvane::integrations::testing {
namespace {

// The second that reads 20260927-081502 as a UTC stamp, so the backup names expected below can be
// written out in full.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'790'496'902));

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// and the same file names can be used again.
class AiHandoffFiles : public ::testing::Test {
protected:
    fs::path at(const std::string& relative) const { return m_folder.path() / relative; }
    test::TempFolder m_folder{"korvane-handoff-files"};
};

TEST_F(AiHandoffFiles, AtomicWriteCreatesFoldersAndNamesItsTemporaryAfterTheTarget) {
    // The second argument ends the name and a dot starts it. The temporary lies in the target's
    // own folder, because rename(2) cannot move a file from one file system to another.
    EXPECT_EQ(temporary_path("/home/u/.claude/settings.json", 4242),
              fs::path("/home/u/.claude/.settings.json.korvane-tmp-4242"));
    const fs::path target = at("a/b/settings.json");
    // Neither a nor a/b exists yet, so success depends on the missing parents being created.
    ASSERT_TRUE(write_file_atomic(target, "{}\n").has_value());
    EXPECT_EQ(read_file_text(target), "{}\n");
    EXPECT_EQ(names_containing(target.parent_path(), "korvane-tmp"), std::vector<std::string>{});
}

TEST_F(AiHandoffFiles, AtomicWriteSetsOrKeepsTheMode) {
    const fs::path kept = at("kept.json");
    write_file_text(kept, "old");
    ::chmod(kept.c_str(), 0640);
    // Without a FileMode the new file takes over the old one's mode. 0640 is not what a new file
    // gets under the common umask 022 (0644), so a mode left at that default would be noticed.
    ASSERT_TRUE(write_file_atomic(kept, "new").has_value());
    EXPECT_EQ(mode_of(kept), 0640u);

    const fs::path secret = at("secret.json");
    write_file_text(secret, "old");
    ::chmod(secret.c_str(), 0644);
    // A fixed mode wins over the mode already on disk: 0644 is tightened to 0600.
    ASSERT_TRUE(write_file_atomic(secret, "key", FileMode::fixed(0600)).has_value());
    EXPECT_EQ(mode_of(secret), 0600u);
    ASSERT_TRUE(write_file_atomic(at("new/script.sh"), "#!/bin/sh\n", FileMode::fixed(0755)).has_value());
    EXPECT_EQ(mode_of(at("new/script.sh")), 0755u);
}

TEST_F(AiHandoffFiles, APlantedLinkAtTheTemporaryNameIsNeverWrittenThrough) {
    const fs::path victim = at("victim.txt");
    write_file_text(victim, "precious");
    const fs::path target = at("settings.json");
    // The process's own pid completes the name, so the link sits exactly where this write would
    // create its temporary. An open that followed the link would truncate the victim.
    fs::create_symlink(victim, temporary_path(target, static_cast<long>(::getpid())));
    ASSERT_TRUE(write_file_atomic(target, "mine").has_value());
    EXPECT_EQ(read_file_text(victim), "precious");
    EXPECT_EQ(read_file_text(target), "mine");
    // symlink_status looks at the link itself, whereas a plain exists() follows it and would not
    // see a dangling one.
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary_path(target, static_cast<long>(::getpid())))));
}

TEST_F(AiHandoffFiles, AtomicWriteFailuresLeaveTheTargetAndNoTemporary) {
    const fs::path folder = at("taken");
    // The inner folder makes the target a folder that is not empty, which neither rename nor rmdir
    // can replace or remove.
    fs::create_directories(folder / "inside");
    const auto failed = write_file_atomic(folder, "x");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "写入 " + folder.string() + " 失败：Is a directory");
    EXPECT_TRUE(fs::is_directory(folder / "inside"));
    // The search is in the parent of the target, where a temporary left behind by the failed write
    // would lie.
    EXPECT_EQ(names_containing(m_folder.path(), "korvane-tmp"), std::vector<std::string>{});

    // parent_path() of a bare file name is empty, so there is no folder to put a temporary in.
    EXPECT_EQ(write_file_atomic("settings.json", "x").error(), "settings.json 没有上级目录");
    write_file_text(at("file"), "");
    // The error names the folder that could not be made, not the target: "file" is a plain file,
    // so nothing can be created below it.
    EXPECT_EQ(write_file_atomic(at("file/sub/settings.json"), "x").error(),
              "创建 " + at("file/sub").string() + " 失败：Not a directory");
}

TEST_F(AiHandoffFiles, ReadingTellsMissingFromUnreadable) {
    // A missing file is a success holding nullopt, not an error; value() would throw if an error
    // came back.
    EXPECT_EQ(read_text_file(at("missing.json")).value(), std::nullopt);
    write_file_text(at("ok.json"), "{\"é\": 1}");
    EXPECT_EQ(read_text_file(at("ok.json")).value(), std::optional<std::string>("{\"é\": 1}"));
    // The limit itself is read; one byte more is "File too large" below.
    write_file_text(at("limit.json"), std::string(kMaxSettingsFileBytes, ' '));
    const auto limit = read_text_file(at("limit.json"));
    ASSERT_TRUE(limit.has_value()) << limit.error();
    EXPECT_EQ(limit->value_or("").size(), kMaxSettingsFileBytes);

    fs::create_directories(at("folder.json"));
    // A plain open of a FIFO for reading blocks until a writer appears, so a reader that ignored
    // the file type would hang here instead of failing.
    ASSERT_EQ(::mkfifo(at("fifo.json").c_str(), 0600), 0);
    // In UTF-8 the byte E9 starts a sequence of three bytes, and here the text ends right after
    // it.
    write_file_text(at("latin1.json"), "caf\xE9");
    write_file_text(at("huge.json"), std::string(kMaxSettingsFileBytes + 1, ' '));
    const struct {
        const char* name;
        const char* reason;
    } cases[] = {
        {"folder.json", "Is a directory"},
        {"fifo.json", "not a regular file"},
        {"latin1.json", "stream did not contain valid UTF-8"},
        {"huge.json", "File too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_text_file(at(c.name)).error(), "读取 " + at(c.name).string() + " 失败：" + c.reason);
    }
}

TEST_F(AiHandoffFiles, BackupStampsAreUtc) {
    EXPECT_EQ(backup_stamp(1'790'496'902), "20260927-081502");
    EXPECT_EQ(backup_stamp(0), "19700101-000000");
    // Times before 1970 are clamped to zero; unclamped, -5 would read 19691231-235955.
    EXPECT_EQ(backup_stamp(-5), "19700101-000000");
    // 2000 can be divided by 400, so it has a 29 February although most century years have none.
    EXPECT_EQ(backup_stamp(951'782'400), "20000229-000000");
}

TEST_F(AiHandoffFiles, BackupsInOneSecondGetNumbered) {
    const fs::path target = at("settings.json");
    for (int i = 0; i < 3; ++i) {
        write_file_text(target, "v" + std::to_string(i));
        // The third member is the text read earlier, here equal to what is on disk. Each round
        // needs the same stamp, so v0 gets the plain name, v1 the suffix -1 and v2 the suffix -2.
        ASSERT_TRUE(backup_and_write({{target, "next", "v" + std::to_string(i)}}, kNow).has_value());
    }
    EXPECT_EQ(names_containing(m_folder.path(), "backup"),
              (std::vector<std::string>{"settings.json.korvane-backup-20260927-081502",
                                        "settings.json.korvane-backup-20260927-081502-1",
                                        "settings.json.korvane-backup-20260927-081502-2"}));
    EXPECT_EQ(read_file_text(at("settings.json.korvane-backup-20260927-081502-1")), "v1");
}

TEST_F(AiHandoffFiles, AFailureUndoesTheAppliedWritesLastFirst) {
    const fs::path first = at("created/new.json");
    const fs::path second = at("second.json");
    const fs::path third = at("third.json");
    write_file_text(second, "second old");
    ::chmod(second.c_str(), 0604);
    // The third target turned into a folder after it was read.
    fs::create_directories(third / "inside");
    // The entries are applied in order, so two writes are already done when the third one fails. A
    // nullopt says that there was no file when the target was read.
    const auto result = backup_and_write({{first, "first new", std::nullopt},
                                          {second, "second new", "second old"},
                                          {third, "third new", std::nullopt}},
                                         kNow);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "写入 " + third.string() + " 失败：Is a directory");
    // This target had no earlier text, so undoing its write means deleting it.
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(read_file_text(second), "second old");
    EXPECT_EQ(mode_of(second), 0604u);
    // The entry with an old text has left its backup, which stays in place after the rollback.
    EXPECT_EQ(names_containing(m_folder.path(), "backup"),
              std::vector<std::string>{"second.json.korvane-backup-20260927-081502"});
}

TEST_F(AiHandoffFiles, BackupFailuresStopBeforeTheEntryChanges) {
    // The trailing slash leaves the path without a file name, so it is refused before any copy is
    // tried.
    EXPECT_EQ(backup_and_write({{at("folder/"), "x", "old"}}, kNow).error(),
              at("folder/").string() + " 不是文件");
    // The file that was read is a folder now: it cannot be copied.
    const fs::path gone = at("gone.json");
    fs::create_directories(gone);
    EXPECT_EQ(backup_and_write({{gone, "x", "old"}}, kNow).error(),
              "备份 " + gone.string() + " 失败：Is a directory");
    // The backup comes before the write, so its failure leaves neither a temporary nor a new file
    // in the folder.
    EXPECT_TRUE(fs::is_empty(gone));
    EXPECT_TRUE(backup_and_write({}, kNow).has_value());
}

TEST_F(AiHandoffFiles, LinksResolveToTheirFinalTarget) {
    write_file_text(at("real/file.json"), "{}");
    fs::create_directories(at("links"));
    // A relative link counts from the folder holding it, so this one leads from links/ to
    // real/file.json.
    fs::create_symlink("../real/file.json", at("links/one"));
    fs::create_symlink("one", at("links/two"));
    fs::create_symlink("../nowhere.json", at("links/dangling"));
    // The chain runs from two over one to the file. canonical() is needed for the comparison
    // because the temporary folder may itself be reached through a link.
    EXPECT_EQ(resolve_real_path(at("links/two")), fs::canonical(at("real/file.json")));
    EXPECT_EQ(resolve_real_path(at("real/file.json")), at("real/file.json"));
    // A link to nothing gives back its own path, not that of the missing target.
    EXPECT_EQ(resolve_real_path(at("links/dangling")), at("links/dangling"));
    EXPECT_EQ(resolve_real_path(at("missing")), at("missing"));
}

TEST_F(AiHandoffFiles, RemovingAndCreatingReportThePath) {
    EXPECT_TRUE(remove_file_reporting(at("missing")).has_value());
    fs::create_directories(at("dir"));
    // The folder is empty, so fs::remove would have deleted it; unlink(2) on Linux refuses with
    // this error.
    EXPECT_EQ(remove_file_reporting(at("dir")).error(),
              "删除 " + at("dir").string() + " 失败：Is a directory");
    write_file_text(at("plain"), "");
    EXPECT_EQ(create_dir_reporting(at("plain/sub")).error(),
              "创建 " + at("plain/sub").string() + " 失败：Not a directory");
    EXPECT_TRUE(create_dir_reporting(at("dir")).has_value());
}

}  // namespace
}  // namespace korvane::integrations::testing
