#include "integrations/notification_state.h"

#include <memory>
#include <mutex>

#include "framework/app.h"

namespace korvane::integrations {
namespace {

struct RememberedApp {
    std::mutex mutex;
    bool set = false;
    // Weak: a handle kept for the whole process would keep a shut-down application (and its backend)
    // alive until static destruction.
    fw::WeakApp app;
};

RememberedApp& remembered() {
    static RememberedApp slot;
    return slot;
}

}  // namespace

void record_notification_activation(NotificationActivation& activation, const std::string& origin,
                                    const std::string& thing_id) {
    activation.token_counter += 1;
    activation.pending = PendingNotificationClick{origin, thing_id, activation.token_counter};
}

void remember_app_handle(const fw::App& app) {
    RememberedApp& slot = remembered();
    std::lock_guard lock(slot.mutex);
    if (slot.set) return;
    slot.set = true;
    slot.app = fw::WeakApp(app);
}

std::optional<fw::App> remembered_app_handle() {
    RememberedApp& slot = remembered();
    std::lock_guard lock(slot.mutex);
    return slot.app.lock();
}

Result<void> manage_notification_state(const fw::App& app) {
    // A second registration keeps the first value, which is just as empty: nothing to report.
    (void)app.manage(std::make_unique<NotificationState>());
    return {};
}

}  // namespace korvane::integrations
