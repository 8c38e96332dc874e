// The set-up every test of a subsystem behind the bridge starts from: a headless application with the
// shell's states, the bridge state linked to the sweeps a fixture gives, the bridge's commands and the
// subsystem's own, the windows "main", "quick-add" and "tray" on pages of the app's own local origin,
// the phase at local entry, and the bridge qualified for one owner. `verify_session` then verifies the
// session the way a page does, through the bridge.
//
// The service origin is the production one ("https://<service host>"); the loopback fake service's
// connect-to mapping carries the connections to loopback, so URLs, Host and cookie rules stay real.
// A subsystem's fixture derives from `LocalEntryTest` and calls `start_local_entry` with its commands
// and states.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "commands/command_table.h"
#include "desktop/desktop_state.h"
#include "desktop/page_urls.h"
#include "desktop/startup_state.h"
#include "framework/app.h"
#include "framework/clock.h"
#include "framework/headless/headless_app.h"
#include "korvane/build_config.h"
#include "session/bridge_commands.h"
#include "session/http_state.h"
#include "session/session_services.h"
#include "support/fake_service.h"
#include "support/test_values.h"
#include "support/wait.h"

namespace korvane::test {

// The names a fixture's tests use unqualified: `using namespace test::local_entry;`.
inline namespace local_entry {

using namespace std::chrono_literals;

inline std::string service_origin_text() {
    return std::string("https://") + build_config::kServiceHost;
}
inline Url local_page(const std::string& path = "/today") {
    return url_of(desktop::local_origin() + path);
}
inline Url service_url(const std::string& path) {
    return url_of(service_origin_text() + path);
}

inline constexpr const char* kOwner = "u1";

// A session cookie as the store lists it for the service host.
inline fw::Cookie session_cookie(const std::string& value, std::string name = "better-auth.session_token") {
    fw::Cookie cookie;
    cookie.name = std::move(name);
    cookie.value = value;
    cookie.domain = build_config::kServiceHost;
    cookie.host_only = true;
    cookie.path = "/";
    cookie.secure = true;
    return cookie;
}

// The request record as a page writes it.
inline Json request_json(const std::string& id, std::uint64_t generation, const std::string& path,
                         const std::string& method = "GET", Json headers = Json::array(),
                         Json body = nullptr) {
    Json request = Json::object();
    request["requestId"] = id;
    request["generation"] = generation;
    request["path"] = path;
    request["method"] = method;
    request["headers"] = std::move(headers);
    if (!body.is_null()) request["body"] = std::move(body);
    return request;
}

// Polls `done` until it holds or `limit` passes: what it waits for is reached by other threads
// without a signal a test could wait on.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return poll_until(done, limit, 2ms);
}

}  // namespace local_entry

// The calls of the sweeps a fixture links to recorders, in the order they ran. Any thread.
class CallLog {
public:
    void record(std::string event) {
        std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(event));
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void clear() {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
};

// What a subsystem's fixture adds to the local-entry application.
struct LocalEntrySetup {
    // The subsystem's commands, registered after the bridge's (when `bridge_commands`).
    std::function<void(commands::CommandTable&)> commands;
    bool bridge_commands = true;
    // The bridge state's services: the network configuration and the sweeps it calls.
    session::SessionServices services;
    // The subsystem's states and checks, managed after the shell's states and the bridge state.
    std::function<void(fw::Builder&)> states;
    std::shared_ptr<fw::Clock> clock;
    // Private home, configuration ("<home>/config") and data ("<home>/data") folders.
    std::optional<std::filesystem::path> home;
    // Whether the startup phase is set to local entry (the export tests run in the first phase).
    bool local_entry = true;
};

class LocalEntryTest : public ::testing::Test {
protected:
    // `extra_hosts`: further hosts the fake service answers for besides the service host.
    explicit LocalEntryTest(std::vector<std::string> extra_hosts = {}) : m_service(std::move(extra_hosts)) {}
    void TearDown() override { m_harness.reset(); }

    // Starts the application (a running one is ended first) and qualifies the bridge for the owner.
    void start_local_entry(LocalEntrySetup setup) {
        m_harness.reset();
        commands::CommandTable table;
        if (setup.bridge_commands) session::register_bridge_commands(table);
        if (setup.commands) setup.commands(table);
        commands::Dispatcher dispatcher(std::move(table));

        fw::Builder builder;
        builder.manage(std::make_unique<desktop::DesktopState>());
        builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
        builder.manage(std::make_unique<session::DesktopHttpState>(std::move(setup.services)));
        if (setup.states) setup.states(builder);
        builder.invoke_handler(dispatcher.invoke_handler());
        if (setup.home) {
            const std::string home = setup.home->string();
            builder.environment([home](const std::string& name) -> std::optional<std::string> {
                if (name == "HOME") return home;
                if (name == "XDG_CONFIG_HOME") return home + "/config";
                if (name == "XDG_DATA_HOME") return home + "/data";
                return std::nullopt;
            });
        }
        headless::HeadlessOptions options;
        options.clock = std::move(setup.clock);
        auto harness = headless::HeadlessApp::start(std::move(builder), std::move(options));
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);

        if (setup.local_entry) {
            ASSERT_TRUE(app()
                            .state<desktop::DesktopStartupState>()
                            ->phase
                            .with_lock([](desktop::StartupPhase& phase) {
                                phase = desktop::StartupPhase::LocalEntry;
                            })
                            .has_value());
        }
        for (const char* label : {"main", "quick-add", "tray"})
            open_test_window(app(), label, local_page());
        qualify();
    }

    // Binds the bridge to `owner`, as a bootstrap does; the generation moves on.
    void qualify(const std::string& owner = kOwner) {
        Result<std::uint64_t> generation = session::qualify_http_state(app(), owner, service_origin_text());
        ASSERT_TRUE(generation.has_value()) << generation.error();
        m_generation = *generation;
    }

    // Verifies the session the way a page does: a get-session request `request_id` through the
    // bridge, answered for the owner, with `cookie_value` as the session cookie in the store. The
    // remote identity the subsystem's work runs under.
    void verify_session(const std::string& cookie_value = "T1", const std::string& request_id = "verify") {
        ASSERT_TRUE(jar().set(session_cookie(cookie_value)).has_value());
        m_service.route(
            "GET", "/api/auth/get-session",
            answers::text(200, R"({"session":{"id":"s1","token":"T"},"user":{"id":"u1"},"token":"T"})",
                          {{"Content-Type", "application/json"}}));
        Json args = Json::object();
        args["request"] = request_json(request_id, m_generation, "/api/auth/get-session");
        headless::Answer answer = m_harness->call("main", local_page(), "desktop_http_request", args.dump());
        ASSERT_TRUE(answer.ok()) << answer.error_text();
        ASSERT_TRUE(remote_auth_verified());
    }

    bool remote_auth_verified() {
        auto verified = http_state().data().with_lock([](session::HttpStateData& data) {
            return data.qualification && data.qualification->remote_auth_verified;
        });
        return verified.has_value() && *verified;
    }

    fw::App& app() { return m_harness->app(); }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }
    headless::CookieJar& jar() { return backend().cookie_jar(); }
    session::DesktopHttpState& http_state() { return *app().state<session::DesktopHttpState>(); }
    fw::WindowHandle window(const std::string& label) { return *app().get_webview_window(label); }

    FakeService m_service;
    std::unique_ptr<headless::HeadlessApp> m_harness;
    std::uint64_t m_generation = 0;
};

}  // namespace korvane::test
