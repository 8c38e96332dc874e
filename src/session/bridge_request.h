// One request of a local-entry page against the service's API, carried out by the bridge: the page's
// method, allowed path, headers and body, sent with the cookies the calling window's store holds for
// the target and the app's own Origin, by a fresh client that follows no redirect. Around the send
// the session cookies are fingerprinted and compared again, so an answer is never delivered for a
// session or identity that changed while it waited; the cookies the service sets are written back;
// get-session answers keep the bridge's remote authentication up to date; and a successful sign-out
// ends the local identity.
//
// Thread: a task of the asynchronous runtime (it waits for the network and the main thread). The
// bridge lock is held only for short steps, never across a wait.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "commands/argument_records.h"
#include "framework/abort.h"
#include "framework/app.h"
#include "framework/bounded_channel.h"
#include "framework/window.h"
#include "session/bridge_rules.h"

namespace korvane::session {

inline constexpr const char* kCookieInvalid = "DESKTOP_COOKIE_INVALID";
inline constexpr const char* kHttpUnavailable = "DESKTOP_HTTP_UNAVAILABLE";
inline constexpr const char* kNetworkFailed = "DESKTOP_NETWORK_FAILED";
inline constexpr const char* kRedirectRequiresDownloadBridge = "DESKTOP_REDIRECT_REQUIRES_DOWNLOAD_BRIDGE";
inline constexpr const char* kResponseReadFailed = "DESKTOP_RESPONSE_READ_FAILED";
inline constexpr const char* kAuthResponseInvalid = "DESKTOP_AUTH_RESPONSE_INVALID";
inline constexpr const char* kOwnerMismatch = "DESKTOP_OWNER_MISMATCH";

using DesktopHttpRequest = commands::DesktopHttpRequest;
using BridgeOutcome = Result<BridgeResponse>;
// Room for the one outcome of one request.
using AnswerChannel = fw::BoundedChannel<BridgeOutcome>;

// The app's own local origin as the Origin header names it: scheme and host, no port, no slash.
std::string bridge_origin_header();

// The body of a get-session answer without the session token: the top-level "token" and the
// "session" object's "token" are removed (the object's last key takes the removed key's place),
// and the value is written back compactly. Also answers "user"."id" when it is a string.
// "DESKTOP_AUTH_RESPONSE_INVALID" for a body that is not JSON or nests deeper than kMaxJsonDepth.
struct AuthSessionBody {
    std::vector<std::uint8_t> body;
    std::optional<std::string> user_id;
};
Result<AuthSessionBody> parse_auth_session_response(std::span<const std::uint8_t> body);

// Runs the request to its answer or its first error. `abort` is the request task's handle: the
// transfer stops promptly when it fires, and nothing more is written after it. The request is taken
// over so that its body (up to 32 MiB) moves into the transfer instead of being copied.
BridgeOutcome run_bridge_request(const fw::App& app, const fw::WindowHandle& window,
                                 DesktopHttpRequest request, const fw::AbortHandle& abort);

// The task body: runs the request, then sends the outcome on `answers`, waiting for room; once the
// task is aborted or the receiving side has gone, the outcome is dropped. The in-flight entry is
// the command's to remove. The request is taken over, as by run_bridge_request.
void bridge_request_task(const fw::App& app, const fw::WindowHandle& window, DesktopHttpRequest request,
                         const std::shared_ptr<AnswerChannel>& answers, const fw::AbortHandle& abort);

}  // namespace korvane::session
