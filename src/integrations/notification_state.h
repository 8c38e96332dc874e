// The notifications and integrations subsystem, as far as start-up needs it so far: its managed state
// `NotificationState` and the application handle kept for the app-intents queue. The notification
// worker, the toasts and the integration commands join this folder when they land. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/guarded.h"
#include "base/result.h"

namespace korvane::fw {
class App;
}

namespace korvane::integrations {

// A click on a toast that waits for the main page to take it.
struct PendingNotificationClick {
    std::string origin;
    std::string thing_id;
    uint64_t token = 0;
};

struct NotificationActivation {
    std::optional<PendingNotificationClick> pending;
    uint64_t token_counter = 0;
};

// Registered on the built application, after the nine shell states. The keys of the notifications
// already shown are never removed.
struct NotificationState {
    Guarded<std::set<std::string>> delivered_keys;
    Guarded<NotificationActivation> activation;
};

// Keeps the application handle for code that runs outside any callback (the app-intents queue). Set
// once: a second call keeps the first. The slot does not keep the application alive.
void remember_app_handle(const fw::App& app);
// The remembered application while it still lives.
std::optional<fw::App> remembered_app_handle();

// Registers an empty `NotificationState`. Never fails in practice; the caller treats a failure as
// fatal all the same.
Result<void> manage_notification_state(const fw::App& app);

}  // namespace korvane::integrations
