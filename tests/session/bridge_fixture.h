// A headless application put into local entry for the bridge's tests: the local-entry harness with
// the bridge state linked to recorders instead of the login, migration and transfer sweeps, the
// login state, the migration state and the local qualification, and private home folders.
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
#include "desktop/local_qualification.h"
#include "framework/app.h"
#include "framework/headless/headless_app.h"
#include "framework/window.h"
#include "migration/migration_app.h"
#include "migration/run_state.h"
#include "session/http_state.h"
#include "session/login_state.h"
#include "support/local_entry_harness.h"
#include "support/temp_folder.h"
#include "support/test_values.h"

namespace korvane::session::testing {

using namespace test::local_entry;
using test::poison;
using test::url_of;

// A cookie of the service that is not a session cookie.
inline fw::Cookie theme_cookie() {
    return session_cookie("dark", "theme");
}

// The service's get-session route.
inline constexpr std::string_view kSessionRoute = "/api/auth/get-session";

class BridgeTest : public test::LocalEntryTest {
protected:
    void SetUp() override { start(); }

    // Starts the application; `bridge_timeout` is the bridge clients' total time limit. The default
    // leaves room for the 64 MiB answers of the limit tests on a loaded machine under the sanitizers.
    // `with_migration`: whether the migration state is registered; without it the sign-out's
    // revocation of the local identity fails.
    void start(std::chrono::milliseconds bridge_timeout = 90s, bool with_migration = true) {
        test::LocalEntrySetup setup;
        setup.services.net = m_service.client_config();
        setup.services.net.timeouts.bridge = {bridge_timeout, std::chrono::milliseconds(0)};
        setup.services.sweeps.cancel_all_downloads = [this](const fw::App&) {
            record("cancel_all_downloads");
        };
        setup.services.sweeps.cancel_all_uploads = [this](const fw::App&) { record("cancel_all_uploads"); };
        setup.services.sweeps.cancel_all_local_exports = [this](const fw::App&) {
            record("cancel_all_local_exports");
        };
        setup.states = [with_migration](fw::Builder& builder) {
            builder.manage(std::make_unique<DesktopLoginState>());
            if (with_migration) builder.manage(std::make_unique<migration::DesktopMigrationState>());
            desktop::register_local_qualification(builder, migration::local_qualification_store());
        };
        setup.home = m_home.path();
        start_local_entry(std::move(setup));
    }

    fw::WindowHandle open_window(const std::string& label, const Url& page) {
        return test::open_test_window(app(), label, page);
    }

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

    HttpQualification qualification() {
        auto copy = http_state().data().with_lock([](HttpStateData& data) { return data.qualification; });
        if (!copy || !*copy) throw std::runtime_error("no qualification");
        return **copy;
    }
    std::size_t in_flight_count() {
        return *http_state().data().with_lock([](HttpStateData& data) { return data.in_flight.size(); });
    }

    void record(std::string event) { m_link_log.record(std::move(event)); }
    std::vector<std::string> link_calls() const { return m_link_log.calls(); }

    test::TempFolder m_home{"korvane-bridge"};
    test::CallLog m_link_log;
};

}  // namespace korvane::session::testing
