#include "session/login_handover.h"

#include <optional>
#include <stop_token>
#include <utility>

#include "base/diagnostics.h"
#include "commands/command.h"
#include "commands/command_table.h"
#include "desktop/identity_broadcast.h"
#include "desktop/local_qualification.h"
#include "desktop/missing_state.h"
#include "desktop/page_urls.h"
#include "desktop/service_environment.h"
#include "desktop/startup_phase.h"
#include "desktop/trusted_caller.h"
#include "desktop/window_labels.h"
#include "net/http_client.h"
#include "net/set_cookie.h"
#include "session/bridge_request.h"
#include "session/bridge_rules.h"
#include "session/cookie_write_back.h"
#include "session/http_state.h"
#include "session/login_fetch.h"
#include "session/login_state.h"
#include "session/session_cookies.h"

namespace korvane::session {

namespace {

Json authenticated(bool value) {
    Json answer = Json::object();
    answer["authenticated"] = value;
    return answer;
}

Result<DesktopLoginState*> login_state(const fw::App& app) {
    return desktop::managed_state<DesktopLoginState>(app, desktop::kDesktopStateUnavailable);
}

Result<void> check_main_caller(const fw::App& app, const fw::WindowHandle& window) {
    return desktop::check_trusted_caller(app, window, desktop::CallerWindows::MainOnly);
}

std::optional<fw::WindowHandle> find_login_window(const fw::App& app) {
    return app.get_webview_window(std::string(kLoginWindowLabel));
}

// ---- Commit ----

enum class CommitPath { HandOver, Notify };

// A locked-in login (`reload`) is taken over whatever the page prepared; the same account continues
// only when the page left its local data alone.
Result<CommitPath> commit_path(bool reload, const std::string& outcome) {
    if (outcome == "committed") {
        if (reload) return CommitPath::HandOver;
        return Err(kLocalResetUnconfirmed);
    }
    if (outcome == "skipped") return reload ? CommitPath::HandOver : CommitPath::Notify;
    return Err(kLocalResetUnconfirmed);
}

// Main thread: the navigation request is carried out at once.
Result<void> send_to_local_entry(const fw::WindowHandle& window) {
    Result<Url> today = Url::parse(desktop::local_origin() + std::string(kLocalEntryPath));
    if (!today || !window.navigate(*today)) return Err(kEntryReloadFailed);
    return {};
}

// Runs with the login lock held, on the main thread, where the navigation and the announcements do
// not wait.
Result<void> hand_over(const fw::App& app, const fw::WindowHandle& window, std::uint64_t attempt_id,
                       const ConfirmedLoginSession& confirmed) {
    app.assert_main_thread();
    // Every page must have dropped the old identity before the new one is bound.
    if (desktop::startup_phase(app) != desktop::StartupPhase::IdentityLocked ||
        !desktop::identity_flush_complete(app))
        return Err(kHandoverFlushPending);
    const std::string run_id = "login-" + std::to_string(attempt_id);
    TRY(desktop::qualify_local_host(app, confirmed.owner_id, confirmed.session, run_id));
    Result<void> entered = desktop::activate_local_entry(app);
    if (entered) entered = send_to_local_entry(window);
    if (!entered) {
        // The host must not stay qualified for an account the windows were never moved to; the
        // session stays recorded for another try once the pages have flushed again.
        (void)desktop::revoke_local_qualification(app);
        return entered;
    }
    return {};
}

// ---- Cancel ----

struct CancelView {
    std::string owner_id;
    Sha256Digest cookie_fingerprint{};
};

Result<void> sign_out(const fw::App& app, const std::string& origin, const Url& url,
                      std::string cookie_header, const fw::AbortHandle* abort) {
    DesktopHttpState* http = TRY(desktop::managed_state<DesktopHttpState>(app, kHttpUnavailable));
    const net::NetConfig& config = http->services().net;
    auto client = net::HttpClient::create(config, config.timeouts.login_cancel);
    if (!client) return Err(kHttpUnavailable);
    net::Request request;
    request.method = "POST";
    request.url = url.href();
    request.headers = {
        {"cookie", std::move(cookie_header)}, {"origin", origin}, {"content-type", "application/json"}};
    request.body = net::Bytes{'{', '}'};

    const fw::AbortStopSource stop(abort);
    auto sent = client->send(std::move(request), stop.token());
    if (!sent) return Err(kLoginCancelNetworkFailed);
    const int status = sent->status();
    if (status < 200 || status > 299) return Err(kLoginCancelRejected);
    return {};
}

}  // namespace

Result<Json> desktop_login_confirm(const fw::App& app, const fw::WindowHandle& window,
                                   const fw::AbortHandle* abort) {
    const std::string origin = TRY(check_login_window_caller(app, window));
    DesktopLoginState* state = TRY(login_state(app));

    std::uint64_t attempt = 0;
    const bool recorded_before = TRY(state->data().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](LoginStateData& data) -> Result<bool> {
            if (!data.origin || *data.origin != origin) return Err(kLoginStale);
            if (data.session) return true;
            if (data.busy) return Err(kLoginBusy);
            data.busy = true;
            attempt = data.attempt;
            return false;
        }));
    if (recorded_before) return authenticated(true);

    Result<std::optional<ConfirmedLoginSession>> fetched =
        fetch_login_session(app, window, attempt, origin, abort);
    const Result<std::string> caller = check_login_window_caller(app, window);

    // Recording a session that needs a new identity and cutting the old one off (which tells every
    // page) happen under one holding of the login lock; on the main thread the announcement does
    // not wait for it.
    Result<bool> recorded_now = app.invoke_on_main([&]() -> Result<bool> {
        return state->data().with_lock_or(
            desktop::kDesktopStateUnavailable, [&](LoginStateData& data) -> Result<bool> {
                // Whoever replaced or ended the attempt has cleared the flag already.
                TRY(attempt_matches(data, attempt, desktop::service_origin(app)));
                data.busy = false;
                if (!caller) return Err(caller.error());
                if (*caller != origin) return Err(kLoginStale);
                if (!fetched) return Err(fetched.error());
                if (!*fetched) return false;
                ConfirmedLoginSession& session = **fetched;
                if (session.reload) {
                    cancel_identity_bound_work(app);
                    TRY(desktop::revoke_local_qualification(app));
                }
                data.session = std::move(session);
                return true;
            });
    });
    const bool recorded = TRY(recorded_now);
    if (!recorded) return authenticated(false);
    (void)app.emit_to(desktop::kMainWindowLabel, desktop::kLoginPreparationEvent, Json());
    return authenticated(true);
}

Result<void> desktop_login_commit(const fw::App& app, const fw::WindowHandle& window,
                                  std::uint64_t attempt_id, const std::string& outcome) {
    TRY(check_main_caller(app, window));
    const std::string origin = desktop::service_origin(app);
    DesktopLoginState* state = TRY(login_state(app));
    Result<Sha256Digest> first_look = state->data().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](LoginStateData& data) -> Result<Sha256Digest> {
            TRY(attempt_matches(data, attempt_id, origin));
            if (!data.session) return Err(kLoginNotConfirmed);
            return data.session->cookie_fingerprint;
        });
    const Sha256Digest expected = TRY(first_look);

    const std::optional<fw::WindowHandle> login = find_login_window(app);
    if (!login) return Err(kLoginStale);
    TRY(check_login_attempt(app, *login, attempt_id, origin));
    Result<Url> session_url = Url::parse(origin + std::string(kGetSessionPath));
    if (!session_url) return Err(kInvalidOrigin);
    const CookieList cookies = TRY(read_webview_cookies(*login, *session_url));
    TRY(check_main_caller(app, window));
    TRY(check_login_attempt(app, *login, attempt_id, origin));
    const Sha256Digest store_fingerprint = session_cookie_fingerprint(cookies);

    // The checks and either path run under one holding of the login lock, on the main thread, where
    // the navigation, the event and the revocation's announcement are carried out without waiting.
    Result<void> committed = app.invoke_on_main([&]() -> Result<void> {
        return state->data().with_lock_or(
            desktop::kDesktopStateUnavailable, [&](LoginStateData& data) -> Result<void> {
                TRY(attempt_matches(data, attempt_id, desktop::service_origin(app)));
                if (!data.session) return Err(kLoginNotConfirmed);
                const ConfirmedLoginSession& confirmed = *data.session;
                // Another session was recorded meanwhile, or the login window signed in anew.
                if (confirmed.cookie_fingerprint != expected || store_fingerprint != expected)
                    return Err(kAuthChanged);
                const CommitPath path = TRY(commit_path(confirmed.reload, outcome));
                if (path == CommitPath::HandOver) {
                    TRY(hand_over(app, window, attempt_id, confirmed));
                } else if (!app.emit(kLoginCompletedEvent, Json())) {
                    return Err(kLoginNotifyFailed);
                }
                data.session.reset();
                return {};
            });
    });
    TRY(committed);

    // Its destroy handler ends the attempt; a window that stays only keeps an attempt open without a
    // session.
    if (!login->destroy()) diag(kLoginWindowCloseDiagnostic);
    return {};
}

Result<void> desktop_login_cancel(const fw::App& app, const fw::WindowHandle& window,
                                  std::uint64_t attempt_id, const fw::AbortHandle* abort) {
    TRY(check_main_caller(app, window));
    const std::string origin = desktop::service_origin(app);
    DesktopLoginState* state = TRY(login_state(app));
    Result<CancelView> first_look = state->data().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](LoginStateData& data) -> Result<CancelView> {
            TRY(attempt_matches(data, attempt_id, origin));
            if (!data.session) return Err(kLoginNotConfirmed);
            // Only a login whose identity was already cut off may be abandoned.
            if (!data.session->reload) return Err(kLoginCancelDenied);
            return CancelView{data.session->owner_id, data.session->cookie_fingerprint};
        });
    const CancelView seen = TRY(first_look);

    const std::optional<fw::WindowHandle> login = find_login_window(app);
    if (!login) return Err(kLoginStale);
    Result<Url> sign_out_url = Url::parse(origin + std::string(kLoginSignOutPath));
    if (!sign_out_url) return Err(kInvalidOrigin);
    const CookieList cookies = TRY(read_webview_cookies(*login, *sign_out_url));
    TRY(check_main_caller(app, window));
    TRY(check_login_attempt(app, *login, attempt_id, origin));

    Result<std::optional<std::string>> ended = state->data().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](LoginStateData& data) -> Result<std::optional<std::string>> {
            TRY(attempt_matches(data, attempt_id, desktop::service_origin(app)));
            if (!data.session) return Err(kLoginNotConfirmed);
            const ConfirmedLoginSession& current = *data.session;
            if (current.cookie_fingerprint != seen.cookie_fingerprint || current.owner_id != seen.owner_id ||
                !current.reload)
                return Err(kLoginStale);
            // Cookies of another session (a new sign-in or a sign-out in the login window) are never
            // sent to end this one.
            std::optional<std::string> header;
            if (session_cookie_fingerprint(cookies) == seen.cookie_fingerprint)
                header = net::build_cookie_header(cookies);
            end_login_attempt(data);
            return header;
        });
    const std::optional<std::string> cookie_header = TRY(ended);

    if (!login->destroy()) return Err(kLoginWindowFailed);
    if (!cookie_header) return {};
    return sign_out(app, origin, *sign_out_url, *cookie_header, abort);
}

void register_login_handover_commands(commands::CommandTable& table) {
    using namespace commands::param;
    using commands::answers;
    using commands::handler;
    using commands::Runs;
    table.add("desktop_login_confirm", Runs::Task,
              handler<App, Window, Task>(
                  answers("{ authenticated: boolean }"),
                  [](fw::App app, fw::WindowHandle window, std::reference_wrapper<fw::TaskContext> task) {
                      return desktop_login_confirm(app, window, &task.get().abort_handle());
                  }));
    table.add("desktop_login_commit", Runs::Task,
              handler<App, Window, U64<"attemptId">, Text<"outcome">>(desktop_login_commit));
    table.add("desktop_login_cancel", Runs::Task,
              handler<App, Window, U64<"attemptId">, Task>([](fw::App app, fw::WindowHandle window,
                                                              std::uint64_t attempt_id,
                                                              std::reference_wrapper<fw::TaskContext> task) {
                  return desktop_login_cancel(app, window, attempt_id, &task.get().abort_handle());
              }));
}

}  // namespace korvane::session
