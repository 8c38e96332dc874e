#include "session/login_fetch.h"

#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/outside_json.h"
#include "desktop/local_qualification.h"
#include "desktop/missing_state.h"
#include "desktop/startup_phase.h"
#include "net/http_client.h"
#include "net/set_cookie.h"
#include "session/bridge_request.h"
#include "session/bridge_rules.h"
#include "session/cookie_write_back.h"
#include "session/http_state.h"
#include "session/session_cookies.h"

namespace korvane::session {

namespace {

// The answer's body, refused from its announced length before any of it is read, else as soon as
// the running count passes the limit.
Result<std::string> read_session_body(net::Response& response, std::stop_token stop) {
    std::string body;
    if (auto announced = response.content_length(); announced && *announced > kMaxLoginSessionBody)
        return Err(kLoginSessionTooLarge);
    if (!response.carries_body()) return body;
    for (;;) {
        auto piece = response.read_chunk(stop);
        if (!piece) {
            if (piece.error().kind == net::NetErrorKind::CapExceeded) return Err(kLoginSessionTooLarge);
            return Err(kResponseReadFailed);
        }
        if (!*piece) break;
        const net::Bytes& bytes = **piece;
        if (bytes.size() > kMaxLoginSessionBody - body.size()) return Err(kLoginSessionTooLarge);
        body.append(bytes.begin(), bytes.end());
    }
    return body;
}

// The stored local qualification names `owner_id`; an unreadable or foreign one does not.
bool qualification_matches(const fw::App& app, const std::string& owner_id) {
    Result<Json> qualification = desktop::load_local_qualification(app);
    if (!qualification || !qualification->is_object()) return false;
    auto owner = qualification->find("ownerId");
    return owner != qualification->end() && owner->is_string() && owner->get<std::string>() == owner_id;
}

}  // namespace

Result<std::optional<ConfirmedLoginSession>> fetch_login_session(const fw::App& app,
                                                                 const fw::WindowHandle& login_window,
                                                                 std::uint64_t attempt,
                                                                 const std::string& origin,
                                                                 const fw::AbortHandle* abort) {
    Result<Url> parsed_url = Url::parse(origin + std::string(kLoginSessionPath));
    if (!parsed_url) return Err(kInvalidOrigin);
    const Url url = std::move(*parsed_url);

    TRY(check_login_attempt(app, login_window, attempt, origin));
    const CookieList first = TRY(read_webview_cookies(login_window, url));
    TRY(check_login_attempt(app, login_window, attempt, origin));
    const Sha256Digest fingerprint = session_cookie_fingerprint(first);

    // The service must see exactly the login window's cookies; with none it still gets the header.
    net::HeaderList headers;
    headers.emplace_back("cookie", net::build_cookie_header(first));
    headers.emplace_back("origin", origin);

    DesktopHttpState* http = TRY(desktop::managed_state<DesktopHttpState>(app, kHttpUnavailable));
    const net::NetConfig& config = http->services().net;
    auto client = net::HttpClient::create(config, config.timeouts.login_session);
    if (!client) return Err(kHttpUnavailable);
    net::Request request;
    request.method = "GET";
    request.url = url.href();
    request.headers = std::move(headers);
    // One byte of room above the limit: the count below decides, and the client never holds more.
    request.response_body_cap = kMaxLoginSessionBody + 1;

    const fw::AbortStopSource stop(abort);
    auto sent = client->send(std::move(request), stop.token());
    if (!sent) return Err(kNetworkFailed);
    net::Response response = std::move(*sent);
    const int status = response.status();
    // The service holds no session for these cookies; nothing else is done.
    if (status == 401 || status == 403) return std::optional<ConfirmedLoginSession>();
    if (status < 200 || status > 299) return Err(kLoginSessionRejected);
    const std::string body = TRY(read_session_body(response, stop.token()));

    // An answer nested deeper than any session is refused: the payload is copied and written
    // recursively later on.
    std::optional<Json> parsed = parse_outside_json(body);
    if (!parsed) return Err(kLoginSessionInvalid);
    Json& payload = *parsed;
    if (!payload.is_object()) return std::optional<ConfirmedLoginSession>();
    auto user = payload.find("user");
    if (user == payload.end() || user->is_null()) return std::optional<ConfirmedLoginSession>();
    ValidatedLoginSession validated = TRY(validate_login_session(std::move(payload)));

    TRY(check_login_attempt(app, login_window, attempt, origin));
    const CookieList second = TRY(read_webview_cookies(login_window, url));
    TRY(check_login_attempt(app, login_window, attempt, origin));
    if (session_cookie_fingerprint(second) != fingerprint) return Err(kAuthChanged);

    // Nothing is written unless every cookie of the answer is acceptable.
    const std::vector<ResponseCookie> cookies = TRY(collect_response_cookies(response.headers(), url));
    const LoginAttemptContext context{app, origin, login_window.label(), attempt};
    const GuardedCookieStore store{
        login_window,
        [&context](const Url& page, const GuardedAction& action) {
            return with_current_login_attempt(context, page, action);
        },
        nullptr,
    };
    const Sha256Digest written = TRY(write_response_cookies(cookies, url, store, fingerprint));
    TRY(check_login_attempt(app, login_window, attempt, origin));

    const bool identity_locked = desktop::startup_phase(app) == desktop::StartupPhase::IdentityLocked;
    const bool reload = identity_locked || !qualification_matches(app, validated.owner_id);
    return std::optional<ConfirmedLoginSession>(
        ConfirmedLoginSession{std::move(validated.owner_id), std::move(validated.session), written, reload});
}

}  // namespace korvane::session
