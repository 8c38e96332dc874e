// Fuzzes the cookie write-back's reading of an answer's Set-Cookie lines and its prediction of the
// store: the first byte picks the request target, every further line is one header "name:value".
// Accepted cookies always carry a domain and a path, their store form never wraps its expiry, and
// the predicted snapshot gives a fingerprint.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "framework/clock.h"
#include "framework/cookie.h"
#include "net/http_message.h"
#include "session/cookie_write_back.h"
#include "session/session_cookies.h"

namespace {

using namespace korvane;

const Url& target(std::uint8_t choice) {
    static const Url* const kTargets[] = {
        new Url(*Url::parse("https://korvane.example/api/auth/get-session?disableCookieCache=true")),
        new Url(*Url::parse("https://www.korvane.example/api/trpc/x")),
        new Url(*Url::parse("http://127.0.0.1:3000/a/b")),
        new Url(*Url::parse("https://sub.korvane-app.example/")),
    };
    return *kTargets[choice % std::size(kTargets)];
}

net::HeaderList header_lines(std::string_view input) {
    net::HeaderList headers;
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            headers.emplace_back("set-cookie", std::string(line));
        else
            headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return headers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Url& url = target(data[0]);
    const net::HeaderList headers =
        header_lines(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    Result<std::vector<session::ResponseCookie>> cookies = session::collect_response_cookies(headers, url);
    if (!cookies) return 0;
    const fw::WallTime now{std::chrono::seconds(1'700'000'000)};
    session::CookieList snapshot;
    for (const session::ResponseCookie& cookie : *cookies) {
        if (!cookie.cookie.domain || cookie.cookie.domain->empty()) std::abort();
        if (!cookie.cookie.path || !cookie.cookie.path->starts_with('/')) std::abort();
        const fw::Cookie stored = session::make_webview_cookie(cookie, now);
        if (stored.name != cookie.cookie.name || stored.value != cookie.cookie.value) std::abort();
        if (stored.expires && *stored.expires > fw::kLatestCookieTime) std::abort();
        session::merge_response_cookie(snapshot, cookie, url, now);
    }
    (void)session::session_cookie_fingerprint(snapshot);
    return 0;
}
