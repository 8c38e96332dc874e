// A whole migration as the two pages carry it out, across the program's restarts: the source page
// begins a run, sends its blobs and manifest, stages and restarts; the target page reads everything
// back, marks it imported and restarts; the next start verifies, and the local entry's bootstrap then
// answers for the migrated owner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_fixture.h"
#include "desktop/local_qualification.h"
#include "desktop/startup_phase.h"
#include "migration/local_qualification.h"
#include "session/http_state.h"
#include "session/offline_bootstrap.h"
#include "session/sync_subscriptions.h"

namespace korvane::migration::testing {
namespace {

class MigrationEndToEndTest : public MigrationCommandTest {
protected:
    void SetUp() override {
        // Every start carries what the local entry needs after the migration: the bridge, the sync
        // state, the qualification store and the bootstrap command.
        m_extend = [](fw::Builder& builder, commands::CommandTable& table) {
            session::register_offline_bootstrap_command(table);
            builder.manage(std::make_unique<session::DesktopHttpState>(session::SessionServices{}));
            builder.manage(std::make_unique<session::DesktopSyncState>());
            desktop::register_local_qualification(builder, local_qualification_store());
        };
        MigrationCommandTest::SetUp();
    }

    // Restarts the program the way the restart commands do: the call stays unanswered, the restart is
    // recorded, and the next start runs on the same folders.
    void restart_through(const char* label, const char* command, const std::string& run) {
        auto answer = m_harness->invoke(label, std::nullopt, command, Json{{"runId", run}}.dump());
        ASSERT_TRUE(m_harness->wait_for_exit().has_value());
        EXPECT_EQ(backend().restarts().size(), 1u);
        EXPECT_EQ(headless::wait_for(answer)->kind, headless::Answer::Kind::Unanswered);
        start();
    }
};

TEST_F(MigrationEndToEndTest, DataCrossesFromTheServicePageToTheAppsOwnPage) {
    const std::vector<Bytes> blobs = {Bytes{}, pattern_bytes(1, 1), pattern_bytes(262'144, 2),
                                      pattern_bytes(262'145, 3), pattern_bytes(3 * 1024 * 1024, 4)};

    // The source side, in a cold start that may fall back.
    allow_fallback();
    open_source();
    const std::string run = begin();
    for (std::size_t id = 0; id < blobs.size(); ++id) {
        headless::Answer sent = send_blob(run, static_cast<std::uint32_t>(id), blobs[id]);
        ASSERT_TRUE(sent.ok()) << id << ": " << sent.error_text();
    }
    const std::string manifest = manifest_text(kOwner, blobs);
    ASSERT_TRUE(send_manifest(run, manifest).ok());
    headless::Answer staged = stage(run, descriptor_of(manifest));
    ASSERT_TRUE(staged.ok()) << staged.error_text();
    restart_through(kSource, "desktop_migration_source_restart", run);

    // The target side, on the app's own page.
    open_target();
    headless::Answer context = target("desktop_migration_target_context");
    ASSERT_TRUE(context.ok()) << context.error_text();
    EXPECT_EQ(context.value(), (Json{{"runId", run}, {"phase", "staged"}, {"canVerify", false}}));
    const Json descriptor = target("desktop_migration_read_manifest", Json{{"runId", run}}).value();
    EXPECT_EQ(descriptor, descriptor_of(manifest));

    std::string loaded;
    const std::uint64_t size = descriptor["size"].get<std::uint64_t>();
    for (std::uint64_t offset = 0; offset < size; offset += kChunkLimit) {
        const std::uint64_t length = std::min<std::uint64_t>(kChunkLimit, size - offset);
        headless::Answer chunk = target("desktop_migration_read_manifest_chunk",
                                        Json{{"runId", run}, {"offset", offset}, {"length", length}});
        ASSERT_TRUE(chunk.ok()) << chunk.error_text();
        const Bytes bytes = chunk.value().get<Bytes>();
        loaded.append(bytes.begin(), bytes.end());
    }
    EXPECT_EQ(sha256_hex(loaded), descriptor["sha256"]);

    const Json parsed = Json::parse(loaded);
    ASSERT_EQ(parsed["blobs"].size(), blobs.size());
    for (const Json& blob : parsed["blobs"]) {
        const std::uint32_t id = blob["id"].get<std::uint32_t>();
        Bytes restored;
        for (const Json& piece : blob["chunks"]) {
            headless::Answer chunk = target(
                "desktop_migration_read_chunk",
                Json{{"runId", run}, {"fileId", id}, {"offset", piece["offset"]}, {"length", piece["size"]}});
            ASSERT_TRUE(chunk.ok()) << id << ": " << chunk.error_text();
            const Bytes bytes = chunk.value().get<Bytes>();
            EXPECT_EQ(hex_of(bytes), piece["sha256"]);
            restored.insert(restored.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(hex_of(restored), hex_of(blobs[id])) << id;
    }

    ASSERT_TRUE(target("desktop_migration_imported", Json{{"runId", run}}).ok());
    EXPECT_EQ(target("desktop_migration_verified", Json{{"runId", run}}).error_text(),
              "MIGRATION_RESTART_REQUIRED");
    restart_through(kTarget, "desktop_migration_restart", run);

    open_target();
    EXPECT_EQ(target("desktop_migration_target_context").value()["canVerify"], true);
    headless::Answer verified = target("desktop_migration_verified", Json{{"runId", run}});
    ASSERT_TRUE(verified.ok()) << verified.error_text();

    const std::string origin = desktop::service_origin(app());
    EXPECT_EQ(read_text(m_root / "activated.json"), R"({"schemaVersion":1,"runId":")" + run + R"("})");
    const Json pending = *pending_file();
    EXPECT_EQ(pending["phase"], "verified");
    EXPECT_EQ(pending["runId"], run);
    EXPECT_EQ(pending["sourceOrigin"], origin);
    EXPECT_TRUE(pending["importedBootId"].is_string());
    EXPECT_EQ(read_text(m_root / "qualification.json"),
              valid_qualification(kOwner, origin, session_of(kOwner), run).dump());
    // The source side is closed for good on this host.
    open_source();
    EXPECT_EQ(
        source("desktop_migration_begin", Json{{"ownerId", kOwner}, {"localSession", session_of(kOwner)}})
            .error_text(),
        "MIGRATION_REQUIRES_COLD_START");

    // The local entry now binds the migrated owner.
    ASSERT_TRUE(app().get_webview_window(kTarget)->destroy().has_value());
    ASSERT_TRUE(
        startup_state()
            .phase.with_lock([](desktop::StartupPhase& phase) { phase = desktop::StartupPhase::LocalEntry; })
            .has_value());
    const Url today = test::url_of(desktop::local_origin() + "/today");
    test::open_test_window(app(), "main", today);
    headless::Answer record = m_harness->call("main", today, "desktop_offline_bootstrap_v1");
    ASSERT_TRUE(record.ok()) << record.error_text();
    EXPECT_EQ(record.value()["ownerId"], kOwner);
    EXPECT_EQ(record.value()["migrationState"], "verified");
    EXPECT_EQ(record.value()["localSession"], session_of(kOwner));
}

}  // namespace
}  // namespace korvane::migration::testing
