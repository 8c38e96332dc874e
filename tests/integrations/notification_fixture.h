// A headless application with the notification commands, `NotificationState`, a manual clock and a
// toast platform of the test's choice, plus the main, quick-add and tray windows on the service's
// pages. A fake platform (`FakeToasts`) shows what the worker asks of it and lets a test hold a call
// or click a toast; the desktop bus tests hand in the real backend instead.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/command_table.h"
#include "desktop/main_window_presenter.h"
#include "desktop/page_urls.h"
#include "framework/headless/headless_app.h"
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

// What the fake platform was asked, and how it is to behave. Shared by the test and the backend.
class FakeToasts {
public:
    // Behaviour, set before the call it concerns.
    bool enabled = true;
    std::optional<std::string> start_error;
    bool start_throws = false;
    bool show_throws = false;
    std::string thread_name;  // the worker thread's name, seen from start()

    void hold_start() { set_hold(m_hold_start, true); }
    void release_start() { set_hold(m_hold_start, false); }
    void hold_show() { set_hold(m_hold_show, true); }
    void release_show() { set_hold(m_hold_show, false); }

    // The user clicks a toast; the worker takes it on its next wait.
    void click(const ToastId& id) {
        std::lock_guard lock(m_mutex);
        m_clicks.push_back(id);
        m_changed.notify_all();
    }
    std::vector<ToastContent> shown() const {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }
    bool wait_for_shown(std::size_t count) const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return m_shown.size() >= count; });
    }
    int backends_started() const {
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    // Waits until the worker has reached the platform's start.
    bool wait_for_start_reached() const {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kWait, [&] { return m_started > 0; });
    }

    class Backend;
    std::unique_ptr<ToastBackend> make_backend(const std::shared_ptr<FakeToasts>& self);

private:
    void set_hold(bool& flag, bool value) {
        std::lock_guard lock(m_mutex);
        flag = value;
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_hold_start = false;
    bool m_hold_show = false;
    int m_wakes = 0;
    int m_started = 0;
    std::uint32_t m_next_id = 1;
    std::vector<ToastContent> m_shown;
    std::deque<ToastId> m_clicks;
};

class FakeToasts::Backend final : public ToastBackend {
public:
    explicit Backend(std::shared_ptr<FakeToasts> toasts) : m_toasts(std::move(toasts)) {}

    Result<void> start(ToastClickSink on_click) override {
        FakeToasts& t = *m_toasts;
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::unique_lock lock(t.m_mutex);
        t.thread_name = name;
        t.m_started += 1;
        t.m_changed.notify_all();
        if (t.start_throws) throw std::runtime_error("platform crashed");
        t.m_changed.wait(lock, [&] { return !t.m_hold_start; });
        if (t.start_error) return Err(*t.start_error);
        m_on_click = std::move(on_click);
        return {};
    }

    std::shared_ptr<ToastWakeup> wakeup() override {
        struct Wakeup final : ToastWakeup {
            explicit Wakeup(std::shared_ptr<FakeToasts> toasts) : toasts(std::move(toasts)) {}
            void wake() override {
                std::lock_guard lock(toasts->m_mutex);
                toasts->m_wakes += 1;
                toasts->m_changed.notify_all();
            }
            void cancel_calls() override {}
            std::shared_ptr<FakeToasts> toasts;
        };
        return std::make_shared<Wakeup>(m_toasts);
    }

    Result<bool> notifications_enabled() override {
        std::lock_guard lock(m_toasts->m_mutex);
        return m_toasts->enabled;
    }

    Result<ToastId> show(const ToastContent& content) override {
        FakeToasts& t = *m_toasts;
        std::unique_lock lock(t.m_mutex);
        if (t.show_throws) throw std::runtime_error("platform crashed");
        t.m_changed.wait(lock, [&] { return !t.m_hold_show; });
        t.m_shown.push_back(content);
        t.m_changed.notify_all();
        return ToastId{"fake", t.m_next_id++};
    }

    void wait_for_events() override {
        FakeToasts& t = *m_toasts;
        std::unique_lock lock(t.m_mutex);
        t.m_changed.wait(lock, [&] { return t.m_wakes > 0 || !t.m_clicks.empty(); });
        if (!t.m_clicks.empty()) {
            const ToastId clicked = t.m_clicks.front();
            t.m_clicks.pop_front();
            lock.unlock();
            m_on_click(clicked);
            return;
        }
        t.m_wakes = 0;
    }

private:
    std::shared_ptr<FakeToasts> m_toasts;
    ToastClickSink m_on_click;
};

inline std::unique_ptr<ToastBackend> FakeToasts::make_backend(const std::shared_ptr<FakeToasts>& self) {
    return std::make_unique<Backend>(self);
}

class NotificationTest : public ::testing::Test {
protected:
    // The platform the worker gets; the fake one unless a test sets another before start().
    virtual std::unique_ptr<ToastBackend> make_backend() { return m_toasts->make_backend(m_toasts); }

    void SetUp() override { start(); }
    void TearDown() override { m_harness.reset(); }

    void start() {
        commands::CommandTable table;
        register_notification_commands(table);
        fw::Builder builder;
        builder.invoke_handler(commands::Dispatcher(std::move(table)).invoke_handler());
        builder.clock(m_clock);
        NotificationServices services;
        services.make_backend = [this] { return make_backend(); };
        services.open_settings_program = [this]() -> Result<bool> { return m_settings_program; };
        register_notification_services(builder, std::move(services));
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
    std::shared_ptr<FakeToasts> m_toasts = std::make_shared<FakeToasts>();
    Result<bool> m_settings_program = false;
    std::unique_ptr<headless::HeadlessApp> m_harness;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_presented = 0;
};

}  // namespace korvane::integrations::testing
