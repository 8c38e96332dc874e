// A headless application in local entry for the sync tests: the bridge (to verify the session the
// way a page does), the sync state and commands, a manual clock for the tombstones' ages, and the
// loopback fake service as the production service. Each page channel is told apart by its id.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.h"
#include "commands/command_table.h"
#include "desktop/service_environment.h"
#include "framework/clock.h"
#include "session/sync_stream.h"
#include "session/sync_subscriptions.h"

namespace korvane::session::testing {

// Polls `done` until it holds or `limit` passes (the state it waits for is reached by other threads
// without a signal the test could wait on).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class SyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        commands::CommandTable table;
        register_bridge_commands(table);
        register_sync_commands(table);
        commands::Dispatcher dispatcher(std::move(table));

        SessionServices services;
        services.net = m_service.client_config();

        fw::Builder builder;
        builder.manage(std::make_unique<desktop::DesktopState>());
        builder.manage(std::make_unique<desktop::DesktopStartupState>(fw::MonoClock::now()));
        builder.manage(std::make_unique<DesktopHttpState>(std::move(services)));
        builder.manage(std::make_unique<DesktopSyncState>());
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
            open_window(label);
        qualify();
    }
    void TearDown() override { m_harness.reset(); }

    void qualify() {
        Result<std::uint64_t> generation = qualify_http_state(app(), kOwner, service_origin_text());
        ASSERT_TRUE(generation.has_value()) << generation.error();
        m_generation = *generation;
    }

    // A get-session request through the bridge, answered for the owner, with `cookie_value` as the
    // session cookie in the store.
    void verify_session(const std::string& cookie_value = "T1") {
        ASSERT_TRUE(jar().set(session_cookie(cookie_value)).has_value());
        m_service.route("GET", "/api/auth/get-session",
                        test::answers::text(200, R"({"session":{"id":"s1"},"user":{"id":"u1"}})",
                                            {{"Content-Type", "application/json"}}));
        Json args = Json::object();
        args["request"] = request_json("verify", m_generation, "/api/auth/get-session");
        headless::Answer answer = m_harness->call("main", local_page(), "desktop_http_request", args.dump());
        ASSERT_TRUE(answer.ok()) << answer.error_text();
    }

    void open_window(const std::string& label) {
        Result<fw::WindowHandle> window =
            fw::WindowBuilder(app(), label, fw::WebviewUrl::external(local_page())).visible(false).build();
        ASSERT_TRUE(window.has_value()) << window.error();
    }

    headless::Answer subscribe(const std::string& id, std::uint64_t channel,
                               const std::string& label = "main",
                               std::optional<std::uint64_t> generation = std::nullopt) {
        Json args = Json::object();
        args["generation"] = generation.value_or(m_generation);
        args["subscriptionId"] = id;
        args["channel"] = Json::object({{"__CHANNEL__", channel}});
        return m_harness->call(label, local_page(), "desktop_sync_subscribe", args.dump());
    }
    headless::Answer unsubscribe(const std::string& id, const std::string& label = "main",
                                 std::optional<std::uint64_t> generation = std::nullopt) {
        Json args = Json::object();
        args["generation"] = generation.value_or(m_generation);
        args["subscriptionId"] = id;
        return m_harness->call(label, local_page(), "desktop_sync_unsubscribe", args.dump());
    }

    // The messages the page got on `channel`, as JSON texts.
    std::vector<std::string> messages(std::uint64_t channel) {
        std::vector<std::string> texts;
        for (const auto& record : backend().channel_messages()) {
            if (record.id == channel) texts.push_back(record.message.dump());
        }
        return texts;
    }
    std::vector<std::string> wait_for_messages(std::uint64_t channel, std::size_t count) {
        wait_until([&] { return messages(channel).size() >= count; });
        return messages(channel);
    }

    std::size_t live_count() {
        return *sync_state().live().with_lock([](SyncSubscriptionMap& live) { return live.size(); });
    }
    bool is_live(const std::string& id) {
        return *sync_state().live().with_lock([&](SyncSubscriptionMap& live) { return live.count(id) != 0; });
    }
    std::size_t tombstone_count() {
        return *sync_state().cancelled().with_lock(
            [](SyncTombstoneMap& cancelled) { return cancelled.size(); });
    }
    // Every task (commands and streams) has finished and the messages they sent have reached the
    // pages (they travel through the main loop in order).
    bool wait_idle() {
        if (!app().runtime().wait_idle(10s)) return false;
        app().invoke_on_main([] {});
        return true;
    }

    fw::App& app() { return m_harness->app(); }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }
    headless::CookieJar& jar() { return backend().cookie_jar(); }
    DesktopSyncState& sync_state() { return *app().state<DesktopSyncState>(); }
    DesktopHttpState& http_state() { return *app().state<DesktopHttpState>(); }

    test::FakeService m_service;
    std::shared_ptr<fw::ManualClock> m_clock = std::make_shared<fw::ManualClock>();
    std::unique_ptr<headless::HeadlessApp> m_harness;
    std::uint64_t m_generation = 0;
};

}  // namespace korvane::session::testing
