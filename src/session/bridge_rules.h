// The rules that decide whether a page's request may leave through the HTTP bridge and what of the
// service's answer may come back: the URL builder with its path allow-list, the method rule, the
// request-header allow-list, the size limits, the response-header filter and the answer's JSON form.
//
// Pure functions without state; any thread. This file depends on base and on the HTTP client's
// header type only, so the fuzz target can build it on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/url.h"
#include "net/http_message.h"

namespace korvane::session {

inline constexpr const char* kPathDenied = "DESKTOP_PATH_DENIED";
inline constexpr const char* kInvalidOrigin = "DESKTOP_INVALID_ORIGIN";
inline constexpr const char* kMethodDenied = "DESKTOP_METHOD_DENIED";
inline constexpr const char* kHeaderDenied = "DESKTOP_HEADER_DENIED";
inline constexpr const char* kRequestTooLarge = "DESKTOP_REQUEST_TOO_LARGE";
inline constexpr const char* kResponseTooLarge = "DESKTOP_RESPONSE_TOO_LARGE";

// Both limits are inclusive: a body of exactly this size passes.
inline constexpr std::size_t kMaxRequestBody = 33'554'432;   // 32 MiB
inline constexpr std::size_t kMaxResponseBody = 67'108'864;  // 64 MiB

inline constexpr std::string_view kGetSessionPath = "/api/auth/get-session";
inline constexpr std::string_view kSignOutPath = "/api/auth/sign-out";
inline constexpr std::string_view kAttachmentViewPath = "/api/attachments/view";

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// What the bridge answers a page: the status, the headers that pass the filter and the body.
struct BridgeResponse {
    std::uint16_t status = 0;
    HeaderPairs headers;
    std::vector<std::uint8_t> body;
};

enum class BridgeMethod { Get, Post, Head };

// The absolute URL of `path` (an API path, optionally with a query) on `origin`. The raw path must be
// under "/api/" without backslash or '#'; after resolution (dot segments removed, percent-encoded
// ones included) the path must be one of the allowed API paths and the origin unchanged, with no
// credentials. "DESKTOP_PATH_DENIED", or "DESKTOP_INVALID_ORIGIN" when `origin` does not parse.
Result<Url> build_api_url(std::string_view origin, std::string_view path);

// "/api/billing/orders", "/catalog", "/membership", and "/api/billing/orders/<id>/detail" with an id
// of ASCII letters, digits, '-' and '_'.
bool is_billing_path(std::string_view path);

// The method of a bridge request, checked against the resolved `path`: GET only for billing and
// get-session, POST only for sign-out, GET/POST/HEAD for tRPC and attachment views.
Result<BridgeMethod> check_bridge_method(std::string_view method, std::string_view path);
std::string_view method_name(BridgeMethod method);

// The page's headers, limited to seven lower-cased names with values free of control bytes (TAB and
// bytes from 0x80 up allowed). Repeats stay as separate lines. "DESKTOP_HEADER_DENIED".
Result<net::HeaderList> convert_request_headers(const HeaderPairs& pairs);

// "content-type", "cache-control" and "retry-after" with a value of TAB and visible ASCII only; every
// other header is left out.
std::optional<std::pair<std::string, std::string>> filter_response_header(std::string_view name,
                                                                          std::string_view value);

// Every value that passes the filter, grouped by name in order of each name's first appearance, the
// values of one name in arrival order.
HeaderPairs collect_response_headers(const net::HeaderList& headers);

// {"status":…,"headers":[[name,value],…],"body":[…]} written compactly, the body straight from bytes.
std::string serialize_bridge_response(const BridgeResponse& response);
// Its TypeScript shape, for the command signatures.
inline constexpr std::string_view kBridgeResponseTypeScript =
    "{ status: number; headers: [string, string][]; body: number[] }";

}  // namespace korvane::session
