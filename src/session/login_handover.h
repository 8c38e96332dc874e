// The asynchronous steps of a login hand-over. The login window's "/desktop-login" page confirms a
// sign-in (`desktop_login_confirm`: fetch the session, record it, and when it needs a new local
// identity cut the old one off at once); the main window's page then takes it over
// (`desktop_login_commit`: qualify the host for the new account and enter local entry, or just tell
// every window that the session changed) or abandons a locked-in one (`desktop_login_cancel`: end
// the attempt and sign the new session out at the service).
//
// Each command looks at DesktopLoginState, does its waiting (session fetch, cookie read, sign-out)
// without any lock, and looks again under one holding of the login lock before it acts, so a step of
// a superseded attempt, or one whose session or cookies changed meanwhile, never acts.
//
// Threads: the commands run as tasks of the runtime. The locked sections that announce something or
// move a window (the confirm's revocation, the commit's hand-over and notification) run on the main
// thread: there an event or a navigation is carried out at once, so the login lock is never held
// while waiting for the main thread, whose own login code (the login window's destroy handler, the
// synchronous login commands) takes the same lock. The login window is destroyed after the lock is
// let go; its destroy handler ends the attempt later on the main thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "commands/fwd.h"
#include "framework/abort.h"
#include "framework/app.h"
#include "framework/window.h"

namespace korvane::session {

inline constexpr const char* kLoginCompletedEvent = "desktop:login-completed";

inline constexpr const char* kLocalResetUnconfirmed = "DESKTOP_LOCAL_RESET_UNCONFIRMED";
inline constexpr const char* kHandoverFlushPending = "DESKTOP_FLUSH_PENDING";
inline constexpr const char* kEntryReloadFailed = "DESKTOP_ENTRY_RELOAD_FAILED";
inline constexpr const char* kLoginNotifyFailed = "DESKTOP_LOGIN_NOTIFY_FAILED";
inline constexpr const char* kLoginCancelDenied = "DESKTOP_LOGIN_CANCEL_DENIED";
inline constexpr const char* kLoginCancelNetworkFailed = "DESKTOP_LOGIN_CANCEL_NETWORK_FAILED";
inline constexpr const char* kLoginCancelRejected = "DESKTOP_LOGIN_CANCEL_REJECTED";

inline constexpr const char* kLoginWindowCloseDiagnostic =
    "[desktop-login] authenticated window could not close";

// The page the main window is sent to once it has taken the new account over.
inline constexpr std::string_view kLocalEntryPath = "/today";
// Appended to the attempt origin to sign a cancelled session out.
inline constexpr std::string_view kLoginSignOutPath = "/api/auth/sign-out";

// {"authenticated": bool}. `abort` (the command's task) ends a session fetch under way.
Result<Json> desktop_login_confirm(const fw::App& app, const fw::WindowHandle& window,
                                   const fw::AbortHandle* abort = nullptr);

// `outcome` is the main window's local preparation: "committed" or "skipped", byte for byte.
Result<void> desktop_login_commit(const fw::App& app, const fw::WindowHandle& window,
                                  std::uint64_t attempt_id, const std::string& outcome);

// `abort` (the command's task) ends a sign-out under way.
Result<void> desktop_login_cancel(const fw::App& app, const fw::WindowHandle& window,
                                  std::uint64_t attempt_id, const fw::AbortHandle* abort = nullptr);

// Adds desktop_login_confirm, desktop_login_commit and desktop_login_cancel (all three tasks).
void register_login_handover_commands(commands::CommandTable& table);

}  // namespace korvane::session
