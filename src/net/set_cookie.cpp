/*
 * Splits one Set-Cookie value into its name-value pair and its attributes. parse_set_cookie first
 * refuses forbidden bytes anywhere in the text, then takes the pair before the first ";" and hands
 * each later piece, trimmed, to apply_attribute, which fills the fields it recognises. Only the
 * byte check and the pair can fail the parse. Attributes are applied from left to right to the
 * same record, so a later one can replace what an earlier one set.
 */
#include "net/set_cookie.h"
#include "base/ascii.h"
#include "base/blank_trim.h"

#include <limits>

namespace korvane::net {

namespace {

constexpr const char* kCookieWriteFailed = "DESKTOP_COOKIE_WRITE_FAILED";

bool equals_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Max-Age: an optional "-" and digits only; anything else makes the attribute absent.
std::optional<std::int64_t> parse_max_age(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::int64_t magnitude = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c)) return std::nullopt;
        const int digit = c - '0';
        // The test runs before the multiplication, so the result cannot overflow. With magnitude
        // 922337203685477580, digit 7 gives exactly the maximum, while digit 8 lowers the limit to
        // 922337203685477579 and clamps. Once clamped, every further digit clamps again.
        magnitude = magnitude > (kMax - digit) / 10 ? kMax : magnitude * 10 + digit;
    }
    // A clamped huge negative value only needs to stay "zero or less".
    return negative ? -magnitude : magnitude;
}

std::optional<SameSite> parse_same_site(std::string_view text) {
    if (equals_nocase(text, "strict")) return SameSite::Strict;
    if (equals_nocase(text, "lax")) return SameSite::Lax;
    if (equals_nocase(text, "none")) return SameSite::None;
    return std::nullopt;
}

// Names match in any letter case, and an unknown name changes nothing. An Expires or Max-Age that
// does not parse leaves the earlier one in place: "Max-Age=60; Max-Age=x" stays 60.
void apply_attribute(SetCookie& cookie, std::string_view name, std::string_view value) {
    if (equals_nocase(name, "expires")) {
        if (auto date = parse_cookie_date(value)) cookie.expires = date;
    } else if (equals_nocase(name, "max-age")) {
        if (auto seconds = parse_max_age(value)) cookie.max_age = seconds;
    } else if (equals_nocase(name, "domain")) {
        if (!value.empty()) cookie.domain = std::string(value);
    } else if (equals_nocase(name, "path")) {
        // A path that does not start with "/" means the default path, which the caller fills in.
        if (!value.empty() && value.front() == '/')
            cookie.path = std::string(value);
        else
            cookie.path.reset();
    } else if (equals_nocase(name, "secure")) {
        cookie.secure = true;
    } else if (equals_nocase(name, "httponly")) {
        cookie.http_only = true;
    } else if (equals_nocase(name, "partitioned")) {
        cookie.partitioned = true;
    } else if (equals_nocase(name, "samesite")) {
        cookie.same_site = parse_same_site(value);
    }
}

}  // namespace

Result<SetCookie> parse_set_cookie(std::string_view header_value) {
    for (char ch : header_value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return Err(kCookieWriteFailed);
    }
    const std::size_t semicolon = header_value.find(';');
    // Without a ";" the position is npos, and substr then takes the whole text.
    const std::string_view pair = header_value.substr(0, semicolon);
    // Only the first "=" splits, so "a=b=c" gives the name "a" and the value "b=c".
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return Err(kCookieWriteFailed);

    SetCookie cookie;
    cookie.name = std::string(trim_blanks(pair.substr(0, equals)));
    cookie.value = std::string(trim_blanks(pair.substr(equals + 1)));
    // Tested after trimming, so a name made of blanks alone is refused as well.
    if (cookie.name.empty()) return Err(kCookieWriteFailed);

    if (semicolon == std::string_view::npos) return cookie;
    std::string_view rest = header_value.substr(semicolon + 1);
    while (true) {
        // For " Path=/; Secure" the first round applies "Path" with "/", the second "Secure" with
        // an empty value, and the loop ends because no ";" is left. An empty piece, as after a
        // trailing ";", has an empty name and changes nothing.
        const std::size_t next = rest.find(';');
        const std::string_view attribute = rest.substr(0, next);
        const std::size_t attribute_equals = attribute.find('=');
        const std::string_view name = trim_blanks(attribute.substr(0, attribute_equals));
        const std::string_view value = attribute_equals == std::string_view::npos
                                           ? std::string_view()
                                           : trim_blanks(attribute.substr(attribute_equals + 1));
        apply_attribute(cookie, name, value);
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 1);
    }
    return cookie;
}

}  // namespace korvane::net
