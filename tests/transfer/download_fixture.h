// The local-entry harness for the download tests, the session verified: the download sweep linked as
// the application links it, the download state and commands, a manual clock for the ages of sessions
// and cancelled ids, and the fake service standing in for a storage host of the shape the storage
// URL check accepts as well. The service's attachment authorisation redirects to that storage host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "commands/command_table.h"
#include "desktop/http_context.h"
#include "framework/clock.h"
#include "korvane/build_config.h"
#include "session/http_state.h"
#include "support/fake_attachment_view.h"
#include "support/local_entry_harness.h"
#include "support/owned_sessions.h"
#include "transfer/download_commands.h"
#include "transfer/download_state.h"
#include "transfer_test_support.h"

namespace korvane::transfer::testing {

using namespace test::local_entry;

inline std::string storage_host() {
    return std::string("bucket-1.cos.region-1.") + build_config::kStorageDomain;
}
inline std::string signed_storage_url(std::string_view key) {
    return "https://" + storage_host() + "/" + std::string(key) + "?q-signature=sig";
}

class DownloadTest : public test::LocalEntryTest {
protected:
    DownloadTest() : LocalEntryTest({storage_host()}) {}

    void SetUp() override {
        net::NetConfig net = m_service.client_config();
        // Room for the largest bodies under the sanitizers on a loaded machine; stalled answers are
        // ended by the tests themselves.
        net.timeouts.download = {120s, 20s};
        test::LocalEntrySetup setup;
        setup.commands = [](commands::CommandTable& table) { register_download_commands(table); };
        setup.services.net = net;
        setup.services.sweeps.cancel_all_downloads = cancel_all_downloads;
        setup.states = [this, net](fw::Builder& builder) {
            // The worker's identity checks, with a test's hook after each: the check before a piece
            // is the worker's last step before it reads the network.
            desktop::HttpContextChecks checks = session::http_context_checks();
            // The hook is shared, not reached through `this`: a worker still reading a stalled body
            // when the test ends holds the application past the fixture's life.
            checks.ensure_identity_unchanged = [hook = m_after_identity_check,
                                                check = checks.ensure_identity_unchanged](
                                                   const fw::App& app, const fw::WindowHandle& window,
                                                   const desktop::RemoteIdentity& identity) {
                Result<void> unchanged = check(app, window, identity);
                if (*hook) (*hook)();
                return unchanged;
            };
            desktop::register_http_context_checks(builder, std::move(checks));
            builder.manage(std::make_unique<DesktopDownloadState>(net));
        };
        setup.clock = m_clock;
        start_local_entry(std::move(setup));
        verify_session();
    }
    void TearDown() override {
        m_service.release();
        m_harness.reset();
    }

    // A get-session request through the bridge, answered for the owner, with `cookie_value` as the
    // session cookie in the store.
    void verify_session(const std::string& cookie_value = "T1") {
        LocalEntryTest::verify_session(cookie_value, "verify-" + cookie_value);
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
        return read_pieces([&] { return read(id); });
    }

    std::size_t live_count() { return test::live_count(state().sessions()); }
    bool is_live(const std::string& id) { return test::is_live(state().sessions(), id); }
    // Waits until `count` reads hold the request sender of `id` besides its session, that is, have
    // found their session and are handing their request to the worker or waiting for its reply.
    bool wait_for_reads(const std::string& id, long count) {
        return wait_until([&] {
            auto copies = state().sessions().live().with_lock([&](DownloadSessions::LiveMap& live) {
                auto entry = live.find(id);
                return entry == live.end() ? 0L : entry->second.requests.copies() - 1;
            });
            return copies.has_value() && *copies >= count;
        });
    }
    void set_session_cookie(const std::string& value) {
        ASSERT_TRUE(jar().set(session_cookie(value)).has_value());
    }
    // The requests that reached the storage host (Host header), in order.
    std::vector<test::RecordedRequest> storage_requests() const {
        std::vector<test::RecordedRequest> found;
        for (const test::RecordedRequest& request : m_service.requests()) {
            if (request.header("Host") == storage_host()) found.push_back(request);
        }
        return found;
    }

    DesktopDownloadState& state() { return *app().state<DesktopDownloadState>(); }

    test::FakeAttachmentView m_view{m_service, [](std::string_view key) { return signed_storage_url(key); }};
    std::shared_ptr<fw::ManualClock> m_clock = std::make_shared<fw::ManualClock>();
    // Run on the worker's thread after each of its identity checks. Set it while no worker runs, or
    // while the worker waits for a read (the read's request then orders the two threads).
    std::shared_ptr<std::function<void()>> m_after_identity_check = std::make_shared<std::function<void()>>();
};

}  // namespace korvane::transfer::testing
