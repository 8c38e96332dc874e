// The local-entry harness for the sync tests: the sync state and commands and a manual clock for the
// tombstones' ages. Each page channel is told apart by its id.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "framework/clock.h"
#include "session/sync_stream.h"
#include "session/sync_subscriptions.h"
#include "support/local_entry_harness.h"
#include "support/owned_sessions.h"

namespace korvane::session::testing {

using namespace test::local_entry;
using test::poison;

class SyncTest : public test::LocalEntryTest {
protected:
    void SetUp() override {
        test::LocalEntrySetup setup;
        setup.commands = [](commands::CommandTable& table) { register_sync_commands(table); };
        setup.services.net = m_service.client_config();
        setup.states = [](fw::Builder& builder) { builder.manage(std::make_unique<DesktopSyncState>()); };
        setup.clock = m_clock;
        start_local_entry(std::move(setup));
    }

    void open_window(const std::string& label) { test::open_test_window(app(), label, local_page()); }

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

    std::size_t live_count() { return test::live_count(sync_state().sessions()); }
    bool is_live(const std::string& id) { return test::is_live(sync_state().sessions(), id); }
    std::size_t tombstone_count() { return test::tombstone_count(sync_state().sessions()); }
    // Every task (commands and streams) has finished and the messages they sent have reached the
    // pages (they travel through the main loop in order).
    bool wait_idle() {
        if (!app().runtime().wait_idle(10s)) return false;
        app().invoke_on_main([] {});
        return true;
    }

    DesktopSyncState& sync_state() { return *app().state<DesktopSyncState>(); }

    std::shared_ptr<fw::ManualClock> m_clock = std::make_shared<fw::ManualClock>();
};

}  // namespace korvane::session::testing
