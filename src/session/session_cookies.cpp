#include "session/session_cookies.h"

#include <algorithm>
#include <chrono>

#include "base/diagnostics.h"
#include "base/input_limits.h"
#include "framework/window.h"

namespace korvane::session {

namespace {

std::string_view without_one_dot(std::string_view domain) {
    if (domain.starts_with('.')) domain.remove_prefix(1);
    return domain;
}

bool same_domain(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a && !b) return true;
    if (!a || !b) return false;
    return without_one_dot(*a) == without_one_dot(*b);
}

// The URL Standard writes every IPv4 host in dotted decimal and refuses a domain whose last label is
// a number, so a host of digits and dots is an IPv4 address; IPv6 hosts are bracketed.
bool is_ipv4_host(std::string_view host) {
    return !host.empty() &&
           std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

std::optional<std::string> domain_name_host(const Url& url) {
    const auto& host = url.host_serialized();
    if (!host || host->empty() || host->front() == '[' || is_ipv4_host(*host)) return std::nullopt;
    return *host;
}

fw::SameSite to_store(std::optional<net::SameSite> same_site) {
    if (!same_site) return fw::SameSite::Unspecified;
    switch (*same_site) {
        case net::SameSite::Strict:
            return fw::SameSite::Strict;
        case net::SameSite::Lax:
            return fw::SameSite::Lax;
        case net::SameSite::None:
            return fw::SameSite::None;
    }
    return fw::SameSite::Unspecified;
}

}  // namespace

Result<CookieList> read_webview_cookies(const fw::WindowHandle& window, const Url& url) {
    Result<CookieList> cookies = window.cookies_for_url(url);
    if (!cookies) return Err(kCookieReadFailed);
    return cookies;
}

fw::Cookie make_webview_cookie(const ResponseCookie& response, fw::WallTime now) {
    const net::SetCookie& parsed = response.cookie;
    fw::Cookie cookie;
    cookie.name = parsed.name;
    cookie.value = parsed.value;
    cookie.domain = parsed.domain;
    cookie.host_only = response.host_only;
    cookie.path = parsed.path.value_or("/");
    cookie.secure = parsed.secure;
    cookie.http_only = parsed.http_only;
    cookie.same_site = to_store(parsed.same_site);
    if (parsed.max_age) {
        // The store keeps an instant, not a lifetime; a non-positive Max-Age means already expired.
        if (*parsed.max_age <= 0) {
            cookie.expires = fw::CookieTime{};
        } else {
            // A lifetime that reaches past the latest expiry (a Max-Age can be up to 2^63 seconds)
            // is cut there instead of overflowing.
            const fw::CookieTime start = fw::to_cookie_time(now);
            const auto left = std::chrono::floor<std::chrono::seconds>(fw::kLatestCookieTime - start);
            cookie.expires = *parsed.max_age < left.count() ? start + std::chrono::seconds(*parsed.max_age)
                                                            : fw::kLatestCookieTime;
        }
    } else if (parsed.expires) {
        cookie.expires = fw::CookieTime(*parsed.expires);
    }
    return cookie;
}

Result<void> write_webview_cookie(CookieWrite mode, const fw::WindowHandle& window,
                                  const fw::Cookie& cookie) {
    if (!cookie.domain || cookie.domain->empty()) return Err(kCookieWriteFailed);
    // Posted, never awaited: the caller may hold the bridge lock, which the main thread's commands
    // take. The confirming read is posted behind the write, so it sees it; a write the store refuses
    // shows there as a changed fingerprint, and leaves a line here naming the cookie (never its value:
    // a session cookie's value is the session itself).
    fw::CookieWriteDone report = [mode, name = cookie.name, domain = *cookie.domain](Result<void> outcome) {
        if (outcome) return;
        diag_line("[cookies] cannot ", mode == CookieWrite::Delete ? "delete" : "write", " cookie ",
                  clip_quoted_input(name), " of ", clip_quoted_input(domain), ": ", outcome.error());
    };
    const Result<void> posted = mode == CookieWrite::Delete
                                    ? window.post_delete_cookie(cookie, std::move(report))
                                    : window.post_set_cookie(cookie, std::move(report));
    if (!posted) return Err(kCookieWriteFailed);
    return {};
}

std::vector<std::string> collect_session_cookies(const CookieList& cookies) {
    std::vector<std::string> texts;
    for (const fw::Cookie& cookie : cookies) {
        if (cookie.name == kSessionCookieName || cookie.name == kSecureSessionCookieName) {
            texts.push_back(cookie.name + "=" + cookie.value);
        }
    }
    return texts;
}

Sha256Digest session_cookie_fingerprint(const CookieList& cookies) {
    std::vector<std::string> texts = collect_session_cookies(cookies);
    std::sort(texts.begin(), texts.end());
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) joined += ';';
        joined += texts[i];
    }
    return sha256(std::string_view(joined));
}

void remove_same_cookie(CookieList& snapshot, const ResponseCookie& response) {
    const net::SetCookie& cookie = response.cookie;
    std::erase_if(snapshot, [&](const fw::Cookie& stored) {
        // The store keeps a host-only cookie and a Domain cookie of the same name, host and path
        // apart, so replacing one of them leaves the other in place.
        const bool same_scope = !stored.domain || !cookie.domain || stored.host_only == response.host_only;
        return stored.name == cookie.name && same_domain(stored.domain, cookie.domain) && same_scope &&
               cookie.path && stored.path == *cookie.path;
    });
}

bool cookie_matches_url(const std::optional<std::string>& domain, bool secure, const Url& url) {
    const std::optional<std::string> host = domain_name_host(url);
    if (domain) {
        if (!host || without_one_dot(*domain) != *host) return false;
    } else if (host) {
        return false;
    }
    if (secure) {
        if (url.scheme() == "https") return true;
        if (url.scheme() != "http") return false;
        const auto& raw_host = url.host_serialized();
        if (!raw_host) return false;
        if (*raw_host == "localhost") return true;
        return is_ipv4_host(*raw_host) && raw_host->starts_with("127.");
    }
    return true;
}

void merge_response_cookie(CookieList& snapshot, const ResponseCookie& response, const Url& url,
                           fw::WallTime now) {
    const net::SetCookie& cookie = response.cookie;
    remove_same_cookie(snapshot, response);
    if (response.deletes) return;
    if (!cookie.max_age && cookie.expires && fw::cookie_expired_at(fw::CookieTime(*cookie.expires), now))
        return;
    if (!cookie_matches_url(cookie.domain, cookie.secure, url)) return;
    snapshot.push_back(make_webview_cookie(response, now));
}

void merge_response_cookie(CookieList& snapshot, const ResponseCookie& cookie, const Url& url) {
    merge_response_cookie(snapshot, cookie, url, std::chrono::system_clock::now());
}

}  // namespace korvane::session
