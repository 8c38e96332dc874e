#include "desktop/http_context.h"

#include <memory>

#include "desktop/missing_state.h"
#include "framework/app.h"

namespace korvane::desktop {

namespace {

// The registration, kept as a managed record so that every window and task of the application finds
// the same one. It is the assembly's wiring, not one of the program's nine states.
struct RegisteredHttpContextChecks {
    HttpContextChecks checks;
};

Result<const HttpContextChecks*> registered_checks(const fw::App& app) {
    const RegisteredHttpContextChecks* registered =
        TRY(managed_state<RegisteredHttpContextChecks>(app, kDesktopStateUnavailable));
    return &registered->checks;
}

}  // namespace

void register_http_context_checks(fw::Builder& builder, HttpContextChecks checks) {
    builder.manage(
        std::make_unique<RegisteredHttpContextChecks>(RegisteredHttpContextChecks{std::move(checks)}));
}

Result<std::string> require_http_context(const fw::App& app, const fw::WindowHandle& window,
                                         std::uint64_t generation) {
    const HttpContextChecks* checks = TRY(registered_checks(app));
    if (!checks->require_http_context) return Err(kDesktopStateUnavailable);
    return checks->require_http_context(app, window, generation);
}

Result<RemoteIdentity> probe_remote_identity(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation) {
    const HttpContextChecks* checks = TRY(registered_checks(app));
    if (!checks->probe_remote_identity) return Err(kDesktopStateUnavailable);
    return checks->probe_remote_identity(app, window, generation);
}

Result<void> ensure_identity_unchanged(const fw::App& app, const fw::WindowHandle& window,
                                       const RemoteIdentity& recorded) {
    const HttpContextChecks* checks = TRY(registered_checks(app));
    if (!checks->ensure_identity_unchanged) return Err(kDesktopStateUnavailable);
    return checks->ensure_identity_unchanged(app, window, recorded);
}

void mark_remote_auth_rejected(const fw::App& app, std::uint64_t generation) {
    const RegisteredHttpContextChecks* registered = state_if_registered<RegisteredHttpContextChecks>(app);
    if (registered && registered->checks.mark_remote_auth_rejected)
        registered->checks.mark_remote_auth_rejected(app, generation);
}

}  // namespace korvane::desktop
