/*
 * Keeps the bridge tied to one owner and origin under a generation number, and tells callers
 * whether the generation they hold is still the current one. Qualifying, resetting and
 * dequalifying each raise the counter and take in-flight entries out of the shared state under its
 * lock; their task handles are aborted once the lock is free. The context checks compare a
 * caller's window, page, generation and service origin with that state. The remote identity probe
 * builds on them, adding the window's session cookies, and the later identity check runs the probe
 * again and compares.
 */
#include "session/http_state.h"

#include "desktop/service_environment.h"
#include "desktop/trusted_caller.h"

#include "desktop/missing_state.h"
#include "framework/app.h"
#include "framework/window.h"
#include "korvane/build_config.h"
#include "net/set_cookie.h"
#include "session/bridge_rules.h"
#include "session/session_cookies.h"

namespace korvane::session {

namespace {

// Takes the in-flight entries out (all, or all but `keep`) and answers their task handles.
std::vector<fw::AbortHandle> take_in_flight(HttpStateData& data, const std::string* keep = nullptr) {
    std::vector<fw::AbortHandle> tasks;
    // The loop header has no increment because `erase` already answers the next entry; only a kept
    // entry steps on by hand. Incrementing after an erase as well would skip entries and leave
    // their tasks running.
    for (auto it = data.in_flight.begin(); it != data.in_flight.end();) {
        if (keep && it->first == *keep) {
            ++it;
            continue;
        }
        tasks.push_back(it->second.task);
        it = data.in_flight.erase(it);
    }
    return tasks;
}

// Steps 3 to 6 of the context check, with the state locked.
Result<HttpQualification> check_locked(const fw::App& app, const HttpStateData& data,
                                       std::uint64_t generation) {
    // The three refusals go from no binding at all to a binding the caller no longer shares. A
    // changed service origin is reported as a changed generation although the number still
    // matches, so callers handle both the same way.
    if (!data.qualification) return Err(kNotQualified);
    if (data.qualification->generation != generation) return Err(kGenerationChanged);
    if (desktop::service_origin(app) != data.qualification->service_origin) return Err(kGenerationChanged);
    return *data.qualification;
}

}  // namespace

void abort_all(const std::vector<fw::AbortHandle>& tasks) {
    for (const fw::AbortHandle& task : tasks)
        task.abort();
}

// The window and page are judged before the state is looked up, so a foreign page gets the same
// denial whether or not the bridge is qualified. An unreadable page counts as foreign.
Result<HttpQualification> check_http_context(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation) {
    // The page URL is read before the lock: reading it waits for the main thread.
    Result<Url> page = window.url();
    if (!page) return Err(kCallerDenied);
    if (!desktop::is_trusted_caller(window.label(), *page)) return Err(kCallerDenied);
    DesktopHttpState* state =
        TRY(desktop::managed_state<DesktopHttpState>(app, desktop::kDesktopStateUnavailable));
    // The answer is a copy taken under the lock and may be outdated as soon as the lock is let go.
    // A step that must not be overtaken by a new qualification belongs in
    // `with_guarded_http_state`.
    return state->data().with_lock_or(desktop::kDesktopStateUnavailable, [&](HttpStateData& data) {
        return check_locked(app, data, generation);
    });
}

Result<std::string> require_http_context(const fw::App& app, const fw::WindowHandle& window,
                                         std::uint64_t generation) {
    HttpQualification qualification = TRY(check_http_context(app, window, generation));
    return qualification.owner_id;
}

Result<void> with_guarded_http_state(const fw::App& app, std::string_view label, std::uint64_t generation,
                                     const Url& page, const std::function<Result<void>()>& action) {
    if (!desktop::is_trusted_caller(label, page)) return Err(kCallerDenied);
    DesktopHttpState* state =
        TRY(desktop::managed_state<DesktopHttpState>(app, desktop::kDesktopStateUnavailable));
    return state->data().with_lock_or(desktop::kDesktopStateUnavailable,
                                      [&](HttpStateData& data) -> Result<void> {
                                          // Any failure returns here, before the action has run.
                                          TRY(check_locked(app, data, generation));
                                          // An empty callable is allowed: then only the checks
                                          // count and success is answered.
                                          return action ? action() : Result<void>();
                                      });
}

// All input checks come before the state is touched, so a refused owner or origin leaves the
// present qualification and its requests as they were. Text that doesn't parse has its own error;
// the other refusals share one.
Result<std::uint64_t> qualify_http_state(const fw::App& app, std::string_view owner_id,
                                         std::string_view origin) {
    Result<Url> parsed = Url::parse(origin);
    if (!parsed) return Err(kInvalidOrigin);
    if (owner_id.empty()) return Err(kInvalidQualification);
    if (parsed->scheme() != "https" && parsed->scheme() != "http") return Err(kInvalidQualification);
    if (!parsed->username().empty() || !parsed->password().empty()) return Err(kInvalidQualification);
    // A trailing slash, a path, a query or a spelled-out default port make the text differ.
    if (parsed->origin() != origin) return Err(kInvalidQualification);
    DesktopHttpState* state =
        TRY(desktop::managed_state<DesktopHttpState>(app, desktop::kDesktopStateUnavailable));
    // Declared outside the lambda so the handles outlive the lock. If the state can't be locked,
    // the list stays empty and the abort below does nothing.
    std::vector<fw::AbortHandle> aborted;
    Result<std::uint64_t> generation = state->data().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](HttpStateData& data) -> std::uint64_t {
            aborted = take_in_flight(data);
            data.cancelled.clear();
            data.generation_counter += 1;
            // The new binding starts with no verified remote session and no fingerprint, so
            // `probe_remote_identity` refuses it until both have been set, even for the same owner
            // and origin as before.
            data.qualification = HttpQualification{std::string(owner_id), std::string(origin),
                                                   data.generation_counter, false, std::nullopt};
            return data.generation_counter;
        });
    abort_all(aborted);
    return generation;
}

void reset_http_state(const fw::App& app) {
    // With no state registered there is nothing to reset, so this returns quietly where
    // `qualify_http_state` would answer an error.
    DesktopHttpState* state = desktop::state_if_registered<DesktopHttpState>(app);
    if (!state) return;
    std::vector<fw::AbortHandle> aborted;
    (void)state->data().with_lock([&](HttpStateData& data) {
        data.qualification.reset();
        data.cancelled.clear();
        // Raised although no qualification is left, so numbers are not reused: after generation 5,
        // a reset moves the counter to 6 and the next qualification gets 7. A caller still holding
        // 5 can't match it.
        data.generation_counter += 1;
        aborted = take_in_flight(data);
    });
    abort_all(aborted);
}

void mark_remote_auth_rejected(const fw::App& app, std::uint64_t generation) {
    DesktopHttpState* state = desktop::state_if_registered<DesktopHttpState>(app);
    if (!state) return;
    (void)state->data().with_lock([&](HttpStateData& data) {
        // A rejection may arrive late. If a request of generation 4 reports one while 5 is
        // current, the verified session of 5 must stay untouched.
        if (data.qualification && data.qualification->generation == generation) {
            data.qualification->remote_auth_verified = false;
            data.qualification->session_fingerprint.reset();
        }
    });
}

Result<std::vector<fw::AbortHandle>> dequalify_http_state(HttpStateData& data, std::uint64_t generation,
                                                          std::string_view keep_request_id) {
    // Both refusals come before the first change, so an error leaves the data whole.
    if (!data.qualification) return Err(kNotQualified);
    if (data.qualification->generation != generation) return Err(kGenerationChanged);
    data.qualification.reset();
    data.cancelled.clear();
    data.generation_counter += 1;
    const std::string keep(keep_request_id);
    // The kept request stays registered and its task runs on. An id that isn't in the map keeps
    // nothing, and every entry is taken out.
    return take_in_flight(data, &keep);
}

Result<HttpQualification*> update_remote_auth(HttpStateData& data, std::uint64_t generation) {
    if (!data.qualification) return Err(kNotQualified);
    if (data.qualification->generation != generation) return Err(kGenerationChanged);
    // Points into the locked data: use it only while the lock is held and before the qualification
    // is reset or replaced.
    return &*data.qualification;
}

Result<RemoteIdentity> probe_remote_identity(const fw::App& app, const fw::WindowHandle& window,
                                             std::uint64_t generation) {
    HttpQualification first = TRY(check_http_context(app, window, generation));
    if (!first.remote_auth_verified) return Err(kRemoteAuthRequired);
    // The URL only selects which cookies the store returns; nothing is sent.
    Url view_url = TRY(build_api_url(first.service_origin, kAttachmentViewPath));
    CookieList cookies = TRY(read_webview_cookies(window, view_url));
    // Reading the cookies happens without the lock, so the qualification may have been dropped or
    // its session rejected meanwhile. The second check catches that, and the answer is built from
    // this later copy.
    HttpQualification second = TRY(check_http_context(app, window, generation));
    if (!second.remote_auth_verified) return Err(kRemoteAuthRequired);
    const Sha256Digest fingerprint = session_cookie_fingerprint(cookies);
    // A missing fingerprint is refused just like a different one, so a session that was never
    // recorded can't pass.
    if (!second.session_fingerprint || *second.session_fingerprint != fingerprint)
        return Err(kRemoteAuthRequired);
    // The header carries every cookie the store returned for the URL, while the fingerprint stands
    // for the session cookies.
    return RemoteIdentity{second.owner_id, second.service_origin, net::build_cookie_header(cookies),
                          fingerprint, generation};
}

Result<void> ensure_identity_unchanged(const fw::App& app, const fw::WindowHandle& window,
                                       const RemoteIdentity& recorded) {
    // Probing with the recorded generation means a new qualification fails here with the probe's
    // own error, even for the same owner; `kIdentityChanged` is left for a differing owner or
    // session under the same generation.
    RemoteIdentity current = TRY(probe_remote_identity(app, window, recorded.generation));
    // Cookies other than the session's may change; only owner and session count.
    if (current.owner_id != recorded.owner_id ||
        current.session_fingerprint != recorded.session_fingerprint) {
        return Err(kIdentityChanged);
    }
    return {};
}

desktop::HttpContextChecks http_context_checks() {
    desktop::HttpContextChecks checks;
    checks.require_http_context = require_http_context;
    checks.probe_remote_identity = probe_remote_identity;
    checks.ensure_identity_unchanged = ensure_identity_unchanged;
    checks.mark_remote_auth_rejected = mark_remote_auth_rejected;
    return checks;
}

}  // namespace korvane::session
