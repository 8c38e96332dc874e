// The migration's writes when the disk fills up, modelled by a file-size limit on this process
// (writes past it fail as on a full disk) and, for the manifest's rename, by a file layer whose rename
// finds no room (and by a folder in the way).
// Each failure answers its code, leaves the state files whole and the run resumable.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "command_fixture.h"
#include "desktop/startup_status.h"
#include "migration/store_files.h"
#include "support/file_size_limit.h"

namespace korvane::migration::testing {
namespace {

class DiskFullTest : public MigrationCommandTest {
protected:
    void SetUp() override {
        MigrationCommandTest::SetUp();
        allow_fallback();
        open_source();
    }
    // "pending.json" still parses and holds the run in `phase`.
    void expect_pending(const std::string& run, const char* phase) {
        std::optional<Json> pending = pending_file();
        ASSERT_TRUE(pending.has_value());
        EXPECT_EQ((*pending)["runId"], run);
        EXPECT_EQ((*pending)["phase"], phase);
    }
};

TEST_F(DiskFullTest, FailedAppendTakesBackItsBytesSoTheResendGoesThrough) {
    const std::string run = begin();
    const Bytes first = pattern_bytes(kChunkLimit, 1);
    const Bytes second = pattern_bytes(kChunkLimit, 2);
    ASSERT_TRUE(append(run, 0, 0, first).ok());
    desktop::set_startup_status(app(), "before");
    {
        // Both chunks are written in part before the limit stops them.
        test::FileSizeLimit limit(300'000);
        EXPECT_EQ(append(run, 0, kChunkLimit, second).error_text(), "MIGRATION_WRITE_FAILED");
    }
    {
        test::FileSizeLimit limit(100'000);
        EXPECT_EQ(append_manifest(run, 0, second).error_text(), "MIGRATION_WRITE_FAILED");
    }
    EXPECT_EQ(fs::file_size(staging(run) / "blob-0.bin"), kChunkLimit);
    EXPECT_EQ(fs::file_size(staging(run) / "manifest.part"), 0u);
    EXPECT_EQ(status_message(), "before");
    expect_pending(run, "exporting");

    EXPECT_TRUE(append(run, 0, kChunkLimit, second).ok());
    EXPECT_EQ(fs::file_size(staging(run) / "blob-0.bin"), 2 * kChunkLimit);
}

TEST_F(DiskFullTest, FailedReplacementsKeepTheOldFilesAndTheRunGoesOn) {
    const std::string run = begin();
    const std::string text = manifest_text(kOwner, {});
    ASSERT_TRUE(send_manifest(run, text).ok());
    {
        // The manifest is moved into place, then its descriptor cannot be written.
        test::FileSizeLimit limit(16);
        EXPECT_EQ(stage(run, descriptor_of(text)).error_text(), "MIGRATION_WRITE_FAILED");
    }
    EXPECT_TRUE(fs::exists(staging(run) / "manifest.json"));
    EXPECT_FALSE(fs::exists(staging(run) / "manifest-descriptor.json"));
    expect_pending(run, "exporting");
    EXPECT_EQ(entries(m_root), (std::vector<std::string>{"pending.json", "staging"}));
    // The repeated stage continues from "manifest.json".
    ASSERT_TRUE(stage(run, descriptor_of(text)).ok());
    expect_pending(run, "staged");

    open_target();
    {
        test::FileSizeLimit limit(16);
        EXPECT_EQ(target("desktop_migration_imported", Json{{"runId", run}}).error_text(),
                  "MIGRATION_WRITE_FAILED");
    }
    expect_pending(run, "staged");
    EXPECT_EQ(entries(m_root), (std::vector<std::string>{"pending.json", "staging"}));
    EXPECT_EQ(target("desktop_migration_target_context").value()["phase"], "staged");
    EXPECT_TRUE(target("desktop_migration_imported", Json{{"runId", run}}).ok());
    expect_pending(run, "imported");
}

TEST_F(DiskFullTest, FailedManifestRenameLeavesTheAppendedManifestForTheNextStage) {
    const std::string run = begin();
    const std::string text = manifest_text(kOwner, {});
    ASSERT_TRUE(send_manifest(run, text).ok());
    fs::create_directories(staging(run) / "manifest.json" / "in-the-way");
    EXPECT_EQ(stage(run, descriptor_of(text)).error_text(), "MIGRATION_WRITE_FAILED");
    EXPECT_EQ(read_text(staging(run) / "manifest.part"), text);
    EXPECT_FALSE(fs::exists(staging(run) / "manifest-descriptor.json"));
    expect_pending(run, "exporting");

    fs::remove_all(staging(run) / "manifest.json");
    ASSERT_TRUE(stage(run, descriptor_of(text)).ok());
    EXPECT_EQ(read_text(staging(run) / "manifest.json"), text);
    expect_pending(run, "staged");
}

// The disk is full when the manifest is moved into place: the new name finds no room in the folder.
class NoRoomForANewName : public StoreFiles {
public:
    int rename(const char*, const char*) override {
        errno = ENOSPC;
        return -1;
    }
};

// The rename is the stage's first change, so a refused one leaves the appended manifest in place and
// the next stage finds it whole.
TEST_F(DiskFullTest, ManifestRenameOnAFullDiskLeavesTheAppendedManifestForTheNextStage) {
    const std::string run = begin();
    const std::string text = manifest_text(kOwner, {});
    ASSERT_TRUE(send_manifest(run, text).ok());
    {
        NoRoomForANewName full;
        ScopedStoreFiles installed(full);
        EXPECT_EQ(stage(run, descriptor_of(text)).error_text(), "MIGRATION_WRITE_FAILED");
    }
    EXPECT_EQ(read_text(staging(run) / "manifest.part"), text);
    EXPECT_FALSE(fs::exists(staging(run) / "manifest.json"));
    EXPECT_FALSE(fs::exists(staging(run) / "manifest-descriptor.json"));
    EXPECT_EQ(entries(m_root), (std::vector<std::string>{"pending.json", "staging"}));
    expect_pending(run, "exporting");

    ASSERT_TRUE(stage(run, descriptor_of(text)).ok());
    EXPECT_EQ(read_text(staging(run) / "manifest.json"), text);
    expect_pending(run, "staged");
}

}  // namespace
}  // namespace korvane::migration::testing
