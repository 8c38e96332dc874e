// The managed state of the notifications, `NotificationState` (the toasts already shown and the click
// that waits for the main page). The worker is notification_worker.h, the commands
// notification_commands.h. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "base/guarded.h"
#include "base/result.h"
#include "framework/fwd.h"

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

// Counts a click on a toast and makes it the pending one (token = the new count); an earlier pending
// click that was not acknowledged is dropped. The caller holds the `activation` lock.
void record_notification_activation(NotificationActivation& activation, const std::string& origin,
                                    const std::string& thing_id);

// Registers an empty `NotificationState`. Never fails in practice; the caller treats a failure as
// fatal all the same.
Result<void> manage_notification_state(const fw::App& app);

}  // namespace korvane::integrations
