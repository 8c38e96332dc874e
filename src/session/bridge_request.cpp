#include "session/bridge_request.h"

#include <algorithm>
#include <optional>
#include <stop_token>

#include "base/input_limits.h"
#include "base/json.h"
#include "base/json_text.h"
#include "base/large_buffer.h"
#include "desktop/local_qualification.h"
#include "desktop/missing_state.h"
#include "framework/ipc.h"
#include "korvane/build_config.h"
#include "net/http_client.h"
#include "net/set_cookie.h"
#include "session/cookie_write_back.h"
#include "session/http_state.h"
#include "session/login_state.h"
#include "session/session_cookies.h"

namespace korvane::session {

namespace {

bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// Removes `key` from a JSON object the way the service's own clients expect the token gone: the
// object's last member moves into the removed member's place, every other member keeps its place.
void swap_remove(Json& object, std::string_view key) {
    // The members as the vector they are kept in: one pass, without the search per member that
    // filling an object through its keys would take.
    Json::object_t::Container& members = object.get_ref<Json::object_t&>();
    const auto found =
        std::find_if(members.begin(), members.end(), [&](const auto& member) { return member.first == key; });
    if (found == members.end()) return;
    const auto at = static_cast<std::size_t>(found - members.begin());
    const std::size_t last = members.size() - 1;
    Json::object_t::Container rebuilt;
    rebuilt.reserve(last);
    for (std::size_t i = 0; i < last; ++i) {
        auto& member = (i == at) ? members[last] : members[i];
        rebuilt.emplace_back(member.first, std::move(member.second));
    }
    members = std::move(rebuilt);
}

Result<std::vector<std::uint8_t>> read_body(net::Response& response, std::stop_token stop) {
    std::vector<std::uint8_t> buffer;
    if (!response.carries_body()) return buffer;
    if (auto announced = response.content_length()) {
        if (*announced > kMaxResponseBody) return Err(kResponseTooLarge);
        buffer.reserve(static_cast<std::size_t>(*announced));
        advise_huge_pages(buffer.data(), buffer.capacity());
    }
    for (;;) {
        auto more = response.read_into(buffer, stop);
        if (!more) {
            if (more.error().kind == net::NetErrorKind::CapExceeded) return Err(kResponseTooLarge);
            return Err(kResponseReadFailed);
        }
        if (!*more) break;
        // The client lets one byte more than the limit through, so the count here decides.
        if (buffer.size() > kMaxResponseBody) return Err(kResponseTooLarge);
    }
    return buffer;
}

Result<void> check_not_aborted(const fw::AbortHandle& abort) {
    if (abort.is_aborted()) return Err(kRequestAborted);
    return {};
}

// A successful sign-out ends the local identity: the qualification goes first (so every other
// request and command of the old identity fails from now on), then the login, the local
// qualification and every other identity-bound piece of work.
BridgeOutcome complete_sign_out(const fw::App& app, DesktopHttpState& state,
                                const DesktopHttpRequest& request, int status) {
    Result<std::vector<fw::AbortHandle>> others =
        state.data().with_lock_or(desktop::kDesktopStateUnavailable, [&](HttpStateData& data) {
            return dequalify_http_state(data, request.generation, request.request_id);
        });
    if (!others) return Err(others.error());
    abort_all(*others);

    reset_login_state(app);
    Result<void> revoked = desktop::revoke_local_qualification(app);
    // The sweeps run whatever the revocation answered.
    cancel_identity_sweeps(app);
    if (!revoked) return Err(revoked.error());

    static constexpr std::string_view kSuccess = R"({"success":true})";
    return BridgeResponse{static_cast<std::uint16_t>(status),
                          {{"content-type", "application/json"}},
                          std::vector<std::uint8_t>(kSuccess.begin(), kSuccess.end())};
}

}  // namespace

std::string bridge_origin_header() {
    return std::string(build_config::kLocalScheme) + "://localhost";
}

Result<AuthSessionBody> parse_auth_session_response(std::span<const std::uint8_t> body) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    // This answer may come before any session is verified; nesting deeper than a session ever has
    // is not read as JSON, so nothing copies or compares the value beyond the limit.
    if (!json_depth_within(text)) return Err(kAuthResponseInvalid);
    // JSON never holds a NUL byte, and the JSON library would take one for the end of the text and
    // leave whatever follows it unread.
    if (text.find('\0') != std::string_view::npos) return Err(kAuthResponseInvalid);
    // Read in linear time however many members it has (the insertion-ordered object's own parse
    // searches its members for every new one).
    std::optional<Json> parsed = fw::parse_outside_json(text);
    if (!parsed) return Err(kAuthResponseInvalid);
    Json& value = *parsed;
    AuthSessionBody out;
    if (value.is_object()) {
        auto user = value.find("user");
        if (user != value.end() && user->is_object()) {
            auto id = user->find("id");
            if (id != user->end() && id->is_string()) out.user_id = id->get<std::string>();
        }
        swap_remove(value, "token");
        auto session = value.find("session");
        if (session != value.end() && session->is_object()) swap_remove(*session, "token");
    }
    const std::string kept = to_compact_text(value);
    out.body.assign(kept.begin(), kept.end());
    return out;
}

BridgeOutcome run_bridge_request(const fw::App& app, const fw::WindowHandle& window,
                                 DesktopHttpRequest request, const fw::AbortHandle& abort) {
    DesktopHttpState* state =
        TRY(desktop::managed_state<DesktopHttpState>(app, desktop::kDesktopStateUnavailable));

    // Admission: nothing has been sent yet.
    HttpQualification qualification = TRY(check_http_context(app, window, request.generation));
    const Url target = TRY(build_api_url(qualification.service_origin, request.path));
    const bool is_get_session = target.pathname() == kGetSessionPath;
    const bool is_sign_out = target.pathname() == kSignOutPath;
    // Before the session is verified a page may only ask who it is, or sign out.
    const bool needs_verified_session = !is_get_session && !is_sign_out;
    if (!qualification.remote_auth_verified && needs_verified_session) return Err(kRemoteAuthRequired);
    const BridgeMethod method = TRY(check_bridge_method(request.method, target.pathname()));
    if (request.body && request.body->size() > kMaxRequestBody) return Err(kRequestTooLarge);
    net::HeaderList headers = TRY(convert_request_headers(request.headers));

    const CookieList cookies = TRY(read_webview_cookies(window, target));
    TRY(check_not_aborted(abort));
    qualification = TRY(check_http_context(app, window, request.generation));
    if (!qualification.remote_auth_verified && needs_verified_session) return Err(kRemoteAuthRequired);
    const Sha256Digest request_fingerprint = session_cookie_fingerprint(cookies);
    if (needs_verified_session &&
        (!qualification.session_fingerprint || *qualification.session_fingerprint != request_fingerprint)) {
        return Err(kRemoteAuthRequired);
    }
    const std::string cookie_header = net::build_cookie_header(cookies);
    if (!net::is_header_value(cookie_header)) return Err(kCookieInvalid);
    if (!cookie_header.empty()) headers.emplace_back("cookie", cookie_header);
    headers.emplace_back("origin", bridge_origin_header());

    // Sending: a client of its own, no redirects, one total time limit.
    const net::NetConfig& config = state->services().net;
    auto client = net::HttpClient::create(config, config.timeouts.bridge);
    if (!client) return Err(kHttpUnavailable);
    net::Request outgoing;
    outgoing.method = std::string(method_name(method));
    outgoing.url = target.href();
    outgoing.headers = std::move(headers);
    outgoing.body = std::move(request.body);
    // One byte of room above the limit: the count below, not the client, decides on the limit, and
    // the client still never holds more than that.
    outgoing.response_body_cap = kMaxResponseBody + 1;

    const fw::AbortStopSource stop(&abort);
    auto sent = client->send(std::move(outgoing), stop.token());
    if (!sent) return Err(kNetworkFailed);
    net::Response response = std::move(*sent);
    const int status = response.status();

    // The service has ended the session: its body and its cookies are of no further use.
    if (is_success(status) && is_sign_out) {
        { net::Response done = std::move(response); }
        return complete_sign_out(app, *state, request, status);
    }
    if (status >= 300 && status <= 399) return Err(kRedirectRequiresDownloadBridge);
    std::vector<std::uint8_t> body = TRY(read_body(response, stop.token()));
    TRY(check_not_aborted(abort));

    TRY(check_http_context(app, window, request.generation));
    const CookieList after = TRY(read_webview_cookies(window, target));
    TRY(check_not_aborted(abort));
    TRY(check_http_context(app, window, request.generation));
    if (session_cookie_fingerprint(after) != request_fingerprint) return Err(kAuthChanged);

    std::optional<std::string> session_user;
    if (is_get_session && is_success(status) && !body.empty()) {
        AuthSessionBody parsed = TRY(parse_auth_session_response(body));
        body = std::move(parsed.body);
        session_user = std::move(parsed.user_id);
    }
    if (is_get_session && is_success(status) && session_user && *session_user != qualification.owner_id) {
        TRY(state->data().with_lock_or(desktop::kDesktopStateUnavailable, [](HttpStateData& data) {
            if (data.qualification) data.qualification->remote_auth_verified = false;
        }));
        return Err(kOwnerMismatch);
    }

    const BridgeContext context{app, window, request.generation, &abort};
    const Sha256Digest final_fingerprint =
        TRY(write_back_response_cookies(response.headers(), target, context, request_fingerprint));
    TRY(check_http_context(app, window, request.generation));

    Result<void> updated = state->data().with_lock_or(
        desktop::kDesktopStateUnavailable, [&](HttpStateData& data) -> Result<void> {
            Result<HttpQualification*> found = update_remote_auth(data, request.generation);
            if (!found) return Err(found.error());
            HttpQualification* current = *found;
            if (status == 401 || status == 403) {
                current->remote_auth_verified = false;
                current->session_fingerprint.reset();
            } else if (is_get_session && is_success(status)) {
                if (session_user && *session_user == current->owner_id) {
                    current->remote_auth_verified = true;
                    current->session_fingerprint = final_fingerprint;
                } else {
                    current->remote_auth_verified = false;
                    current->session_fingerprint.reset();
                }
            }
            return {};
        });
    if (!updated) return Err(updated.error());

    return BridgeResponse{static_cast<std::uint16_t>(status), collect_response_headers(response.headers()),
                          std::move(body)};
}

void bridge_request_task(const fw::App& app, const fw::WindowHandle& window, DesktopHttpRequest request,
                         const std::shared_ptr<AnswerChannel>& answers, const fw::AbortHandle& abort) {
    BridgeOutcome outcome = run_bridge_request(app, window, std::move(request), abort);
    // An aborted request sends nothing: its command answers "DESKTOP_REQUEST_ABORTED" on its own.
    if (abort.is_aborted()) return;
    (void)answers->send(std::move(outcome), &abort);
}

}  // namespace korvane::session
