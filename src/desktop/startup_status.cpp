#include "desktop/startup_status.h"

#include <chrono>

#include "desktop/missing_state.h"
#include "desktop/startup_phase.h"
#include "desktop/startup_state.h"
#include "desktop/trusted_caller.h"
#include "desktop/window_labels.h"
#include "framework/app.h"
#include "framework/window.h"

namespace korvane::desktop {

namespace {

constexpr std::chrono::seconds kStallAfter{20};

DesktopStartupState& registered_startup_state(const fw::App& app) {
    return registered_state<DesktopStartupState>(app, "DesktopStartupState");
}

}  // namespace

Result<void> check_migration_control_caller(const fw::WindowHandle& window) {
    Result<Url> page = window.url();
    if (!page) return Err(kCallerDenied);
    if (window.label() != kMigrationControlWindowLabel) return Err(kCallerDenied);
    // The whole text is compared: a query, a fragment or any other address of the page is refused.
    if (page->href() != kMigrationControlPageUrl) return Err(kCallerDenied);
    return {};
}

bool legacy_fallback_allowed(const fw::App& app) {
    // The phase is read and let go before the status is taken.
    if (startup_phase(app) != StartupPhase::ColdStart) return false;
    auto allowed = registered_startup_state(app).startup_status.with_lock(
        [](const StartupStatus& status) { return status.fallback_allowed; });
    return allowed.has_value() && *allowed;
}

Result<Json> startup_status_answer(const fw::App& app) {
    DesktopStartupState& state = registered_startup_state(app);
    const fw::MonoTime now = app.clock().now();
    // The phase is read while the status is held (status first, phase second), and only when falling
    // back is allowed at all.
    return state.startup_status.with_lock_or(
        kDesktopStateUnavailable, [&](const StartupStatus& status) -> Result<Json> {
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - status.status_updated_at);
            Json answer = Json::object();
            answer["message"] = status.status_message;
            answer["stalled"] = age >= kStallAfter;
            answer["canContinue"] = status.fallback_allowed && startup_phase(app) == StartupPhase::ColdStart;
            return answer;
        });
}

void set_startup_status(const fw::App& app, std::string_view message) {
    DesktopStartupState& state = registered_startup_state(app);
    const fw::MonoTime now = app.clock().now();
    (void)state.startup_status.with_lock([&](StartupStatus& status) {
        status.status_message = std::string(message);
        status.status_updated_at = now;
    });
}

}  // namespace korvane::desktop
