/*
 * Exercises the command that gives the application's own pages the locally stored identity and
 * binds the bridge to its owner under a generation number. Each test starts a headless
 * application, writes a qualification file, sets the start-up phase and calls the command as one
 * of the windows. The answer is then compared with the generation in the start-up state, the
 * qualification held by the bridge and the recorded order of cancelled work. A binding is shared
 * by later calls until a revocation clears it; refused calls must leave no binding behind.
 */
#include "session/offline_bootstrap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "desktop/desktop_state.h"
#include "desktop/identity_broadcast.h"
#include "desktop/local_qualification.h"
#include "desktop/page_urls.h"
#include "desktop/service_environment.h"
#include "desktop/startup_phase.h"
#include "desktop/startup_state.h"
#include "framework/app.h"
#include "framework/headless/headless_app.h"
#include "korvane/build_config.h"
#include "migration/local_qualification.h"
#include "migration/migration_app.h"
#include "session/http_state.h"
#include "session/sync_subscriptions.h"
#include "shell/identity_commands.h"
#include "shell/startup_gate.h"
#include "support/temp_folder.h"
#include "support/test_values.h"

namespace korvane::session {
namespace {

namespace fs = std::filesystem;
using desktop::StartupPhase;
using test::poison;
using test::url_of;

Url local_page(const std::string& path = "/today") {
    return url_of(desktop::local_origin() + path);
}

// A session record with more than the rules look at, to show it is handed over whole.
Json session_of(const std::string& owner) {
    return Json::parse(R"({"user":{"id":")" + owner + R"(","name":"Ada","tags":["a",1,null]},)" +
                       R"("session":{"userId":")" + owner +
                       R"(","expiresAt":"2027-01-01T00:00:00Z"},"extra":{}})");
}

// An application in local entry: the three ordinary windows on pages of the app's own origin, the
// bridge state with recorders as the transfer sweeps, the sync state, the migration state linked to
// the shell (so a revocation reaches the start-up state) and a private data folder holding the
// qualification. Not set up.
class OfflineBootstrapTest : public ::testing::Test {
protected:
    // Only the folder is made here. Each test calls start() itself, because one of them needs an
    // application without the bridge state.
    void SetUp() override { m_home = m_folder.emplace("korvane-bootstrap").path(); }
    // The application goes first: it works in the folder, and its callbacks write to m_mutex and
    // m_events. Those two are declared after m_harness, so plain member destruction would end them
    // before the application.
    void TearDown() override {
        m_harness.reset();
        m_folder.reset();
    }

    SessionServices services() {
        SessionServices services;
        // The sweeps cancel nothing here; they only leave their names, so a test can read from the
        // events how often and in which order the bridge was bound.
        services.sweeps.cancel_all_downloads = [this](const fw::App&) { record("downloads"); };
        services.sweeps.cancel_all_uploads = [this](const fw::App&) { record("uploads"); };
        services.sweeps.cancel_all_local_exports = [this](const fw::App&) { record("local exports"); };
        return services;
    }

    // `with_bridge` false leaves the bridge state out, so binding is refused until a test adds it.
    void start(bool with_bridge = true) {
        commands::CommandTable table;
        register_offline_bootstrap_command(table);
        commands::Dispatcher dispatcher(std::move(table));

        fw::Builder builder;
        builder.manage(std::make_unique<desktop::DesktopState>());
        if (with_bridge) builder.manage(std::make_unique<DesktopHttpState>(services()));
        builder.manage(std::make_unique<migration::DesktopMigrationState>());
        desktop::register_local_qualification(builder, migration::local_qualification_store());
        builder.manage(std::make_unique<DesktopSyncState>());
        builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
        builder.invoke_handler(dispatcher.invoke_handler());
        const std::string home = m_home.string();
        // Every other name is reported as unset, so the variables of the machine running the tests
        // cannot lead the application to a real user's folders.
        builder.environment([home](const std::string& name) -> std::optional<std::string> {
            if (name == "XDG_CONFIG_HOME") return home + "/config";
            if (name == "XDG_DATA_HOME") return home + "/data";
            return std::nullopt;
        });
        auto harness = headless::HeadlessApp::start(std::move(builder));
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);

        // The root depends on the environment given above, so it is asked of the running
        // application instead of being put together here.
        Result<fs::path> root = migration::migration_storage_root(app());
        ASSERT_TRUE(root.has_value()) << root.error();
        m_root = *root;
        set_phase(StartupPhase::LocalEntry);
        for (const char* label : {"main", "quick-add", "tray"})
            open_window(label, local_page());
        // This comes last because it needs m_root for the file and the running application for the
        // service origin.
        qualify("u1");
    }

    fw::App& app() { return m_harness->app(); }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }
    desktop::DesktopStartupState& startup_state() { return *app().state<desktop::DesktopStartupState>(); }
    DesktopHttpState& http_state() { return *app().state<DesktopHttpState>(); }

    void set_phase(StartupPhase phase) {
        // A poisoned lock gives no value, so the assertion also catches a phase that was never
        // stored.
        ASSERT_TRUE(
            startup_state().phase.with_lock([&](StartupPhase& stored) { stored = phase; }).has_value());
    }
    fw::WindowHandle open_window(const std::string& label, const Url& page) {
        return test::open_test_window(app(), label, page);
    }

    void write_qualification(const std::string& text) {
        fs::create_directories(m_root);
        // The earlier content is dropped, so a test can replace one identity with another. The
        // stream is a temporary and closes at the end of the statement, so the file is complete
        // before the next command reads it.
        std::ofstream(m_root / "qualification.json", std::ios::binary | std::ios::trunc) << text;
    }
    // What a completed migration or a committed login leaves for `owner`.
    void qualify(const std::string& owner) {
        // The origin must be the application's own: a record made for another one is refused, as
        // the "other origin" case further down shows.
        write_qualification(
            migration::valid_qualification(owner, desktop::service_origin(app()), session_of(owner), "run")
                .dump());
    }

    // Passing std::nullopt names no page for the call; the test with the unreadable page URL
    // relies on that.
    headless::Answer bootstrap(const std::string& label = "main", std::optional<Url> page = local_page()) {
        return m_harness->call(label, std::move(page), "desktop_offline_bootstrap_v1");
    }
    uint64_t bootstrap_generation(const std::string& label = "main") {
        headless::Answer answer = bootstrap(label);
        // This throws because the ASSERT macros work only in functions returning void. GoogleTest
        // reports the exception as a failure of the running test.
        if (!answer.ok()) throw std::runtime_error("bootstrap refused: " + answer.error_text());
        return answer.value()["generation"].get<uint64_t>();
    }

    std::optional<uint64_t> bound_generation() {
        // The outer dereference takes the lock's result and the inner optional tells whether
        // anything is bound. It must not be used on a poisoned binding, where there is no result
        // to take.
        return *startup_state().bound_generation.with_lock(
            [](const std::optional<uint64_t>& g) { return g; });
    }
    std::optional<HttpQualification> bridge_qualification() {
        // The qualification is copied out under the lock, so the checks on it run without holding
        // the bridge state.
        return *http_state().data().with_lock([](HttpStateData& data) { return data.qualification; });
    }

    void record(std::string event) {
        // The lock allows callbacks to report from another thread while the test reads the events.
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    std::vector<std::string> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::optional<test::TempFolder> m_folder;
    fs::path m_home;
    fs::path m_root;
    std::unique_ptr<headless::HeadlessApp> m_harness;
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

TEST_F(OfflineBootstrapTest, RepeatedBootstrapsShareOneBinding) {
    start();
    headless::Answer first = bootstrap("main");
    ASSERT_TRUE(first.ok()) << first.error_text();
    // The number itself is not fixed by the test. It is read from the answer and put back into the
    // expected text, so everything else is compared exactly.
    const uint64_t generation = first.value()["generation"].get<uint64_t>();
    // The record, keys in order; the session record is the stored one, whole.
    EXPECT_EQ(first.result,
              R"({"schemaVersion":1,"ownerId":"u1","migrationState":"verified","hostQualified":true,)"
              R"("apiOrigin":")" +
                  desktop::service_origin(app()) + R"(","generation":)" + std::to_string(generation) +
                  R"(,"localSession":)" + session_of("u1").dump() + "}");

    // Calls from the other windows must get the same number; a new one for each window would cut
    // the first window off from the binding it was given.
    EXPECT_EQ(bootstrap_generation("tray"), generation);
    EXPECT_EQ(bootstrap_generation("quick-add"), generation);
    EXPECT_EQ(bound_generation(), generation);
    std::optional<HttpQualification> bridge = bridge_qualification();
    ASSERT_TRUE(bridge.has_value());
    EXPECT_EQ(bridge->owner_id, "u1");
    EXPECT_EQ(bridge->service_origin, desktop::service_origin(app()));
    EXPECT_EQ(bridge->generation, generation);
    // The bridge was bound once: one round of sweeps.
    EXPECT_EQ(events(), (std::vector<std::string>{"downloads", "uploads", "local exports"}));
}

TEST_F(OfflineBootstrapTest, AfterARevocationTheNextIdentityIsBoundAnewAndTheOldWorkEnds) {
    start();
    const uint64_t old_generation = bootstrap_generation();

    // Work of the first identity: a bridge request and a sync stream in flight.
    fw::AbortHandle request_task;
    fw::AbortHandle stream_task;
    // The abort callbacks write to the same list as the sweeps, which makes the order between both
    // kinds of work visible.
    request_task.on_abort([this] { record("bridge request"); });
    stream_task.on_abort([this] { record("sync stream"); });
    ASSERT_TRUE(http_state()
                    .data()
                    .with_lock([&](HttpStateData& data) {
                        // The entry carries the window and the generation it was started under. It
                        // holds a copy of the handle, and an abort through that copy shows in
                        // request_task as well, which the checks below depend on.
                        data.in_flight["r1"] = InFlightRequest{{"main", old_generation}, request_task};
                    })
                    .has_value());
    ASSERT_TRUE(app()
                    .state<DesktopSyncState>()
                    ->sessions()
                    .live()
                    .with_lock([&](SyncSubscriptions::LiveMap& live) {
                        live["s1"] = SyncSubscription{{"main", old_generation}, {}, stream_task};
                    })
                    .has_value());

    // Revoking reaches the start-up state too: the phase becomes locked and the bound generation
    // is cleared, so the next bootstrap is refused instead of repeating the old binding.
    ASSERT_TRUE(migration::revoke_local_qualification(app()).has_value());
    EXPECT_EQ(desktop::startup_phase(app()), StartupPhase::IdentityLocked);
    EXPECT_FALSE(bound_generation().has_value());
    EXPECT_EQ(bootstrap().error_text(), "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");

    // A new identity is handed over and local entry entered again.
    qualify("u2");
    set_phase(StartupPhase::LocalEntry);
    headless::Answer answer = bootstrap();
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    const uint64_t new_generation = answer.value()["generation"].get<uint64_t>();
    // The number must grow, not merely be set again, so that work marked with the old generation
    // can be told from work of the new identity.
    EXPECT_GT(new_generation, old_generation);
    EXPECT_EQ(answer.value()["ownerId"], "u2");
    EXPECT_EQ(answer.value()["localSession"], session_of("u2"));
    EXPECT_EQ(bridge_qualification()->owner_id, "u2");
    EXPECT_EQ(bridge_qualification()->generation, new_generation);

    EXPECT_TRUE(request_task.is_aborted());
    EXPECT_TRUE(stream_task.is_aborted());
    // Aborting the stream is not enough; its entry must be gone from the live map as well.
    EXPECT_TRUE(*app().state<DesktopSyncState>()->sessions().live().with_lock(
        [](SyncSubscriptions::LiveMap& live) { return live.empty(); }));
    // The first three events belong to the first binding. In the remaining five the bridge request
    // ends before the transfers, and the sync stream ends between the uploads and the local
    // exports.
    EXPECT_EQ(events(), (std::vector<std::string>{"downloads", "uploads", "local exports", "bridge request",
                                                  "downloads", "uploads", "sync stream", "local exports"}));
}

TEST_F(OfflineBootstrapTest, ARefusedBindingIsTriedAgainByTheNextBootstrap) {
    start(/*with_bridge=*/false);
    // The phase, the page and the qualification are all valid here, so the absent bridge state is
    // the only reason for the error.
    EXPECT_EQ(bootstrap().error_text(), "DESKTOP_STATE_UNAVAILABLE");
    // The generation must stay empty after the failure. If it were stored before the bridge
    // accepted it, the next call would take the binding as done and the bridge would never learn
    // the owner.
    EXPECT_FALSE(bound_generation().has_value());

    // The state is added to the running application, and nothing else changes before the second
    // try.
    ASSERT_TRUE(app().manage(std::make_unique<DesktopHttpState>(services())));
    const uint64_t generation = bootstrap_generation();
    EXPECT_EQ(bound_generation(), generation);
    EXPECT_EQ(bridge_qualification()->owner_id, "u1");
}

TEST_F(OfflineBootstrapTest, OnlyTheAppsOwnPagesInLocalEntryAreAnswered) {
    start();
    struct Case {
        const char* name;
        std::string label;
        Url page;
        StartupPhase phase;
    };
    // The first three cases have the right phase but the wrong window or page; the last three have
    // a local page but the wrong phase. All of them get the same error, so the answer does not
    // tell which condition failed.
    const Case refused[] = {
        {"login window", "desktop-login", local_page("/desktop-login"), StartupPhase::LocalEntry},
        {"service page", "main", url_of(desktop::service_origin(app()) + "/today"), StartupPhase::LocalEntry},
        {"start page", "main", url_of(std::string(desktop::kStartScheme) + "://localhost/today"),
         StartupPhase::LocalEntry},
        {"identity locked", "main", local_page(), StartupPhase::IdentityLocked},
        {"remote entry", "main", local_page(), StartupPhase::RemoteEntry},
        {"cold start", "tray", local_page(), StartupPhase::ColdStart},
    };
    // start() opens only the three ordinary windows, so the login window has to be added before a
    // call can come from it.
    open_window("desktop-login", local_page("/desktop-login"));
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // The phase is set in every round, because the state keeps the value of the case before.
        set_phase(c.phase);
        EXPECT_EQ(bootstrap(c.label, c.page).error_text(), "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE");
    }
    EXPECT_FALSE(bound_generation().has_value());
    // No sweep may run for a refused caller; otherwise a page without access could cancel the
    // transfers of the others.
    EXPECT_TRUE(events().empty());

    // Port, user name and password of the local page are not looked at.
    set_phase(StartupPhase::LocalEntry);
    // Only the scheme, the host and the window decide. The phase had to be put back first, since
    // the last case left it at cold start.
    const Url with_port = url_of(std::string(build_config::kLocalScheme) + "://user:pw@localhost:8080/today");
    EXPECT_TRUE(bootstrap("main", with_port).ok());

    // Without a readable URL the caller cannot be placed at all, which gives a different error
    // from a known page that is refused. The phase is right and "main" was just answered, so only
    // the URL can be the cause.
    ASSERT_TRUE(backend().set_page_url_unreadable("tray", "unreadable"));
    EXPECT_EQ(bootstrap("tray", std::nullopt).error_text(), "DESKTOP_CALLER_DENIED");
}

TEST_F(OfflineBootstrapTest, QualificationErrorsArePassedThroughAndBindNothing) {
    start();
    const std::string origin = desktop::service_origin(app());
    struct Case {
        const char* name;
        // No value means that the file is absent, which is not the same as a file with unusable
        // text.
        std::optional<std::string> file;
        const char* error;
    };
    const Case cases[] = {
        {"missing", std::nullopt, "MIGRATION_READ_FAILED"},
        {"not JSON", "{", "MIGRATION_STATE_INVALID"},
        {"revoked", R"({"schemaVersion":1,"revoked":true})", "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE"},
        {"other origin",
         migration::valid_qualification("u1", "https://elsewhere.example", session_of("u1"), "run").dump(),
         "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE"},
        // The load's rules already refuse an owner id that is not text.
        {"numeric owner",
         R"({"schemaVersion":1,"revoked":false,"ownerId":5,"sourceOrigin":")" + origin +
             R"(","localSession":{"user":{"id":5},"session":{"userId":5}}})",
         "DESKTOP_LOCAL_IDENTITY_UNAVAILABLE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // start() has already written a valid file for "u1", so the "missing" case needs the
        // removal. The error code overload keeps a file that is already absent from throwing.
        fs::remove(m_root / "qualification.json", ignored);
        if (c.file) write_qualification(*c.file);
        EXPECT_EQ(bootstrap().error_text(), c.error);
    }
    // Checked once after the loop: nothing in it clears a binding, so one made by any of the cases
    // would still be here.
    EXPECT_FALSE(bound_generation().has_value());
    EXPECT_FALSE(bridge_qualification().has_value());
    EXPECT_TRUE(events().empty());
}

// The function is called directly and needs no application. Through the command these values would
// not reach it, because loading the qualification refuses them earlier with another error.
TEST(BootstrapOwnerId, OnlyAStringOwnerIdIsTaken) {
    EXPECT_EQ(*bootstrap_owner_id(Json{{"ownerId", "u1"}}), "u1");
    // The values cover a missing key, a number, null, an array as the id and a record that is not
    // an object at all. The last must give the error too, not an exception from the lookup.
    for (const Json& qualification : {Json::object(), Json{{"ownerId", 5}}, Json{{"ownerId", nullptr}},
                                      Json{{"ownerId", Json::array()}}, Json::array()}) {
        SCOPED_TRACE(qualification.dump());
        EXPECT_EQ(bootstrap_owner_id(qualification).error(), "MIGRATION_IDENTITY_INVALID");
    }
}

TEST_F(OfflineBootstrapTest, APoisonedBindingAnswersStateUnavailableWithoutTouchingTheBridge) {
    start();
    // A poisoned lock yields no value, so the command cannot tell whether a generation is already
    // bound.
    poison(startup_state().bound_generation);
    EXPECT_EQ(bootstrap().error_text(), "DESKTOP_STATE_UNAVAILABLE");
    // The binding is looked at before the bridge is changed. In the other order the bridge would
    // have an owner, and its transfers would be swept, without a recorded generation.
    EXPECT_FALSE(bridge_qualification().has_value());
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace korvane::session
