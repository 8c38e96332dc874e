// The headless backend's notification service: the clients it makes (HeadlessBackend::
// create_toast_client) record every toast they are asked to show and report the clicks a test makes;
// a test may make the platform refuse, crash, or hold a call, and may put another client in their
// place (the GTK backend's, on a bus of the test's own). It also answers the request for the
// desktop's notification settings program.
//
// Threads: every method may be called from any thread. A client is used by its owner's thread; a call
// held by hold_start/hold_show waits there until released. Lifetime: shared by the backend and every
// client it made, so a client outlives the backend safely.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "framework/notifications.h"

namespace korvane::headless {

class HeadlessToasts : public std::enable_shared_from_this<HeadlessToasts> {
public:
    // The server name of every toast a recording client shows; their ids count from 1.
    static constexpr const char* kServer = "headless";

    std::unique_ptr<fw::ToastClient> make_client();
    // Makes other clients in place of the recording ones (none: the recording ones again).
    void use_client(std::function<std::unique_ptr<fw::ToastClient>()> make);

    // ---- Behaviour, set before the call it concerns ----
    // Whether notifications can be shown (default: they can).
    void set_enabled(bool enabled);
    // Starting a client fails with `error` (none: it succeeds).
    void refuse_start(std::optional<std::string> error);
    // Starting a client, or showing a toast, throws as a crashing platform would.
    void throw_on_start(bool throws);
    void throw_on_show(bool throws);
    // A start or a show waits, once reached, until released.
    void hold_start();
    void release_start();
    void hold_show();
    void release_show();
    // What the settings request answers (default: false, no settings program known).
    void set_settings_program(Result<bool> answer);

    // ---- Triggers ----
    // The user clicks a toast; a started client reports it from its next wait for events.
    void click(const fw::ToastId& id);

    // ---- Readers ----
    std::vector<fw::ToastContent> shown() const;
    bool wait_for_shown(std::size_t count, std::chrono::milliseconds timeout) const;
    // Clients whose start was reached, and the name of the thread of the latest start.
    int clients_started() const;
    bool wait_for_start_reached(std::chrono::milliseconds timeout) const;
    std::string start_thread_name() const;
    int permission_queries() const;
    int settings_requests() const;

    // The backend's side of the settings request.
    Result<bool> open_settings();

private:
    class Client;
    void set_hold(bool& flag, bool value);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::function<std::unique_ptr<fw::ToastClient>()> m_make;
    bool m_enabled = true;
    std::optional<std::string> m_start_error;
    bool m_start_throws = false;
    bool m_show_throws = false;
    bool m_hold_start = false;
    bool m_hold_show = false;
    Result<bool> m_settings_program = false;
    int m_wakes = 0;
    int m_started = 0;
    int m_permission_queries = 0;
    int m_settings_requests = 0;
    std::string m_thread_name;
    std::uint32_t m_next_id = 1;
    std::vector<fw::ToastContent> m_shown;
    std::deque<fw::ToastId> m_clicks;
};

}  // namespace korvane::headless
