// A headless application put into local entry for the bridge's tests: the shell's states with the
// phase at local entry, the windows "main", "quick-add" and "tray" on pages of the app's own local
// origin, the bridge state linked to recorders instead of the login, migration and transfer sweeps,
// the bridge's commands, and the loopback fake service standing in for the production service.
//
// The service origin is the production one ("https://<service host>"); the fake service's
// connect-to mapping carries the connections to loopback, so URLs, Host and cookie rules stay real.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "commands/command_table.h"
#include "desktop/desktop_state.h"
#include "desktop/local_qualification.h"
#include "desktop/page_urls.h"
#include "desktop/service_environment.h"
#include "desktop/startup_state.h"
#include "framework/app.h"
#include "framework/headless/headless_app.h"
#include "framework/window.h"
#include "korvane/build_config.h"
#include "migration/migration_app.h"
#include "migration/run_state.h"
#include "session/bridge_commands.h"
#include "session/http_state.h"
#include "session/login_state.h"
#include "support/fake_service.h"
#include "support/temp_folder.h"
#include "support/test_values.h"

namespace korvane::session::testing {

using namespace std::chrono_literals;
using test::poison;
using test::url_of;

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

// A cookie of the service that is not a session cookie.
inline fw::Cookie theme_cookie() {
    return session_cookie("dark", "theme");
}

// The service's get-session route.
inline constexpr std::string_view kSessionRoute = "/api/auth/get-session";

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

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { m_harness.reset(); }

    // Starts the application; `bridge_timeout` is the bridge clients' total time limit. The default
    // leaves room for the 64 MiB answers of the limit tests on a loaded machine under the sanitizers.
    // `with_migration`: whether the migration state is registered; without it the sign-out's
    // revocation of the local identity fails.
    void start(std::chrono::milliseconds bridge_timeout = 90s, bool with_migration = true) {
        m_harness.reset();
        commands::CommandTable table;
        register_bridge_commands(table);
        commands::Dispatcher dispatcher(std::move(table));

        SessionServices services;
        services.net = m_service.client_config();
        services.net.timeouts.bridge = {bridge_timeout, std::chrono::milliseconds(0)};
        services.sweeps.cancel_all_downloads = [this](const fw::App&) { record("cancel_all_downloads"); };
        services.sweeps.cancel_all_uploads = [this](const fw::App&) { record("cancel_all_uploads"); };
        services.sweeps.cancel_all_local_exports = [this](const fw::App&) {
            record("cancel_all_local_exports");
        };

        fw::Builder builder;
        builder.manage(std::make_unique<desktop::DesktopState>());
        builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
        builder.manage(std::make_unique<DesktopHttpState>(std::move(services)));
        builder.manage(std::make_unique<DesktopLoginState>());
        if (with_migration) builder.manage(std::make_unique<migration::DesktopMigrationState>());
        desktop::register_local_qualification(builder, migration::local_qualification_store());
        builder.invoke_handler(dispatcher.invoke_handler());
        const std::string home = m_home.path().string();
        builder.environment([home](const std::string& name) -> std::optional<std::string> {
            if (name == "HOME") return home;
            if (name == "XDG_CONFIG_HOME") return home + "/config";
            if (name == "XDG_DATA_HOME") return home + "/data";
            return std::nullopt;
        });
        auto harness = headless::HeadlessApp::start(std::move(builder));
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);

        ASSERT_TRUE(
            app()
                .state<desktop::DesktopStartupState>()
                ->phase
                .with_lock([](desktop::StartupPhase& phase) { phase = desktop::StartupPhase::LocalEntry; })
                .has_value());
        for (const char* label : {"main", "quick-add", "tray"})
            open_window(label, local_page());
        Result<std::uint64_t> generation = qualify_http_state(app(), kOwner, service_origin_text());
        ASSERT_TRUE(generation.has_value()) << generation.error();
        m_generation = *generation;
    }

    fw::WindowHandle open_window(const std::string& label, const Url& page) {
        return test::open_test_window(app(), label, page);
    }
    fw::WindowHandle window(const std::string& label) { return *app().get_webview_window(label); }

    fw::App& app() { return m_harness->app(); }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }
    DesktopHttpState& http_state() { return *app().state<DesktopHttpState>(); }
    headless::CookieJar& jar() { return backend().cookie_jar(); }

    std::future<headless::Answer> invoke_request(const Json& request, const std::string& label = "main") {
        Json args = Json::object();
        args["request"] = request;
        return m_harness->invoke(label, local_page(), "desktop_http_request", args.dump());
    }
    headless::Answer request(const Json& request, const std::string& label = "main") {
        auto future = invoke_request(request, label);
        auto answer = headless::wait_for(future, 30s);
        if (!answer) throw std::runtime_error("the request was not answered");
        return *answer;
    }
    headless::Answer cancel(const std::string& id, std::uint64_t generation,
                            const std::string& label = "main") {
        Json args = Json::object();
        args["requestId"] = id;
        args["generation"] = generation;
        return m_harness->call(label, local_page(), "desktop_http_cancel", args.dump());
    }

    // Verifies the session the way a page does: a get-session request through the bridge, answered
    // for the owner, with `cookie_value` as the session cookie in the store.
    void verify_session(const std::string& cookie_value = "T1") {
        ASSERT_TRUE(jar().set(session_cookie(cookie_value)).has_value());
        m_service.route(
            "GET", "/api/auth/get-session",
            test::answers::text(200, R"({"session":{"id":"s1","token":"T"},"user":{"id":"u1"},"token":"T"})",
                                {{"Content-Type", "application/json"}}));
        headless::Answer answer = request(request_json("verify", m_generation, "/api/auth/get-session"));
        ASSERT_TRUE(answer.ok()) << answer.error_text();
        ASSERT_TRUE(qualification().remote_auth_verified);
    }

    HttpQualification qualification() {
        auto copy = http_state().data().with_lock([](HttpStateData& data) { return data.qualification; });
        if (!copy || !*copy) throw std::runtime_error("no qualification");
        return **copy;
    }
    std::size_t in_flight_count() {
        return *http_state().data().with_lock([](HttpStateData& data) { return data.in_flight.size(); });
    }

    void record(std::string event) {
        std::lock_guard lock(m_links_mutex);
        m_link_calls.push_back(std::move(event));
    }
    std::vector<std::string> link_calls() {
        std::lock_guard lock(m_links_mutex);
        return m_link_calls;
    }

    test::FakeService m_service;
    std::unique_ptr<headless::HeadlessApp> m_harness;
    std::uint64_t m_generation = 0;
    test::TempFolder m_home{"korvane-bridge"};
    std::mutex m_links_mutex;
    std::vector<std::string> m_link_calls;
};

}  // namespace korvane::session::testing
