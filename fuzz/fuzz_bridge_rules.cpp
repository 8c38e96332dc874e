// Fuzzes the bridge's path, method and header rules with arbitrary page input and checks what the
// bridge relies on: an accepted path never leaves the service origin or the allowed API paths (dot
// segments, percent-encoded ones included, are already resolved), an accepted header can never break
// a header line, and an answer's filtered headers always serialise to valid JSON.
//
// Input: lines separated by '\n': the path, the method, then header lines "name:value" (a header
// value may hold any byte but '\n').
//
// The rules depend on base and the HTTP client's header type alone, so their source is compiled into
// this target instead of linking the session library and everything it pulls in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_scanner.h"
#include "net/http_message.h"
#include "session/bridge_rules.h"

namespace {

using namespace korvane;
using namespace korvane::session;

constexpr std::string_view kOrigin = "https://korvane.example";

std::vector<std::string_view> split_lines(std::string_view input) {
    std::vector<std::string_view> lines;
    for (;;) {
        const std::size_t end = input.find('\n');
        lines.push_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return lines;
}

bool allowed_path(std::string_view path) {
    return is_billing_path(path) || path == "/api/trpc" || path.starts_with("/api/trpc/") ||
           path == kSignOutPath || path == kGetSessionPath || path == kAttachmentViewPath;
}

void check_path(std::string_view path) {
    Result<Url> url = build_api_url(kOrigin, path);
    if (!url) {
        if (url.error() != kPathDenied) std::abort();
        return;
    }
    if (url->origin() != kOrigin || url->has_credentials() || url->fragment()) std::abort();
    const std::string pathname = url->pathname();
    if (!allowed_path(pathname)) std::abort();
    // Nothing left that a server could still read as a step up or aside.
    for (std::string_view segment : {"/../", "/./", "/%2e%2e/", "/%2E%2E/", "/.%2e/", "/%2e./"}) {
        if (pathname.find(segment) != std::string::npos) std::abort();
    }
    // The URL the client sends reads back as itself.
    Result<Url> again = Url::parse(url->href());
    if (!again || again->href() != url->href() || again->pathname() != pathname) std::abort();
    if (Result<BridgeMethod> method = check_bridge_method("GET", pathname)) {
        if (pathname == kSignOutPath) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> lines = split_lines(input);
    check_path(lines[0]);

    if (lines.size() > 1) {
        const std::string_view method = lines[1];
        for (std::string_view path : {kSignOutPath, kGetSessionPath, std::string_view("/api/trpc/x"),
                                      std::string_view("/api/billing/catalog")}) {
            Result<BridgeMethod> parsed = check_bridge_method(method, path);
            if (parsed && method_name(*parsed) != method) std::abort();
        }
    }

    HeaderPairs pairs;
    net::HeaderList answer;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        std::string name(lines[i].substr(0, colon));
        std::string value(colon == std::string_view::npos ? std::string_view() : lines[i].substr(colon + 1));
        pairs.emplace_back(name, value);
        answer.emplace_back(name, value);
    }
    if (Result<net::HeaderList> headers = convert_request_headers(pairs)) {
        if (headers->size() != pairs.size()) std::abort();
        for (const auto& [name, value] : *headers) {
            if (!net::is_header_name(name) || !net::is_header_value(value)) std::abort();
            for (char c : name) {
                if (c >= 'A' && c <= 'Z') std::abort();
            }
            if (name == "cookie" || name == "origin" || name == "authorization" || name == "host")
                std::abort();
        }
    } else if (headers.error() != kHeaderDenied) {
        std::abort();
    }

    BridgeResponse response{200, collect_response_headers(answer), {}};
    for (const auto& [name, value] : response.headers) {
        if (!filter_response_header(name, value)) std::abort();
    }
    response.body.assign(input.begin(), input.end());
    if (!is_valid_json(serialize_bridge_response(response))) std::abort();
    return 0;
}
