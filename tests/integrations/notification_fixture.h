// A headless application with the notification commands, `NotificationState` and a manual clock,
// plus the main, quick-add and tray windows on the service's pages. The headless backend's toast
// client (`toasts()`) records what the worker asks of it and lets a test hold a call or click a
// toast; the desktop bus tests put the GTK backend's client in its place.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "desktop/main_window_presenter.h"
#include "desktop/page_urls.h"
#include "framework/headless/headless_app.h"
#include "framework/headless/headless_backend.h"
#include "integrations/notification_commands.h"
#include "integrations/notification_state.h"
#include "integrations/notification_worker.h"
#include "korvane/build_config.h"
#include "support/test_values.h"

namespace korvane::integrations::testing {

using namespace std::chrono_literals;
constexpr std::chrono::seconds kWait{30};

inline Url service_page(const std::string& path = "/today") {
    return test::url_of(std::string("https://") + build_config::kServiceHost + path);
}
inline Url local_page(const std::string& path = "/today") {
    return test::url_of(desktop::local_origin() + path);
}

class NotificationTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { m_harness.reset(); }

    void start() {
        commands::CommandTable table;
        register_notification_commands(table);
        fw::Builder builder;
        builder.invoke_handler(commands::Dispatcher(std::move(table)).invoke_handler());
        builder.clock(m_clock);
        register_notification_worker(builder);
        desktop::register_main_window_presenter(builder, [this](const fw::App&) {
            std::lock_guard lock(m_mutex);
            m_presented += 1;
            m_changed.notify_all();
        });
        headless::HeadlessOptions options;
        options.clock = m_clock;
        auto harness = headless::HeadlessApp::start(std::move(builder), std::move(options));
        ASSERT_TRUE(harness.has_value()) << harness.error();
        m_harness = std::move(*harness);
        ASSERT_TRUE(manage_notification_state(app()).has_value());
        test::open_test_window(app(), "main", service_page());
        test::open_test_window(app(), "quick-add", service_page("/desktop/quick-add"));
        test::open_test_window(app(), "tray", service_page("/desktop/tray"));
    }

    fw::App& app() { return m_harness->app(); }
    headless::HeadlessBackend& backend() { return m_harness->backend(); }
    headless::HeadlessToasts& toasts() { return backend().toasts(); }
    NotificationState& state() { return *app().state<NotificationState>(); }

    headless::Answer call(const std::string& command, const std::string& args = "{}",
                          const std::string& label = "main", const Url& page = service_page()) {
        return m_harness->call(label, page, command, args);
    }
    std::future<headless::Answer> invoke(const std::string& command, const std::string& args = "{}") {
        return m_harness->invoke("main", service_page(), command, args);
    }
    static std::string send_args(const std::string& id, const std::string& thing_id = "") {
        Json args = {{"id", id}, {"title", "Due: " + id}, {"body", "Body of " + id}};
        if (!thing_id.empty()) args["thingId"] = thing_id;
        return args.dump();
    }

    // Waits until the main window was brought forward `count` times in all.
    bool wait_for_presented(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return m_presented >= count; });
    }
    int presented() {
        std::lock_guard lock(m_mutex);
        return m_presented;
    }
    std::vector<headless::EmitRecord> click_events() {
        std::vector<headless::EmitRecord> events;
        for (const headless::EmitRecord& emit : backend().emits()) {
            if (emit.event == kNotificationClickEvent) events.push_back(emit);
        }
        return events;
    }
    // Moves the clock past the worker's answer time once a command waits on it.
    void let_reply_time_pass() {
        ASSERT_TRUE(m_clock->wait_for_sleepers(1, kWait));
        m_clock->advance(kNotificationReplyWait);
    }

    std::shared_ptr<fw::ManualClock> m_clock = std::make_shared<fw::ManualClock>();
    std::unique_ptr<headless::HeadlessApp> m_harness;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_presented = 0;
};

}  // namespace korvane::integrations::testing
