#include "integrations/notification_state.h"

#include <memory>

#include "framework/app.h"

namespace korvane::integrations {

void record_notification_activation(NotificationActivation& activation, const std::string& origin,
                                    const std::string& thing_id) {
    activation.token_counter += 1;
    activation.pending = PendingNotificationClick{origin, thing_id, activation.token_counter};
}

Result<void> manage_notification_state(const fw::App& app) {
    // A second registration keeps the first value, which is just as empty: nothing to report.
    (void)app.manage(std::make_unique<NotificationState>());
    return {};
}

}  // namespace korvane::integrations
