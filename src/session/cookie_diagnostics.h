// Session-cookie diagnostics: whether the main window's cookie store holds the service's session
// cookie, with its Secure attribute and expiry, for pages that investigate a sign-in problem. The
// command never fails; a missing main window or an unreadable store is reported inside the record.
//
// Thread: the command runs as a task (reading the store waits for the main thread). The test and the
// record's writing are pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "framework/clock.h"
#include "framework/cookie.h"
#include "framework/fwd.h"

namespace korvane::session {

inline constexpr const char* kMainWebviewUnavailable = "main webview unavailable";

// A cookie named `better-auth.session_token` or `__Secure-better-auth.session_token` whose domain,
// with up to two leading dots removed, is the service's cookie domain (the production host).
bool is_session_cookie(const fw::Cookie& cookie);

struct SessionCookieDiagnostics {
    bool present = false;
    std::optional<bool> secure;
    std::optional<std::string> expires_at;
    std::optional<std::string> store_error;
};

// {"present":…,"secure":…,"expiresAt":…,"storeError":…}, every key written, absent values as null.
Json to_json(const SessionCookieDiagnostics& record);
// Its TypeScript shape, for the command signatures.
inline constexpr std::string_view kSessionCookieDiagnosticsTypeScript =
    "{ present: boolean; secure: boolean | null; expiresAt: string | null; storeError: string | null }";

// "2026-03-01 9:05:07.0 +00:00:00": date, hour without leading zero, the fraction of the second
// without trailing zeros (at least one digit), and the offset from UTC. A store's expiry may lie far
// outside the wall clock's range (9999 is common), hence the cookie-time form; the wall-clock form
// keeps nanoseconds.
std::string format_cookie_expiry(fw::CookieTime expiry);
std::string format_cookie_expiry(fw::WallTime expiry);

// The command body.
Json get_session_cookie_diagnostics(const fw::App& app);

}  // namespace korvane::session
