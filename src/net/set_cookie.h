// Set-Cookie parsing with the RFC 6265 algorithm (section 5.2), keeping what the session layer needs
// to decide itself: the Domain as written (leading dots and letter case kept, so the caller can
// compare it byte for byte with the host), Max-Age apart from Expires (only a Max-Age of zero or less
// deletes), and an absent attribute as absent. Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace korvane::net {

enum class SameSite { Strict, Lax, None };

struct SetCookie {
    std::string name;   // trimmed of blanks, never empty
    std::string value;  // trimmed of blanks, otherwise unchanged (quotes kept, nothing decoded)
    std::optional<std::string> domain;                // raw text; an empty Domain attribute counts as absent
    std::optional<std::string> path;                  // only a value that starts with "/"
    std::optional<std::int64_t> max_age;              // seconds; out-of-range values clamp
    std::optional<std::chrono::sys_seconds> expires;  // UTC
    bool secure = false;
    bool http_only = false;
    bool partitioned = false;
    std::optional<SameSite> same_site;

    // A Max-Age of zero or less asks for deletion; an Expires in the past alone never does.
    bool deletes() const { return max_age && *max_age <= 0; }
};

// Parses one Set-Cookie header value. Fails with "DESKTOP_COOKIE_WRITE_FAILED", the text both of its
// callers answer, when the value holds a byte other than TAB and 0x20-0x7E, has no "=" in its
// name-value pair, or has an empty name. Attributes that do not parse are ignored, as browsers do;
// when an attribute repeats, the last valid one wins.
Result<SetCookie> parse_set_cookie(std::string_view header_value);

// The RFC 6265 cookie-date algorithm (section 5.1.1): the date forms browsers accept in Expires,
// e.g. "Wed, 21 Oct 2015 07:28:00 GMT", "Wednesday, 21-Oct-15 07:28:00 GMT", "Wed Oct 21 07:28:00
// 2015". The zone is always taken as UTC.
std::optional<std::chrono::sys_seconds> parse_cookie_date(std::string_view text);

// The Cookie request header for `cookies` (anything with `name` and `value` members), in the given
// order: name "=" value joined with "; "; empty for no cookies.
template <typename Range>
std::string build_cookie_header(const Range& cookies) {
    std::string header;
    for (const auto& cookie : cookies) {
        if (!header.empty()) header += "; ";
        header += cookie.name;
        header += '=';
        header += cookie.value;
    }
    return header;
}

}  // namespace korvane::net
