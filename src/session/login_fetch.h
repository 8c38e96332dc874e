// The session fetch of a login attempt: sends the login window's own cookies to the service's
// session endpoint, checks and trims the answer, writes the cookies the answer sets back into the
// login window's store, and hands the confirmed session to the confirm command. Each step is taken
// only while the attempt is still current, and the login window's session cookies are watched from
// the first read to the last write: a change by anybody else answers
// "DESKTOP_AUTH_CHANGED_DURING_REQUEST".
//
// The fetch keeps no state and writes nothing into DesktopLoginState; storing the result is the
// confirm command's business.
//
// Thread: a task of the runtime, never the main thread (cookie reads wait for it). No lock is held
// across the request or a cookie read; the login lock is held only while a cookie write is posted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/abort.h"
#include "framework/app.h"
#include "framework/window.h"
#include "session/login_state.h"

namespace korvane::session {

inline constexpr const char* kLoginSessionRejected = "DESKTOP_LOGIN_SESSION_REJECTED";
inline constexpr const char* kLoginSessionTooLarge = "DESKTOP_LOGIN_SESSION_TOO_LARGE";

// Appended to the attempt origin; the query keeps the service from answering out of a cached cookie.
inline constexpr std::string_view kLoginSessionPath = "/api/auth/get-session?disableCookieCache=true";
// A session payload is small; a larger answer is not one.
inline constexpr std::size_t kMaxLoginSessionBody = 1'048'576;

// Asks the service who the login window's cookies belong to. Answers no session when the service
// knows nobody signed in (401, 403, a null payload or one without a user), else the confirmed
// session with the fingerprint of the store after the answer's cookies were written, and whether the
// hand-over must reset the local identity (the phase is identity-locked, or the stored local
// qualification is missing or names another owner).
//
// `abort`, when given, is the confirm command's task: aborting it ends a request under way.
Result<std::optional<ConfirmedLoginSession>> fetch_login_session(const fw::App& app,
                                                                 const fw::WindowHandle& login_window,
                                                                 std::uint64_t attempt,
                                                                 const std::string& origin,
                                                                 const fw::AbortHandle* abort = nullptr);

}  // namespace korvane::session
