/*
 * Decides whether a login step may still act, and cuts a service answer down to what may be kept.
 * A step passes the phase, label and page checks first, then compares its attempt number and
 * origin with the stored ones under the login lock. Opening or ending an attempt raises the
 * number, so steps that still carry the earlier one fail that comparison. The remaining functions
 * validate a session payload and cancel work bound to the old identity.
 */
#include "session/login_state.h"

#include <array>
#include <utility>

#include "desktop/missing_state.h"
#include "desktop/service_environment.h"
#include "desktop/startup_phase.h"
#include "session/http_state.h"
#include "session/sync_subscriptions.h"

namespace korvane::session {

namespace {

// What a stored session payload may keep; the token and everything else the service adds is dropped.
const std::vector<std::string_view> kUserKeys = {"id",    "name",      "email",    "emailVerified",
                                                 "image", "createdAt", "updatedAt"};
const std::vector<std::string_view> kSessionKeys = {"id", "userId", "expiresAt", "createdAt", "updatedAt"};

// The login steps belong to local entry; in any other phase there is no login to take part in.
bool login_phase(const fw::App& app) {
    // Read once, so both comparisons judge the same phase even if it changes meanwhile.
    const desktop::StartupPhase phase = desktop::startup_phase(app);
    return phase == desktop::StartupPhase::LocalEntry || phase == desktop::StartupPhase::IdentityLocked;
}

// `object[key]`, or nothing when `object` is not an object or lacks the key.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Accepts a null `object` so that lookups chain: a missing parent, a missing key and a non-string
// value all come out as null. The pointer leads into the caller's JSON and lasts only as long as
// that does.
const Json* string_member(const Json* object, const char* key) {
    if (object == nullptr) return nullptr;
    const Json* value = member(*object, key);
    return value != nullptr && value->is_string() ? value : nullptr;
}

}  // namespace

void open_login_attempt(LoginStateData& data, std::string origin) {
    // A step begun as attempt 4 finds 5 here and is stale, even when the new attempt has the same
    // origin.
    data.attempt += 1;
    data.origin = std::move(origin);
    data.session.reset();
    data.busy = false;
}

void end_login_attempt(LoginStateData& data) {
    data.attempt += 1;
    // Without an origin `attempt_matches` refuses every number, the current one included, until
    // another attempt is opened.
    data.origin.reset();
    data.session.reset();
    data.busy = false;
}

bool is_login_window_page(std::string_view label, const Url& page, std::string_view origin) {
    return label == kLoginWindowLabel && page.origin() == origin && page.pathname() == kLoginPagePath &&
           !page.has_credentials();
}

Result<std::string> check_login_window_caller(const fw::App& app, const fw::WindowHandle& window) {
    std::string origin = desktop::service_origin(app);
    if (!login_phase(app)) return Err(kCallerDenied);
    // The URL is read on each call, so a login window that has navigated elsewhere is refused
    // although its label is unchanged.
    Result<Url> page = window.url();
    if (!page) return Err(kCallerDenied);
    if (!is_login_window_page(window.label(), *page, origin)) return Err(kCallerDenied);
    return origin;
}

Result<void> check_login_attempt(const fw::App& app, const fw::WindowHandle& login_window,
                                 std::uint64_t attempt, std::string_view origin) {
    const std::string service = TRY(check_login_window_caller(app, login_window));
    if (service != origin) return Err(kLoginStale);
    DesktopLoginState* state =
        TRY(desktop::managed_state<DesktopLoginState>(app, desktop::kDesktopStateUnavailable));
    // The answer holds only until the lock is released; a caller that goes on to change the state
    // must match the attempt again under its own holding.
    return state->data().with_lock_or(desktop::kDesktopStateUnavailable, [&](const LoginStateData& data) {
        return attempt_matches(data, attempt, origin);
    });
}

Result<void> attempt_matches(const LoginStateData& data, std::uint64_t attempt, std::string_view origin) {
    if (data.attempt != attempt || !data.origin || *data.origin != origin) return Err(kLoginStale);
    return {};
}

Result<void> with_current_login_attempt(const LoginAttemptContext& context, const Url& page,
                                        const std::function<Result<void>()>& action) {
    if (!login_phase(context.app)) return Err(kLoginStale);
    if (desktop::service_origin(context.app) != context.origin) return Err(kLoginStale);
    if (!is_login_window_page(context.label, page, context.origin)) return Err(kLoginStale);
    DesktopLoginState* state =
        TRY(desktop::managed_state<DesktopLoginState>(context.app, desktop::kDesktopStateUnavailable));
    return state->data().with_lock_or(desktop::kDesktopStateUnavailable,
                                      [&](LoginStateData& data) -> Result<void> {
                                          // Match and action share one holding of the lock, so no
                                          // attempt can be opened or ended between them. The
                                          // action must not take the login lock itself.
                                          TRY(attempt_matches(data, context.attempt, context.origin));
                                          return action();
                                      });
}

Json copy_allowed_keys(const Json& source, const std::vector<std::string_view>& keys) {
    Json copy = Json::object();
    if (!source.is_object()) return copy;
    for (std::string_view key : keys) {
        auto found = source.find(key);
        // A key present with a null value is copied as null; an absent key stays absent.
        if (found != source.end()) copy[std::string(key)] = *found;
    }
    return copy;
}

Result<ValidatedLoginSession> validate_login_session(Json payload) {
    const Json* user = member(payload, "user");
    const Json* session = member(payload, "session");

    const Json* owner = string_member(user, "id");
    if (owner == nullptr || owner->get_ref<const std::string&>().empty()) return Err(kLoginSessionInvalid);
    std::string owner_id = owner->get<std::string>();

    const Json* session_user = string_member(session, "userId");
    // Both halves must name the same account: user id "a" with session userId "b" is refused.
    if (session_user == nullptr || session_user->get_ref<const std::string&>() != owner_id)
        return Err(kLoginSessionInvalid);
    // Only its presence as text is required; the service's own format is not second-guessed here.
    if (string_member(session, "expiresAt") == nullptr) return Err(kLoginSessionInvalid);

    Json trimmed = Json::object();
    // Neither pointer can be null here, since a string member was already found in each.
    trimmed["user"] = copy_allowed_keys(*user, kUserKeys);
    trimmed["session"] = copy_allowed_keys(*session, kSessionKeys);
    return ValidatedLoginSession{std::move(owner_id), std::move(trimmed)};
}

void reset_login_state(const fw::App& app) {
    DesktopLoginState* state = desktop::state_if_registered<DesktopLoginState>(app);
    if (state == nullptr) return;
    (void)state->data().with_lock([](LoginStateData& data) { end_login_attempt(data); });
}

void cancel_identity_sweeps(const fw::App& app) {
    // The transfers' sweeps are registered by the application; with no bridge state there is no
    // registration, and nothing of theirs to end.
    const DesktopHttpState* http = desktop::state_if_registered<DesktopHttpState>(app);
    const IdentitySweeps* sweeps = http != nullptr ? &http->services().sweeps : nullptr;
    if (sweeps != nullptr && sweeps->cancel_all_downloads) sweeps->cancel_all_downloads(app);
    if (sweeps != nullptr && sweeps->cancel_all_uploads) sweeps->cancel_all_uploads(app);
    // Runs even without bridge state, because it does not depend on the registered sweeps.
    cancel_all_sync_subscriptions(app);
    if (sweeps != nullptr && sweeps->cancel_all_local_exports) sweeps->cancel_all_local_exports(app);
}

// The confirm command calls this with the login lock held, so nothing reached from here may take
// that lock; the attempt itself is left open.
void cancel_identity_bound_work(const fw::App& app) {
    reset_http_state(app);
    cancel_identity_sweeps(app);
}

}  // namespace korvane::session
