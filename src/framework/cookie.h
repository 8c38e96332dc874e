// Cookie: one cookie of the shared cookie store. Values; any thread.
// Cookies the store lists always carry `domain` (without a leading dot): for a host-only cookie the
// host it was set for (`host_only` true, matches that host alone), else the Domain attribute's value
// (matches that domain and its subdomains). A cookie given to set_cookie needs a domain.
// Identity in the store: (name, domain, host_only, path).
// Expiry instants are CookieTime, not WallTime: servers write dates from 1601 to 9999 (the end of
// 9999 is the usual "never expires"), far outside the nanosecond wall clock's 1677 to 2262.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "framework/clock.h"

namespace korvane::fw {

enum class SameSite { Unspecified, None, Lax, Strict };

// An expiry in UTC, in microseconds (the browser store's own precision), 64-bit: ±292,000 years.
using CookieTime = std::chrono::sys_time<std::chrono::microseconds>;

// The latest expiry a cookie is given, the last second of 9999: the latest date an Expires can
// name and the latest the browser's store can hold. A longer Max-Age is cut to it.
inline constexpr CookieTime kLatestCookieTime = std::chrono::sys_days{std::chrono::year{9999} / 12 / 31} +
                                                std::chrono::hours(23) + std::chrono::minutes(59) +
                                                std::chrono::seconds(59);

// `now` on the cookie time scale, rounded down. Compare expiries only on this scale: a comparison
// with a WallTime converts the expiry to nanoseconds, which wraps beyond 2262.
inline CookieTime to_cookie_time(WallTime now) {
    return std::chrono::floor<std::chrono::microseconds>(now);
}

// Whether a cookie that expires at `expiry` has expired at `now`; the instant itself counts as expired.
inline bool cookie_expired_at(CookieTime expiry, WallTime now) {
    return expiry <= to_cookie_time(now);
}

struct Cookie {
    std::string name;
    std::string value;
    std::optional<std::string> domain;
    bool host_only = true;
    std::string path = "/";
    std::optional<bool> secure;  // listed cookies always say; none on set means false
    bool http_only = false;
    SameSite same_site = SameSite::Unspecified;
    std::optional<CookieTime> expires;  // none: session cookie

    friend bool operator==(const Cookie&, const Cookie&) = default;
};

}  // namespace korvane::fw
