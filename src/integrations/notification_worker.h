// The notification worker: one thread per application that owns every toast, fed through a request
// queue, and the platform behind it as a plain interface (`ToastBackend`), so that the worker's rules
// are tested against a fake platform and the desktop's notification service alike.
//
// Threads: `query_notification_permission` and `send_toast_request` block their caller (a runtime
// task; never the main thread) for at most 10 s after the request was queued, 10 s more when the
// call also starts the worker. The worker thread ("korvane-notific": Linux keeps 15 bytes of a thread
// name) alone calls the backend, except `ToastWakeup`, which any thread may call. A click reported
// by the backend runs the click handler on the worker thread.
//
// Lifetime: the worker starts with the first request and runs as long as its application: the
// application's `NotificationServices` record holds the sending end of the queue, and dropping it
// closes the queue, after which the worker ends on its own (it is detached). A worker whose platform
// refused to start (no session bus, for one) is started again by the next request, so that a bus that
// turns up later is used; that request answers the platform's text again while it still refuses. A
// worker that could not be started, died in its start or did not report within 10 s is never started
// again: every later request answers the same text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "framework/fwd.h"

namespace korvane::integrations {

inline constexpr const char* kChannelTimedOut = "timed out waiting on channel";
inline constexpr const char* kChannelEmptyAndClosed = "channel is empty and sending half is closed";
inline constexpr const char* kSendingOnClosedChannel = "sending on a closed channel";
inline constexpr const char* kNotificationPermissionNotGranted = "Notification permission not granted";
inline constexpr const char* kInactiveNotificationSource =
    "Notification source belongs to an inactive environment";
inline constexpr const char* kNotificationClickEvent = "korvane:notification-click";
// "korvane-notifications" cut to the 15 bytes that Linux keeps of a thread's name.
inline constexpr const char* kNotificationThreadName = "korvane-notific";
// How long a command waits for the worker's start and, separately, for its answer.
inline constexpr std::chrono::seconds kNotificationReplyWait{10};
// The toasts whose clicks still count: the newest 128 of the process.
inline constexpr std::size_t kMaxKeptToasts = 128;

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

// Wakes the worker out of `ToastBackend::wait_for_events`. Any thread; may outlive its backend.
class ToastWakeup {
public:
    virtual ~ToastWakeup() = default;
    virtual void wake() = 0;
    // The worker is to end: a platform call in progress returns at once, and so does every later one.
    virtual void cancel_calls() = 0;
};

// Reports a click (the toast's default action) on the worker thread.
using ToastClickSink = std::function<void(const ToastId& toast)>;

// The desktop's notification service. Every method but `wakeup()`'s object runs on the worker thread.
// A method that throws ends the worker as if its thread had died.
class ToastBackend {
public:
    virtual ~ToastBackend() = default;
    // First call. An error text ends the worker and answers every request of the application.
    virtual Result<void> start(ToastClickSink on_click) = 0;
    // After a successful start.
    virtual std::shared_ptr<ToastWakeup> wakeup() = 0;
    // Whether notifications can be shown now. Asked anew for every request: nothing is cached.
    virtual Result<bool> notifications_enabled() = 0;
    virtual Result<ToastId> show(const ToastContent& content) = 0;
    // Handles the platform's events (clicks) until woken, or until at least one event was handled.
    virtual void wait_for_events() = 0;
};

// What the notifications need that the application assembles: the platform. (A click brings the main
// window forward through the core, desktop/main_window_presenter.h.)
struct NotificationServices {
    // Called once, on the worker thread, when the worker starts.
    std::function<std::unique_ptr<ToastBackend>()> make_backend;
    // Starts the desktop's notification settings program: true when one was started, false when the
    // desktop has none known, or the error of starting it.
    std::function<Result<bool>()> open_settings_program;
};

// Registers `services` with the application being built (once; a second registration keeps the first).
void register_notification_services(fw::Builder& builder, NotificationServices services);

// "granted" or "denied", or an error text. Never on the main thread. An abort of `stop` (the calling
// task's) ends the wait at once, so that a shutting-down runtime is not held for the full 10 s.
Result<std::string> query_notification_permission(const fw::App& app, const fw::AbortHandle* stop = nullptr);
// Shows one toast for a page of `origin`; a click on it wakes the main window and, with a thing id,
// is recorded for the main page. Never on the main thread; `stop` as above.
Result<void> send_toast_request(const fw::App& app, const std::string& origin,
                                const std::optional<std::string>& thing_id, const std::string& title,
                                const std::string& body, const fw::AbortHandle* stop = nullptr);
// Starts the desktop's notification settings, else hands the settings address to the opener.
Result<void> open_notification_settings(const fw::App& app);

// Text escaped for XML or for the markup of a notification body: "&", "<", ">", the double quote and
// the apostrophe, ampersand first, so that an entity already in the text shows as typed.
std::string escape_toast_xml(std::string_view text);

}  // namespace korvane::integrations
