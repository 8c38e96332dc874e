/*
 * Plays a desktop notification service in memory, with one mutex and one condition variable for
 * the service and its clients. Tests set flags, holds and clicks on the shared object, and a
 * client's start, show and wait_for_events read them on the owner's thread. Changes that a waiting
 * call may depend on are followed by a notify, since waits sleep until their condition is
 * rechecked. A client must be started successfully before clicks can reach its owner, because
 * start is what stores the click sink.
 */
#include "framework/headless/headless_toasts.h"

#include <pthread.h>

#include <stdexcept>

namespace korvane::headless {

// Keeps no state but the click sink; holds, counters, toasts and pending clicks sit in the shared
// service, so they carry over from one client to the next.
class HeadlessToasts::Client final : public fw::ToastClient {
public:
    explicit Client(std::shared_ptr<HeadlessToasts> toasts) : m_toasts(std::move(toasts)) {}

    Result<void> start(fw::ToastClickSink on_click) override {
        HeadlessToasts& t = *m_toasts;
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::unique_lock lock(t.m_mutex);
        t.m_thread_name = name;
        // Counted and announced before the throw and the hold, so wait_for_start_reached returns
        // even for a start that crashes or is stuck.
        t.m_started += 1;
        t.m_changed.notify_all();
        if (t.m_start_throws) throw std::runtime_error("platform crashed");
        // The wait gives up the mutex, which lets release_start in. The error is read afterwards,
        // so refuse_start can still decide the outcome of a held start; the throw was decided
        // before it.
        t.m_changed.wait(lock, [&] { return !t.m_hold_start; });
        if (t.m_start_error) return Err(*t.m_start_error);
        m_on_click = std::move(on_click);
        return {};
    }

    std::shared_ptr<fw::ToastWakeup> wakeup() override {
        // Has its own share of the service, so it can be used after the client is gone. Wakes are
        // counted, so one that comes before the wait isn't lost.
        struct Wakeup final : fw::ToastWakeup {
            explicit Wakeup(std::shared_ptr<HeadlessToasts> toasts) : toasts(std::move(toasts)) {}
            void wake() override {
                std::lock_guard lock(toasts->m_mutex);
                toasts->m_wakes += 1;
                toasts->m_changed.notify_all();
            }
            void cancel_calls() override {}
            std::shared_ptr<HeadlessToasts> toasts;
        };
        return std::make_shared<Wakeup>(m_toasts);
    }

    Result<bool> notifications_enabled() override {
        std::lock_guard lock(m_toasts->m_mutex);
        m_toasts->m_permission_queries += 1;
        return m_toasts->m_enabled;
    }

    Result<std::optional<fw::ToastId>> show(const fw::ToastContent& content) override {
        HeadlessToasts& t = *m_toasts;
        std::unique_lock lock(t.m_mutex);
        if (t.m_show_throws) throw std::runtime_error("platform crashed");
        t.m_changed.wait(lock, [&] { return !t.m_hold_show; });
        // Recorded after the hold, so a held toast isn't in shown() yet, and a throwing show
        // leaves no record and uses no id. The first toast gets id 1, the second 2.
        t.m_shown.push_back(content);
        t.m_changed.notify_all();
        return std::optional<fw::ToastId>(fw::ToastId{kServer, t.m_next_id++});
    }

    // Each call handles one click or consumes the wakes, clicks first. With two clicks and three
    // wakes pending, two calls report a click each, and the third sets the wake count from 3 to 0
    // and returns.
    void wait_for_events() override {
        HeadlessToasts& t = *m_toasts;
        std::unique_lock lock(t.m_mutex);
        t.m_changed.wait(lock, [&] { return t.m_wakes > 0 || !t.m_clicks.empty(); });
        if (!t.m_clicks.empty()) {
            const fw::ToastId clicked = t.m_clicks.front();
            t.m_clicks.pop_front();
            // Released before the callback, which may show a toast or otherwise lock the service
            // again.
            lock.unlock();
            if (m_on_click) m_on_click(clicked);
            return;
        }
        t.m_wakes = 0;
    }

private:
    std::shared_ptr<HeadlessToasts> m_toasts;
    fw::ToastClickSink m_on_click;
};

std::unique_ptr<fw::ToastClient> HeadlessToasts::make_client() {
    std::function<std::unique_ptr<fw::ToastClient>()> make;
    {
        std::lock_guard lock(m_mutex);
        // Copied under the lock and called outside it, so a replacement factory may call back into
        // this object.
        make = m_make;
    }
    if (make) return make();
    return std::make_unique<Client>(shared_from_this());
}

void HeadlessToasts::use_client(std::function<std::unique_ptr<fw::ToastClient>()> make) {
    std::lock_guard lock(m_mutex);
    m_make = std::move(make);
}

void HeadlessToasts::set_enabled(bool enabled) {
    std::lock_guard lock(m_mutex);
    m_enabled = enabled;
}

void HeadlessToasts::refuse_start(std::optional<std::string> error) {
    std::lock_guard lock(m_mutex);
    m_start_error = std::move(error);
}

void HeadlessToasts::throw_on_start(bool throws) {
    std::lock_guard lock(m_mutex);
    m_start_throws = throws;
}

void HeadlessToasts::throw_on_show(bool throws) {
    std::lock_guard lock(m_mutex);
    m_show_throws = throws;
}

void HeadlessToasts::hold_start() {
    set_hold(m_hold_start, true);
}
void HeadlessToasts::release_start() {
    set_hold(m_hold_start, false);
}
void HeadlessToasts::hold_show() {
    set_hold(m_hold_show, true);
}
void HeadlessToasts::release_show() {
    set_hold(m_hold_show, false);
}

void HeadlessToasts::set_settings_program(Result<bool> answer) {
    std::lock_guard lock(m_mutex);
    m_settings_program = std::move(answer);
}

// The id isn't checked against the shown toasts, so a test can also click one that was never
// shown.
void HeadlessToasts::click(const fw::ToastId& id) {
    std::lock_guard lock(m_mutex);
    m_clicks.push_back(id);
    m_changed.notify_all();
}

std::vector<fw::ToastContent> HeadlessToasts::shown() const {
    std::lock_guard lock(m_mutex);
    return m_shown;
}

// Returns true at once if enough toasts are already recorded, and false if the timeout passes
// first.
bool HeadlessToasts::wait_for_shown(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_shown.size() >= count; });
}

int HeadlessToasts::clients_started() const {
    std::lock_guard lock(m_mutex);
    return m_started;
}

bool HeadlessToasts::wait_for_start_reached(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_started > 0; });
}

std::string HeadlessToasts::start_thread_name() const {
    std::lock_guard lock(m_mutex);
    return m_thread_name;
}

int HeadlessToasts::permission_queries() const {
    std::lock_guard lock(m_mutex);
    return m_permission_queries;
}

int HeadlessToasts::settings_requests() const {
    std::lock_guard lock(m_mutex);
    return m_settings_requests;
}

Result<bool> HeadlessToasts::open_settings() {
    std::lock_guard lock(m_mutex);
    m_settings_requests += 1;
    return m_settings_program;
}

// The flag is passed by reference so that it is written under the lock; the notify lets a held
// call recheck it.
void HeadlessToasts::set_hold(bool& flag, bool value) {
    std::lock_guard lock(m_mutex);
    flag = value;
    m_changed.notify_all();
}

}  // namespace korvane::headless
