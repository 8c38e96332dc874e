/*
 * Each call here picks one operation, by pointer to member, from the HttpContextChecks registered
 * while the application was built, and passes the caller's arguments through. The three checks
 * supply the desktop-unavailable text as their answer for a missing registration, so a transfer
 * started without the session's checks is refused instead of running unchecked.
 */
#include "desktop/http_context.h"

#include "desktop/missing_state.h"
#include "desktop/registered_hooks.h"

namespace korvane::desktop {

void register_http_context_checks(fw::Builder& builder, HttpContextChecks checks) {
    register_hooks(builder, std::move(checks));
}

Result<std::string> require_http_context(const fw::App& app, const fw::WindowHandle& window,
                                         std::uint64_t generation) {
    return call_hook(app, &HttpContextChecks::require_http_context, kDesktopStateUnavailable, app, window,
                     generation);
}

Result<RemoteIdentity> probe_remote_identity(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation) {
    return call_hook(app, &HttpContextChecks::probe_remote_identity, kDesktopStateUnavailable, app, window,
                     generation);
}

Result<void> ensure_identity_unchanged(const fw::App& app, const fw::WindowHandle& window,
                                       const RemoteIdentity& recorded) {
    return call_hook(app, &HttpContextChecks::ensure_identity_unchanged, kDesktopStateUnavailable, app,
                     window, recorded);
}

void mark_remote_auth_rejected(const fw::App& app, std::uint64_t generation) {
    // No fallback text is passed, since the hook returns nothing; a caller cannot tell a recorded
    // rejection from one dropped for want of a registration.
    call_hook(app, &HttpContextChecks::mark_remote_auth_rejected, app, generation);
}

}  // namespace korvane::desktop
