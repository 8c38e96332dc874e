// A headless application in local entry for the download tests: the bridge (to verify the session
// the way a page does) with the download sweep linked as the application links it, the download
// state and commands, a manual clock for the ages of sessions and cancelled ids, and one loopback
// fake service that stands in for both the production service and a storage host of the shape the
// storage URL check accepts. The service's attachment authorisation redirects to that storage host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../session/bridge_fixture.h"
#include "base/json.h"
#include "commands/command_table.h"
#include "desktop/desktop_state.h"
#include "desktop/http_context.h"
#include "desktop/page_urls.h"
#include "desktop/startup_state.h"
#include "framework/clock.h"
#include "framework/headless/headless_app.h"
#include "korvane/build_config.h"
#include "session/bridge_commands.h"
#include "session/http_state.h"
#include "support/fake_attachment_view.h"
#include "support/fake_service.h"
#include "support/test_values.h"
#include "transfer/download_commands.h"
#include "transfer/download_state.h"
#include "transfer_test_support.h"

namespace korvane::transfer::testing {

using namespace std::chrono_literals;

using session::testing::kOwner;
using session::testing::local_page;
using session::testing::request_json;
using session::testing::service_origin_text;
using session::testing::session_cookie;

inline std::string storage_host() {
    return std::string("bucket-1.cos.region-1.") + build_config::kStorageDomain;
}
inline std::string signed_storage_url(std::string_view key) {
    return "https://" + storage_host() + "/" + std::string(key) + "?q-signature=sig";
}

// Polls `done` until it holds or `limit` passes: what it waits for is reached by other threads
// without a signal a test could wait on.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        commands::CommandTable table;
        session::register_bridge_commands(table);
        register_download_commands(table);
        commands::Dispatcher dispatcher(std::move(table));

        net::NetConfig net = m_service.client_config();
        // Room for the largest bodies under the sanitizers on a loaded machine; stalled answers are
        // ended by the tests themselves.
        net.timeouts.download = {120s, 20s};
        session::SessionServices services;
        services.net = net;
        services.sweeps.cancel_all_downloads = cancel_all_downloads;

        fw::Builder builder;
        builder.manage(std::make_unique<desktop::DesktopState>());
        builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
        builder.manage(std::make_unique<session::DesktopHttpState>(std::move(services)));
        // The worker's identity checks, with a test's hook after each: the check before a piece is
        // the worker's last step before it reads the network.
        desktop::HttpContextChecks checks = session::http_context_checks();
        checks.ensure_identity_unchanged = [this, check = checks.ensure_identity_unchanged](
                                               const fw::App& app, const fw::WindowHandle& window,
                                               const desktop::RemoteIdentity& identity) {
            Result<void> unchanged = check(app, window, identity);
            if (m_after_identity_check) m_after_identity_check();
            return unchanged;
        };
        desktop::register_http_context_checks(builder, std::move(checks));
        builder.manage(std::make_unique<DesktopDownloadState>(net));
        builder.invoke_handler(dispatcher.invoke_handler());
        headless::HeadlessOptions options;
        options.clock = m_clock;
        auto harness = headless::HeadlessApp::start(std::move(builder), std::move(options));
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);

        ASSERT_TRUE(
            app()
                .state<desktop::DesktopStartupState>()
                ->phase
                .with_lock([](desktop::StartupPhase& phase) { phase = desktop::StartupPhase::LocalEntry; })
                .has_value());
        for (const char* label : {"main", "quick-add", "tray"})
            test::open_test_window(app(), label, local_page());
        qualify();
        verify_session();
    }
    void TearDown() override {
        m_service.release();
        m_harness.reset();
    }

    void qualify() {
        Result<std::uint64_t> generation = session::qualify_http_state(app(), kOwner, service_origin_text());
        ASSERT_TRUE(generation.has_value()) << generation.error();
        m_generation = *generation;
    }

    // A get-session request through the bridge, answered for the owner, with `cookie_value` as the
    // session cookie in the store.
    void verify_session(const std::string& cookie_value = "T1") {
        set_session_cookie(cookie_value);
        m_service.route("GET", "/api/auth/get-session",
                        test::answers::text(200, R"({"session":{"id":"s1"},"user":{"id":"u1"}})",
                                            {{"Content-Type", "application/json"}}));
        Json args = Json::object();
        args["request"] = request_json("verify-" + cookie_value, m_generation, "/api/auth/get-session");
        headless::Answer answer = m_harness->call("main", local_page(), "desktop_http_request", args.dump());
        ASSERT_TRUE(answer.ok()) << answer.error_text();
    }

    // The storage answers GET of `/key` with `handler`.
    void serve_storage(std::string_view key, test::Handler handler) {
        m_service.route("GET", "/" + std::string(key), std::move(handler));
    }
    // 200 with `body`, its Content-Length and the given headers.
    void store(std::string_view key, std::string body, net::HeaderList headers = {}) {
        serve_storage(key, test::answers::text(200, std::move(body), std::move(headers)));
    }

    std::future<headless::Answer> invoke_begin(const std::string& id, const std::string& key,
                                               const std::string& label = "main",
                                               std::optional<std::uint64_t> generation = std::nullopt) {
        Json args = Json::object();
        args["generation"] = generation.value_or(m_generation);
        args["downloadId"] = id;
        args["storageKey"] = key;
        return m_harness->invoke(label, local_page(), "desktop_attachment_begin", args.dump());
    }
    std::future<headless::Answer> invoke_read(const std::string& id, const std::string& label = "main",
                                              std::optional<std::uint64_t> generation = std::nullopt) {
        Json args = Json::object();
        args["generation"] = generation.value_or(m_generation);
        args["downloadId"] = id;
        return m_harness->invoke(label, local_page(), "desktop_attachment_read", args.dump());
    }
    static headless::Answer wait(std::future<headless::Answer>& future) {
        auto answer = headless::wait_for(future, 60s);
        if (!answer) throw std::runtime_error("the command was not answered");
        return *answer;
    }
    headless::Answer begin(const std::string& id, const std::string& key, const std::string& label = "main",
                           std::optional<std::uint64_t> generation = std::nullopt) {
        auto future = invoke_begin(id, key, label, generation);
        return wait(future);
    }
    headless::Answer read(const std::string& id, const std::string& label = "main",
                          std::optional<std::uint64_t> generation = std::nullopt) {
        auto future = invoke_read(id, label, generation);
        return wait(future);
    }
    headless::Answer cancel(const std::string& id, const std::string& label = "main",
                            std::optional<std::uint64_t> generation = std::nullopt) {
        Json args = Json::object();
        args["generation"] = generation.value_or(m_generation);
        args["downloadId"] = id;
        return m_harness->call(label, local_page(), "desktop_attachment_cancel", args.dump());
    }

    // Reads to the final piece; every piece but the last carries bytes, none more than 262,144.
    std::string read_all(const std::string& id) {
        std::string body;
        for (;;) {
            Piece piece = piece_of(read(id));
            if (piece.done) {
                EXPECT_TRUE(piece.bytes.empty());
                return body;
            }
            EXPECT_FALSE(piece.bytes.empty());
            EXPECT_LE(piece.bytes.size(), 262'144u);
            body += piece.bytes;
        }
    }

    std::size_t live_count() {
        return *state().live().with_lock([](DownloadSessionMap& live) { return live.size(); });
    }
    bool is_live(const std::string& id) {
        return *state().live().with_lock([&](DownloadSessionMap& live) { return live.count(id) != 0; });
    }
    // Waits until `count` reads hold the request sender of `id` besides its session, that is, have
    // found their session and are handing their request to the worker or waiting for its reply.
    bool wait_for_reads(const std::string& id, long count) {
        return wait_until([&] {
            auto copies = state().live().with_lock([&](DownloadSessionMap& live) {
                auto entry = live.find(id);
                return entry == live.end() ? 0L : entry->second.requests.copies() - 1;
            });
            return copies.has_value() && *copies >= count;
        });
    }
    void set_session_cookie(const std::string& value) {
        ASSERT_TRUE(jar().set(session_cookie(value)).has_value());
    }
    bool remote_auth_verified() {
        auto verified = http_state().data().with_lock([](session::HttpStateData& data) {
            return data.qualification && data.qualification->remote_auth_verified;
        });
        return verified.has_value() && *verified;
    }
    // The requests that reached the storage host (Host header), in order.
    std::vector<test::RecordedRequest> storage_requests() const {
        std::vector<test::RecordedRequest> found;
        for (const test::RecordedRequest& request : m_service.requests()) {
            if (request.header("Host") == storage_host()) found.push_back(request);
        }
        return found;
    }

    fw::App& app() { return m_harness->app(); }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }
    headless::CookieJar& jar() { return backend().cookie_jar(); }
    DesktopDownloadState& state() { return *app().state<DesktopDownloadState>(); }
    session::DesktopHttpState& http_state() { return *app().state<session::DesktopHttpState>(); }

    test::FakeService m_service{{storage_host()}};
    test::FakeAttachmentView m_view{m_service, [](std::string_view key) { return signed_storage_url(key); }};
    std::shared_ptr<fw::ManualClock> m_clock = std::make_shared<fw::ManualClock>();
    // Run on the worker's thread after each of its identity checks. Set it while no worker runs, or
    // while the worker waits for a read (the read's request then orders the two threads).
    std::function<void()> m_after_identity_check;
    std::unique_ptr<headless::HeadlessApp> m_harness;
    std::uint64_t m_generation = 0;
};

}  // namespace korvane::transfer::testing
