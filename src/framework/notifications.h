// The desktop's notification service as the framework offers it: a client that shows toasts and
// reports their clicks (`ToastClient`), made by the backend (Backend::create_toast_client,
// App::create_toast_client). The GTK backend's client talks to the desktop's notification server on
// the session bus; the headless backend's records what it is asked (headless/headless_toasts.h).
//
// Threads: a client is made on any thread and then used by one thread only (its owner, which calls
// every method but the wakeup's, which any thread may call). Lifetime: a client depends neither on the
// application nor on the backend that made it, so that its owner may outlive both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace korvane::fw {

// How long one call of a client to the desktop's service may take before it fails: a server that
// never answers fails its request instead of holding the client's owner.
inline constexpr std::chrono::milliseconds kToastCallTimeout{4000};

// A toast as the platform knows it: the server that showed it and its id there.
struct ToastId {
    std::string server;
    std::uint32_t id = 0;
    friend bool operator==(const ToastId&, const ToastId&) = default;
};

struct ToastContent {
    std::string title;
    std::string body;
};

// Wakes the owner out of `ToastClient::wait_for_events`. Any thread; may outlive its client.
class ToastWakeup {
public:
    virtual ~ToastWakeup() = default;
    virtual void wake() = 0;
    // The owner is to end: a platform call in progress returns at once, and so does every later one.
    virtual void cancel_calls() = 0;
};

// Reports a click (the toast's default action) on the owner's thread.
using ToastClickSink = std::function<void(const ToastId& toast)>;

// The desktop's notification service. A method that throws leaves the client unusable.
class ToastClient {
public:
    virtual ~ToastClient() = default;
    // First call. An error text means the platform refused (no session bus, for one).
    virtual Result<void> start(ToastClickSink on_click) = 0;
    // After a successful start.
    virtual std::shared_ptr<ToastWakeup> wakeup() = 0;
    // Whether notifications can be shown now. Asked anew each time: nothing is cached.
    virtual Result<bool> notifications_enabled() = 0;
    // The toast as shown, or none when no server can show it now (the desktop's went away).
    virtual Result<std::optional<ToastId>> show(const ToastContent& content) = 0;
    // Handles the platform's events (clicks) until woken, or until at least one event was handled.
    virtual void wait_for_events() = 0;
};

}  // namespace korvane::fw
