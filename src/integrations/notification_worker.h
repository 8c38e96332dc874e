// The notification worker: one thread per application that owns every toast, fed through a request
// queue, with the desktop's notification service behind it as the framework's toast client
// (framework/notifications.h), so that the worker's rules are tested on the headless backend's
// client and the desktop's service alike.
//
// Threads: `query_notification_permission` and `send_toast_request` block their caller (a runtime
// task; never the main thread) for at most 10 s after the request was queued, 10 s more when the
// call also starts the worker. The worker thread ("korvane-notific": Linux keeps 15 bytes of a thread
// name) alone calls the client, except its wakeup, which any thread may call. A click reported by
// the client runs the click handler on the worker thread.
//
// Lifetime: the worker starts with the first request and runs as long as its application: the
// application's worker record holds the sending end of the queue, and dropping it closes the
// queue, after which the worker ends on its own (it is detached). A worker whose platform
// refused to start (no session bus, for one) is started again by the next request, so that a bus that
// turns up later is used; that request answers the platform's text again while it still refuses. A
// worker that could not be started, died in its start or did not report within 10 s is never started
// again: every later request answers the same text.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/result.h"
#include "framework/app.h"
#include "framework/fwd.h"
#include "framework/ipc.h"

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

// Registers the record of the application's worker with the application being built (once; a second
// registration keeps the first). The worker's platform is the application's: App::create_toast_client.
void register_notification_worker(fw::Builder& builder);

// "granted" or "denied", or an error text. Never on the main thread. An abort of `stop` (the calling
// task's) ends the wait at once, so that a shutting-down runtime is not held for the full 10 s.
Result<std::string> query_notification_permission(const fw::App& app, const fw::AbortHandle* stop = nullptr);
// Shows one toast for a page of `origin`; a click on it wakes the main window and, with a thing id,
// is recorded for the main page. Never on the main thread; `stop` as above.
Result<void> send_toast_request(const fw::App& app, const std::string& origin,
                                const std::optional<std::string>& thing_id, const std::string& title,
                                const std::string& body, const fw::AbortHandle* stop = nullptr);
// Starts the desktop's notification settings, else hands the settings address to the opener: a
// hand-over asked for by the page `webview` shows, under its window's rule (App::open_url). `done`
// gets the refusal, or the outcome once the launch, which runs off the main thread, is over; on any
// thread.
void open_notification_settings(const fw::Webview& webview, fw::OpenDone done);

}  // namespace korvane::integrations
