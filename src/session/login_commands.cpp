/*
 * Answers the login page and the main page about the one login attempt held in the shared login
 * state. The main page first sees a confirmed login as pending with `reload` as the session fetch
 * set it, then passes its attempt id to the lock command. That sets `reload`, cancels the old
 * identity's work and revokes the local one; from then on the login is hidden from the pending
 * answer until the identity flush is complete. Each command checks its calling window before it
 * touches the state.
 */
#include "session/login_commands.h"

#include <string>

#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/identity_broadcast.h"
#include "desktop/local_qualification.h"
#include "desktop/missing_state.h"
#include "desktop/service_environment.h"
#include "desktop/trusted_caller.h"
#include "session/http_state.h"
#include "session/login_state.h"
#include "session/login_window.h"

namespace korvane::session {

Result<Json> desktop_login_context(const fw::App& app, const fw::WindowHandle& window) {
    const std::string origin = TRY(check_login_window_caller(app, window));
    DesktopLoginState* state =
        TRY(desktop::managed_state<DesktopLoginState>(app, desktop::kDesktopStateUnavailable));
    // The page learns only that it runs for the open attempt; which attempt is not its business.
    TRY(state->data().with_lock_or(desktop::kDesktopStateUnavailable,
                                   [&](const LoginStateData& data) -> Result<void> {
                                       // Stale covers both cases: no attempt is open, or the open
                                       // one belongs to another origin than the calling page's.
                                       if (!data.origin || *data.origin != origin) return Err(kLoginStale);
                                       return {};
                                   }));
    Json context = Json::object();
    context["authOnly"] = true;
    context["callbackPath"] = std::string(kLoginPagePath);
    return context;
}

Result<Json> desktop_login_pending(const fw::App& app, const fw::WindowHandle& window) {
    TRY(desktop::check_trusted_caller(app, window, desktop::CallerWindows::MainOnly));
    DesktopLoginState* state =
        TRY(desktop::managed_state<DesktopLoginState>(app, desktop::kDesktopStateUnavailable));
    return state->data().with_lock_or(desktop::kDesktopStateUnavailable,
                                      [&](const LoginStateData& data) -> Result<Json> {
                                          // A service origin that changed since the attempt was
                                          // opened hides the login instead of failing: to the main
                                          // page, nothing being pending is an ordinary answer.
                                          if (!data.origin || *data.origin != desktop::service_origin(app))
                                              return Json(nullptr);
                                          // The attempt is open, but no session has been confirmed
                                          // for it yet.
                                          if (!data.session) return Json(nullptr);
                                          // A locked-in login waits until no page still holds the revoked
                                          // identity.
                                          if (data.session->reload && !desktop::identity_flush_complete(app))
                                              return Json(nullptr);
                                          Json pending = Json::object();
                                          // The page hands this number back to
                                          // `desktop_login_lock`, which refuses it if another
                                          // attempt has taken over by then.
                                          pending["attemptId"] = data.attempt;
                                          pending["ownerId"] = data.session->owner_id;
                                          pending["reload"] = data.session->reload;
                                          return pending;
                                      });
}

Result<void> desktop_login_lock(const fw::App& app, const fw::WindowHandle& window,
                                std::uint64_t attempt_id) {
    TRY(desktop::check_trusted_caller(app, window, desktop::CallerWindows::MainOnly));
    DesktopLoginState* state =
        TRY(desktop::managed_state<DesktopLoginState>(app, desktop::kDesktopStateUnavailable));
    // Held throughout, so that no confirmation, commit or cancel of this attempt comes in between.
    return state->data().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](LoginStateData& data) -> Result<void> {
            // Compared with the service origin as it is now, not as it was when the page asked for
            // the pending login.
            TRY(attempt_matches(data, attempt_id, desktop::service_origin(app)));
            if (!data.session) return Err(kLoginNotConfirmed);
            // Set before anything can fail: even a failed revocation leaves the login locked in.
            data.session->reload = true;
            // Runs before the revocation and reports nothing back, so the command's answer depends
            // on the revocation alone.
            cancel_identity_bound_work(app);
            // After a failure the session and its `reload` mark stay in place. Nothing above
            // refuses a login that is already marked, so the page can call again with the same
            // attempt id to repeat both steps.
            return desktop::revoke_local_qualification(app);
        });
}

// The bodies that answer plain `Json` carry their shape as text, since the C++ type says nothing
// about the keys. That text must change together with the keys set in the functions above.
void register_login_commands(commands::CommandTable& table) {
    using namespace commands::param;
    using commands::answers;
    using commands::handler;
    using commands::Runs;
    table.add("desktop_open_login", Runs::Sync, handler<App, Window>(desktop_open_login));
    table.add(
        "desktop_login_context", Runs::Sync,
        handler<App, Window>(answers("{ authOnly: true; callbackPath: string }"), desktop_login_context));
    table.add("desktop_login_pending", Runs::Sync,
              handler<App, Window>(answers("{ attemptId: number; ownerId: string; reload: boolean } | null"),
                                   desktop_login_pending));
    // The name in the parameter is the key the page sends, the same one the pending answer uses.
    table.add("desktop_login_lock", Runs::Sync, handler<App, Window, U64<"attemptId">>(desktop_login_lock));
}

}  // namespace korvane::session
