// DesktopLoginState: the login attempt that the login window runs, the session it confirmed while
// that session waits for the main window to take it over, and the checks every login step runs so
// that a step of a superseded attempt never acts on a newer one.
//
// An attempt is named by its number together with the service origin it was opened for. The number
// only grows: it is raised whenever an attempt is opened or ended, and each raise clears the
// confirmed session and the confirming flag in the same critical section.
//
// One instance per process, registered while the application is built. One lock (`Guarded`,
// poisoned when a holder fails) guards every field. Lock order: this lock before the start-up
// state's, the migration state's and the locks of the bridge, sync, download, upload and
// local-export states; nothing that holds one of those takes this one. It is never held while
// waiting for the network or the main thread (a cookie write made under it is only posted).
//
// Threads: the checks and commands run on the IPC thread or in runtime tasks; the login window's
// destroy handler runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sha256.h"
#include "base/url.h"
#include "framework/app.h"
#include "framework/window.h"

namespace korvane::session {

inline constexpr std::string_view kLoginWindowLabel = "desktop-login";
inline constexpr std::string_view kLoginPagePath = "/desktop-login";

inline constexpr const char* kLoginStale = "DESKTOP_LOGIN_STALE";
inline constexpr const char* kLoginNotConfirmed = "DESKTOP_LOGIN_NOT_CONFIRMED";
inline constexpr const char* kLoginBusy = "DESKTOP_LOGIN_BUSY";
inline constexpr const char* kLoginWindowFailed = "DESKTOP_LOGIN_WINDOW_FAILED";
inline constexpr const char* kLoginSessionInvalid = "DESKTOP_LOGIN_SESSION_INVALID";

// A sign-in the login window confirmed, waiting for the main window.
struct ConfirmedLoginSession {
    std::string owner_id;
    // The trimmed session payload: {"user": {...}, "session": {...}}, never the token.
    Json session;
    // The session-cookie fingerprint of the login window's store once the answer's cookies were in.
    Sha256Digest cookie_fingerprint{};
    // The hand-over resets the local identity.
    bool reload = false;
};

struct LoginStateData {
    // The service origin the current attempt was opened for; absent while none is open.
    std::optional<std::string> origin;
    std::optional<ConfirmedLoginSession> session;
    std::uint64_t attempt = 0;
    // A confirmation is fetching the session.
    bool busy = false;
};

class DesktopLoginState {
public:
    Guarded<LoginStateData>& data() { return m_data; }

private:
    Guarded<LoginStateData> m_data;
};

// What the session fetch carries from check to check.
struct LoginAttemptContext {
    fw::App app;
    std::string origin;
    std::string label;
    std::uint64_t attempt = 0;
};

// With the state locked: opens a new attempt for `origin` / ends the current one. Both raise the
// number and clear the session and the confirming flag.
void open_login_attempt(LoginStateData& data, std::string origin);
void end_login_attempt(LoginStateData& data);

// ---- Caller checks ----

// The label is "desktop-login" and the page is exactly `origin` + "/desktop-login" (query and
// fragment aside), without user name or password.
bool is_login_window_page(std::string_view label, const Url& page, std::string_view origin);

// The login window's own page while the phase is local entry or identity-locked: answers the service
// origin, or "DESKTOP_CALLER_DENIED".
Result<std::string> check_login_window_caller(const fw::App& app, const fw::WindowHandle& window);

// `check_login_window_caller` on the login window, its origin equal to `origin`, and the attempt
// still current. "DESKTOP_CALLER_DENIED", "DESKTOP_LOGIN_STALE", "DESKTOP_STATE_UNAVAILABLE".
Result<void> check_login_attempt(const fw::App& app, const fw::WindowHandle& login_window,
                                 std::uint64_t attempt, std::string_view origin);

// With the state locked: the attempt is `attempt` and open for `origin`; else "DESKTOP_LOGIN_STALE".
Result<void> attempt_matches(const LoginStateData& data, std::uint64_t attempt, std::string_view origin);

// Runs `action` under the login lock while the attempt of `context` is current; `page` is the login
// window's page URL, read by the caller just before. The action must not wait for the main thread.
Result<void> with_current_login_attempt(const LoginAttemptContext& context, const Url& page,
                                        const std::function<Result<void>()>& action);

// ---- Session payload ----

// A new object with, in the order of `keys`, each key `source` has; an empty object for a
// non-object source.
Json copy_allowed_keys(const Json& source, const std::vector<std::string_view>& keys);

struct ValidatedLoginSession {
    std::string owner_id;
    Json session;  // {"user": ..., "session": ...}
};
// "DESKTOP_LOGIN_SESSION_INVALID" for every shape error. The kept members are copied recursively, so
// `payload` must come from a parse bounded to kMaxJsonDepth, as the session fetch's is.
Result<ValidatedLoginSession> validate_login_session(Json payload);

// ---- Sweeps ----

// Ends the current attempt; a missing or poisoned state is left alone.
void reset_login_state(const fw::App& app);

// Ends the other work of the old identity: downloads, uploads, sync subscriptions and local exports,
// in this order (the transfers' sweeps as registered in `SessionServices`).
void cancel_identity_sweeps(const fw::App& app);

// Cancels the work of the old identity: the bridge, then the sweeps above.
void cancel_identity_bound_work(const fw::App& app);

}  // namespace korvane::session
