// A headless application in local entry for the login tests: the shell's states, the bridge state, the
// real login state, the migration state with its store in a private data folder, and the sync state;
// the bridge, sync, identity-flush and login commands; the windows "main", "quick-add" and "tray" on
// pages of the app's own local origin; and the loopback fake service standing in for the production
// service (its connect-to mapping carries the connections to loopback, so URLs and cookie rules stay
// real).
//
// The sweeps of downloads, uploads and local exports only record their calls, in the
// order they ran, in the call log; everything else (login reset, revocation, sync sweep, the bridge's
// own reset, which shows as a dropped qualification) is the real code.
//
// A subclass adds the commands it tests by overriding `register_more_commands`. Each test gets its
// own data and configuration folders, removed at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "commands/command_table.h"
#include "desktop/desktop_state.h"
#include "desktop/identity_broadcast.h"
#include "desktop/local_qualification.h"
#include "desktop/service_environment.h"
#include "desktop/startup_state.h"
#include "framework/app.h"
#include "framework/headless/headless_app.h"
#include "framework/window.h"
#include "migration/local_qualification.h"
#include "migration/migration_app.h"
#include "migration/migration_store.h"
#include "migration/run_state.h"
#include "session/bridge_commands.h"
#include "session/http_state.h"
#include "session/login_commands.h"
#include "session/login_handover.h"
#include "session/login_state.h"
#include "session/sync_subscriptions.h"
#include "shell/identity_commands.h"
#include "support/temp_folder.h"
#include "support/test_values.h"

namespace korvane::session::testing {

// The service's sign-in page; `suffix` may add a query or fragment (or spoil the path).
inline Url login_page(const std::string& suffix = "") {
    return service_url(std::string(kLoginPagePath) + suffix);
}

// A get-session answer of the service for `owner`, with the token and a key outside the allow-lists.
inline Json service_session_payload(const std::string& owner = kOwner) {
    return Json{{"session",
                 {{"id", "s-" + owner},
                  {"token", "secret-token"},
                  {"userId", owner},
                  {"expiresAt", "2030-01-01T00:00:00.000Z"}}},
                {"user", {{"id", owner}, {"email", owner + "@mail.example"}, {"role", "admin"}}}};
}

// A confirmed session as the confirmation records it.
inline ConfirmedLoginSession confirmed_session(const std::string& owner = kOwner, bool reload = false,
                                               Sha256Digest fingerprint = {}) {
    ConfirmedLoginSession session;
    session.owner_id = owner;
    session.session = Json{{"user", {{"id", owner}}}, {"session", {{"userId", owner}}}};
    session.cookie_fingerprint = fingerprint;
    session.reload = reload;
    return session;
}

class LoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_home = m_folder.emplace("korvane-login").path();
        start();
    }
    void TearDown() override {
        m_harness.reset();
        m_folder.reset();
    }

    // Further commands of a subclass's tests, added after the fixture's own.
    virtual void register_more_commands(commands::CommandTable& table) { (void)table; }

    void start() {
        m_harness.reset();
        commands::CommandTable table;
        register_bridge_commands(table);
        register_sync_commands(table);
        shell::register_identity_flush_commands(table);
        register_login_commands(table);
        register_more_commands(table);
        commands::Dispatcher dispatcher(std::move(table));

        SessionServices services;
        services.net = m_service.client_config();
        services.sweeps.cancel_all_downloads = [this](const fw::App&) { record("cancel_all_downloads"); };
        services.sweeps.cancel_all_uploads = [this](const fw::App&) { record("cancel_all_uploads"); };
        services.sweeps.cancel_all_local_exports = [this](const fw::App&) {
            record("cancel_all_local_exports");
        };

        fw::Builder builder;
        builder.manage(std::make_unique<desktop::DesktopState>());
        builder.manage(std::make_unique<DesktopHttpState>(std::move(services)));
        builder.manage(std::make_unique<DesktopLoginState>());
        builder.manage(std::make_unique<migration::DesktopMigrationState>());
        desktop::register_local_qualification(builder, migration::local_qualification_store());
        builder.manage(std::make_unique<DesktopSyncState>());
        builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
        builder.invoke_handler(dispatcher.invoke_handler());
        const std::string home = m_home.string();
        builder.environment([home](const std::string& name) -> std::optional<std::string> {
            if (name == "HOME") return home;
            if (name == "XDG_CONFIG_HOME") return home + "/config";
            if (name == "XDG_DATA_HOME") return home + "/data";
            return std::nullopt;
        });
        auto harness = headless::HeadlessApp::start(std::move(builder));
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);

        set_phase(desktop::StartupPhase::LocalEntry);
        for (const char* label : {"main", "quick-add", "tray"})
            open_window(label, local_page());
    }

    // ---- The application ----

    fw::App& app() { return m_harness->app(); }
    headless::HeadlessApp& harness() { return *m_harness; }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }
    headless::CookieJar& jar() { return backend().cookie_jar(); }
    DesktopLoginState& login_state() { return *app().state<DesktopLoginState>(); }
    DesktopHttpState& http_state() { return *app().state<DesktopHttpState>(); }
    DesktopSyncState& sync_state() { return *app().state<DesktopSyncState>(); }
    desktop::DesktopStartupState& startup_state() { return *app().state<desktop::DesktopStartupState>(); }
    migration::DesktopMigrationState& migration_state() {
        return *app().state<migration::DesktopMigrationState>();
    }

    void set_phase(desktop::StartupPhase phase) {
        ASSERT_TRUE(startup_state()
                        .phase.with_lock([&](desktop::StartupPhase& stored) { stored = phase; })
                        .has_value());
    }
    // Windows that still owe an identity flush (the revocation fills this set).
    void set_pending_flush(std::set<std::string> labels) {
        ASSERT_TRUE(startup_state()
                        .flush
                        .with_lock([&](desktop::FlushRecord& record) {
                            record.pending_flush_windows = std::move(labels);
                        })
                        .has_value());
    }

    // ---- Windows ----

    fw::WindowHandle open_window(const std::string& label, const Url& page) {
        return test::open_test_window(app(), label, page);
    }
    std::optional<fw::WindowHandle> window(const std::string& label) {
        return app().get_webview_window(label);
    }
    std::optional<fw::WindowHandle> login_window() { return window(std::string(kLoginWindowLabel)); }
    // Lets the posted window work of the last command (builds, destroys) happen.
    void settle() {
        ASSERT_TRUE(backend().run_on_loop([] {}));
    }

    // ---- Commands ----

    // `page` becomes the window's page URL before the call; none leaves the page as it is.
    headless::Answer call(const std::string& label, std::optional<Url> page, const std::string& command,
                          const std::string& args = "{}") {
        return m_harness->call(label, page, command, args);
    }
    std::future<headless::Answer> invoke(const std::string& label, std::optional<Url> page,
                                         const std::string& command, const std::string& args = "{}") {
        return m_harness->invoke(label, page, command, args);
    }
    // From the main window's local page.
    headless::Answer call_main(const std::string& command, const std::string& args = "{}") {
        return call("main", local_page(), command, args);
    }
    // From the login window's page (the window must exist).
    headless::Answer call_login(const std::string& command, const std::string& args = "{}",
                                const Url& page = login_page()) {
        return call(std::string(kLoginWindowLabel), page, command, args);
    }
    // `desktop_open_login` from a local page of `label`, then lets its window work happen.
    headless::Answer open_login_window_via_command(const std::string& label = "main") {
        headless::Answer answer = call(label, local_page(), "desktop_open_login");
        settle();
        return answer;
    }
    static std::string attempt_args(std::uint64_t attempt) { return Json{{"attemptId", attempt}}.dump(); }

    // ---- Login state ----

    LoginStateData login_snapshot() {
        auto copy = login_state().data().with_lock([](LoginStateData& data) { return data; });
        if (!copy) throw std::runtime_error("the login state is poisoned");
        return *copy;
    }
    std::uint64_t attempt() { return login_snapshot().attempt; }
    void change_login_state(const std::function<void(LoginStateData&)>& change) {
        ASSERT_TRUE(login_state().data().with_lock(change).has_value());
    }
    // Records `session` for the current attempt, as a successful confirmation does.
    void record_confirmed_session(ConfirmedLoginSession session) {
        change_login_state([&](LoginStateData& data) { data.session = std::move(session); });
    }

    // ---- Cookies ----

    void set_session_cookie(const std::string& value, std::string name = "better-auth.session_token") {
        ASSERT_TRUE(jar().set(session_cookie(value, std::move(name))).has_value());
    }

    // ---- Migration store ----

    std::filesystem::path migration_root() { return migration::migration_storage_root(app()).value(); }
    void write_store_json(const std::string& name, const Json& value) {
        ASSERT_TRUE(migration::write_json_atomic(migration_root() / name, value).has_value());
    }
    // The host received a migration ("activated.json").
    void write_activated(const std::string& run_id = "run-1") {
        write_store_json("activated.json", migration::activation_marker(run_id));
    }
    // A valid local qualification for `owner` at `origin`.
    void write_qualification(const std::string& owner = kOwner,
                             const std::string& origin = service_origin_text(),
                             const std::string& run_id = "run-1") {
        write_store_json("qualification.json", migration::valid_qualification(
                                                   owner, origin, confirmed_session(owner).session, run_id));
    }
    // Makes the next atomic write of `name` fail at the exclusive creation of its temporary file.
    void block_next_store_write(const std::string& name) {
        std::filesystem::create_directories(migration_root());
        std::ofstream(
            migration::atomic_temp_path(migration_root() / name, migration::next_atomic_write_counter()));
    }
    std::optional<Json> read_store_json(const std::string& name) {
        std::ifstream in(migration_root() / name, std::ios::binary);
        if (!in) return std::nullopt;
        return Json::parse(
            std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), nullptr,
            false);
    }

    // ---- Poisoning ----

    void poison_login_state() { poison(login_state().data()); }
    void poison_startup_phase() { poison(startup_state().phase); }
    void poison_http_state() { poison(http_state().data()); }

    // ---- Sweep log ----

    void record(std::string event) { m_link_log.record(std::move(event)); }
    std::vector<std::string> link_calls() const { return m_link_log.calls(); }
    void clear_link_calls() { m_link_log.clear(); }

    test::FakeService m_service;
    std::optional<test::TempFolder> m_folder;
    std::filesystem::path m_home;
    std::unique_ptr<headless::HeadlessApp> m_harness;
    test::CallLog m_link_log;
};

// A LoginTest with the hand-over commands and the login window already open, as the fetch, the
// confirm and the commit find it.
class OpenLoginWindowTest : public LoginTest {
protected:
    void register_more_commands(commands::CommandTable& table) override {
        register_login_handover_commands(table);
    }

    void SetUp() override {
        LoginTest::SetUp();
        headless::Answer opened = open_login_window_via_command();
        ASSERT_TRUE(opened.ok()) << opened.error_text();
        ASSERT_TRUE(login_window().has_value());
    }
};

}  // namespace korvane::session::testing
