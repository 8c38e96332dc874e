/*
 * Decides which page requests may leave and which parts of an answer may come back. A raw path
 * first goes through build_api_url, which resolves it against the origin and matches the result
 * with the allow-list. The method check expects that resolved path, not the raw text. Request
 * headers are refused as a whole list if one is unacceptable, while unacceptable response headers
 * are just dropped. The functions share no state, so the order lies with the caller; the path
 * predicates serve both the URL and the method check, which keeps the two in agreement.
 */
#include "session/bridge_rules.h"

#include <algorithm>
#include <array>

#include "base/json_bytes.h"
#include "base/json_text.h"
#include "base/large_buffer.h"

namespace korvane::session {

namespace {

bool is_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The slash in the prefix matters: "/api/trpc/a.b" passes, while "/api/trpcx" does not.
bool is_trpc_path(std::string_view path) {
    return path == "/api/trpc" || path.starts_with("/api/trpc/");
}

bool is_allowed_api_path(std::string_view path) {
    return is_billing_path(path) || is_trpc_path(path) || path == kSignOutPath || path == kGetSessionPath ||
           path == kAttachmentViewPath;
}

// RFC 9110 token characters.
bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
    return kSymbols.find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_method_token(std::string_view method) {
    return !method.empty() && std::all_of(method.begin(), method.end(),
                                          [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

constexpr std::array<std::string_view, 7> kAllowedRequestHeaders = {
    "accept",      "accept-language", "content-type", "cache-control",
    "trpc-accept", "x-trpc-source",   "x-request-id",
};

// The cast to unsigned char is needed: where char is signed, bytes from 0x80 up would compare as
// negative and fail the 0x20 test. Refusing CR and LF keeps a value from ending its header line
// and starting another. An empty value passes.
bool is_sendable_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c != 0x7F);
    });
}

bool is_visible_ascii_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

// Changes A to Z only and ignores the locale, so bytes of multi-byte text stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// The allow-list sees only the resolved pathname. "/api/billing/orders/../../auth/get-session"
// becomes "/api/auth/get-session" and is accepted; "/api/trpc/../admin" becomes "/api/admin" and
// is denied. Requiring "/api/" at the start also rules out absolute URLs and "//host" forms, which
// would otherwise replace the origin during resolution.
Result<Url> build_api_url(std::string_view origin, std::string_view path) {
    // Checked on the raw text, before the parser could drop or reinterpret anything.
    if (path.size() < 5 || !path.starts_with("/api/") || path.find('\\') != std::string_view::npos ||
        path.find('#') != std::string_view::npos) {
        return Err(kPathDenied);
    }
    Result<Url> base = Url::parse(origin);
    if (!base) return Err(kInvalidOrigin);
    Result<Url> resolved = Url::parse(path, &*base);
    if (!resolved) return Err(kPathDenied);
    // The allow-list judges the path after dot segments ("%2e%2e" included) were removed, so a path
    // can reach only what it resolves to, never climb out of the allowed paths unseen.
    if (!is_allowed_api_path(resolved->pathname())) return Err(kPathDenied);
    // Compares against the parsed base rather than the `origin` text, so a difference in spelling,
    // such as a trailing slash, does not count as a change.
    if (resolved->origin() != base->origin()) return Err(kPathDenied);
    if (resolved->has_credentials()) return Err(kPathDenied);
    return resolved;
}

bool is_billing_path(std::string_view path) {
    if (path == "/api/billing/orders" || path == "/api/billing/catalog" ||
        path == "/api/billing/membership") {
        return true;
    }
    constexpr std::string_view kPrefix = "/api/billing/orders/";
    constexpr std::string_view kSuffix = "/detail";
    if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return false;
    // The prefix has 20 characters and the suffix 7, and they can share a slash.
    // "/api/billing/orders/detail" has 26 characters and passes both tests above; without this
    // check the length below would wrap around and "detail" would be taken for an id. Exactly 27
    // characters means an empty id, which all_of would accept.
    if (path.size() <= kPrefix.size() + kSuffix.size()) return false;
    const std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
    // A slash or '%' is not an id byte, so the id stays within one path segment and holds no
    // percent-encoding.
    return std::all_of(id.begin(), id.end(), is_id_byte);
}

// `path` must come without its query: get-session, sign-out and the billing paths are compared
// exactly, so "/api/auth/get-session?x=1" would reach the final denial. Methods are
// case-sensitive, so "get" is a valid token but still denied.
Result<BridgeMethod> check_bridge_method(std::string_view method, std::string_view path) {
    if (!is_method_token(method)) return Err(kMethodDenied);
    BridgeMethod parsed;
    if (method == "GET") {
        parsed = BridgeMethod::Get;
    } else if (method == "POST") {
        parsed = BridgeMethod::Post;
    } else if (method == "HEAD") {
        parsed = BridgeMethod::Head;
    } else {
        return Err(kMethodDenied);
    }
    if (is_billing_path(path) || path == kGetSessionPath) {
        if (parsed != BridgeMethod::Get) return Err(kMethodDenied);
        return parsed;
    }
    if (path == kSignOutPath) {
        if (parsed != BridgeMethod::Post) return Err(kMethodDenied);
        return parsed;
    }
    if (is_trpc_path(path) || path == kAttachmentViewPath) return parsed;
    return Err(kMethodDenied);
}

std::string_view method_name(BridgeMethod method) {
    switch (method) {
        case BridgeMethod::Get:
            return "GET";
        case BridgeMethod::Post:
            return "POST";
        case BridgeMethod::Head:
            return "HEAD";
    }
    // Reached only by a value outside the enumeration; it gives every path through the function a
    // return value.
    return "GET";
}

Result<net::HeaderList> convert_request_headers(const HeaderPairs& pairs) {
    net::HeaderList headers;
    headers.reserve(pairs.size());
    for (const auto& [name, value] : pairs) {
        if (name.empty()) return Err(kHeaderDenied);
        // Lower-cased before the lookup because the allow-list is in lower case: "Content-Type" is
        // found and sent as "content-type".
        std::string lower = ascii_lower(name);
        if (std::find(kAllowedRequestHeaders.begin(), kAllowedRequestHeaders.end(), lower) ==
            kAllowedRequestHeaders.end()) {
            return Err(kHeaderDenied);
        }
        if (!is_sendable_value(value)) return Err(kHeaderDenied);
        headers.emplace_back(std::move(lower), value);
    }
    return headers;
}

// Names are compared as given, so the caller must pass them in lower case. A value that fails the
// character test drops that header without an error.
std::optional<std::pair<std::string, std::string>> filter_response_header(std::string_view name,
                                                                          std::string_view value) {
    if (name != "content-type" && name != "cache-control" && name != "retry-after") return std::nullopt;
    if (!is_visible_ascii_value(value)) return std::nullopt;
    return std::make_pair(std::string(name), std::string(value));
}

HeaderPairs collect_response_headers(const net::HeaderList& headers) {
    // Names in order of first appearance; the client reports names in lower case already.
    std::vector<std::string_view> names;
    for (const auto& header : headers) {
        if (std::find(names.begin(), names.end(), header.first) == names.end()) names.push_back(header.first);
    }
    HeaderPairs out;
    // One pass over the list per distinct name does the grouping: cache-control a, content-type b,
    // cache-control c comes out as cache-control a, cache-control c, content-type b.
    for (std::string_view name : names) {
        for (const auto& header : headers) {
            if (header.first != name) continue;
            if (auto pair = filter_response_header(header.first, header.second))
                out.push_back(std::move(*pair));
        }
    }
    return out;
}

std::string serialize_bridge_response(const BridgeResponse& response) {
    std::string out;
    // The body dominates: up to four bytes of text per byte.
    out.reserve(64 + response.body.size() * 4);
    // Must follow the reserve, which fixes the buffer's address and size, and precede the appends
    // that fill it.
    advise_huge_pages(out.data(), out.capacity());
    out += "{\"status\":";
    out += std::to_string(response.status);
    out += ",\"headers\":[";
    for (std::size_t i = 0; i < response.headers.size(); ++i) {
        if (i != 0) out += ',';
        out += '[';
        append_json_string(out, response.headers[i].first);
        out += ',';
        append_json_string(out, response.headers[i].second);
        out += ']';
    }
    out += "],\"body\":";
    append_byte_array(out, response.body);
    out += '}';
    return out;
}

}  // namespace korvane::session
