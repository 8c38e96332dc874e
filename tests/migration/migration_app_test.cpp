/*
 * Runs the migration operations that take the application handle against a headless app, calling
 * them directly instead of through commands. The fixture points XDG_DATA_HOME at its temporary
 * folder before start() builds the app, so the operations read and write files the tests can place
 * or inspect. A test chooses in start() whether the migration state is registered, then checks
 * returned values, error codes and stored files.
 */
#include "migration/migration_app.h"

#include <stdlib.h>

#include <atomic>

#include "desktop/identity_broadcast.h"
#include "desktop/service_environment.h"
#include "framework/app.h"
#include "framework/headless/headless_app.h"
#include "framework/window.h"
#include "store_fixture.h"

namespace korvane::migration {
namespace {

using testing::StoreTest;

// The owner goes in twice, as the user's id and as the session's userId: "u" gives
// {"user":{"id":"u"},"session":{"userId":"u"}}.
Json session_record_of(const std::string& owner) {
    return Json{{"user", {{"id", owner}}}, {"session", {{"userId", owner}}}};
}

// The operations with the application handle, on the headless backend, with the data folder in the
// fixture's temporary folder.
class MigrationAppTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        const char* previous = ::getenv("XDG_DATA_HOME");
        if (previous != nullptr) m_previous_data_home = previous;
        ::setenv("XDG_DATA_HOME", m_data_dir.c_str(), 1);
        // Spelled out by hand, not asked of migration_storage_root, so that the first test
        // compares two independent results.
        m_root = m_data_dir / "com.korvane.app" / "desktop-offline";
    }
    void TearDown() override {
        // The app stops while XDG_DATA_HOME still names the temporary folder; only then is the
        // variable put back.
        if (m_harness) m_harness->stop();
        if (m_previous_data_home) {
            ::setenv("XDG_DATA_HOME", m_previous_data_home->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        StoreTest::TearDown();
    }

    // Call after SetUp has set the data folder. The returned reference is valid only while
    // m_harness holds this app.
    fw::App& start(bool with_state) {
        fw::Builder builder;
        if (with_state) builder.manage(std::make_unique<DesktopMigrationState>());
        auto harness = headless::HeadlessApp::start(std::move(builder));
        EXPECT_TRUE(harness.has_value());
        m_harness = std::move(*harness);
        // A window to receive the identity broadcast.
        EXPECT_TRUE(
            fw::WindowBuilder(m_harness->app(), "main", fw::WebviewUrl::app("/")).visible(false).build());
        return m_harness->app();
    }

    // Empty means the variable was not set, so TearDown unsets it; a variable set to an empty text
    // is kept as such and restored.
    std::optional<std::string> m_previous_data_home;
    std::unique_ptr<headless::HeadlessApp> m_harness;
    std::size_t revocations_broadcast() const {
        std::size_t count = 0;
        for (const headless::EmitRecord& emit : m_harness->backend().emits_to("main"))
            if (emit.event == desktop::kIdentityRevokedEvent) ++count;
        return count;
    }
};

TEST_F(MigrationAppTest, StoreLiesInTheFrameworkDataFolder) {
    fw::App& app = start(true);
    EXPECT_EQ(migration_storage_root(app).value(), m_root);
}

TEST_F(MigrationAppTest, UnregisteredStateIsUnavailable) {
    fw::App& app = start(false);
    EXPECT_EQ(load_pending_run(app).error(), "MIGRATION_STATE_UNAVAILABLE");
    EXPECT_EQ(load_local_qualification(app).error(), "MIGRATION_STATE_UNAVAILABLE");
    EXPECT_EQ(revoke_local_qualification(app).error(), "MIGRATION_STATE_UNAVAILABLE");
    EXPECT_EQ(continue_legacy_mode(app).error(), "MIGRATION_STATE_UNAVAILABLE");
    EXPECT_EQ(qualify_local_host(app, "u", session_record_of("u"), "login-1").error(),
              "MIGRATION_STATE_UNAVAILABLE");
}

TEST_F(MigrationAppTest, LoginQualifiesRevokesAndRequalifiesWithTheCoreOriginAndBroadcast) {
    fw::App& app = start(true);
    // The identity is in order here; what is lacking is activated.json, and the same call succeeds
    // once that marker is written.
    EXPECT_EQ(qualify_local_host(app, "user-1", session_record_of("user-1"), "login-1").error(),
              "DESKTOP_LOCAL_HOST_NOT_ACTIVATED");

    ASSERT_TRUE(write_json_atomic(m_root / "activated.json", activation_marker("r")).has_value());
    ASSERT_TRUE(qualify_local_host(app, "user-1", session_record_of("user-1"), "login-1").has_value());
    Json qualification = load_local_qualification(app).value();
    EXPECT_EQ(qualification["sourceOrigin"], desktop::production_service_origin());
    EXPECT_EQ(qualification["runId"], "login-1");

    ASSERT_TRUE(revoke_local_qualification(app).has_value());
    EXPECT_EQ(revocations_broadcast(), 1u);
    EXPECT_EQ(load_local_qualification(app).error(), "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");
    // Revoking the identity does not reopen the legacy way: activated.json still lies in the
    // folder.
    EXPECT_EQ(continue_legacy_mode(app).error(), "MIGRATION_LEGACY_FALLBACK_DENIED");
}

TEST_F(MigrationAppTest, RunIsSavedAndFoundByItsId) {
    fw::App& app = start(true);
    Pending run;
    run.run_id = "0123456789abcdef0123456789abcdef";
    run.owner_id = "user-1";
    run.source_origin = desktop::production_service_origin();
    run.local_session = session_record_of("user-1");
    ASSERT_TRUE(save_pending_run(app, run).has_value());
    // The whole record is compared, so a field lost between saving and loading fails here.
    EXPECT_EQ(load_run_for_command(app, run.run_id).value(), run);
    EXPECT_TRUE(fs::exists(m_root / "pending.json"));
}

}  // namespace
}  // namespace korvane::migration
