#include "app/notification_services.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "framework/app.h"

namespace korvane::app {
namespace {

struct RememberedApp {
    std::mutex mutex;
    bool set = false;
    // Weak: a handle kept for the whole process would keep a shut-down application (and its backend)
    // alive until static destruction.
    std::weak_ptr<fw::detail::AppCore> core;
};

RememberedApp& remembered() {
    static RememberedApp slot;
    return slot;
}

}  // namespace

void remember_app_handle(const fw::App& app) {
    RememberedApp& slot = remembered();
    std::lock_guard lock(slot.mutex);
    if (slot.set) return;
    slot.set = true;
    slot.core = app.core();
}

std::optional<fw::App> remembered_app_handle() {
    RememberedApp& slot = remembered();
    std::lock_guard lock(slot.mutex);
    if (auto core = slot.core.lock()) return fw::App(core);
    return std::nullopt;
}

bool launched_in_background(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--background") != args.end();
}

Result<void> manage_notification_state(const fw::App& app) {
    // A second registration keeps the first value, which is just as empty: nothing to report.
    (void)app.manage(std::make_unique<NotificationState>());
    return {};
}

}  // namespace korvane::app
