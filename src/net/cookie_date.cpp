// The cookie-date algorithm of RFC 6265 section 5.1.1, which is what browsers apply to Expires: the
// text is cut into tokens at delimiters, and the first token that looks like a time, a day of month,
// a month and a year fills each part, whatever order and decoration the server used.
#include <array>
#include <string_view>

#include "base/ascii.h"
#include "net/set_cookie.h"

namespace korvane::net {

namespace {

bool is_delimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// Reads `min`..`max` digits at `pos`; the digits must not be followed by another digit.
bool read_number(std::string_view token, std::size_t& pos, int min, int max, int& out) {
    int count = 0;
    int value = 0;
    while (pos < token.size() && is_ascii_digit(token[pos]) && count < max) {
        value = value * 10 + (token[pos] - '0');
        ++pos;
        ++count;
    }
    if (count < min) return false;
    if (pos < token.size() && is_ascii_digit(token[pos])) return false;
    out = value;
    return true;
}

// time = hms-time ( non-digit *OCTET ); hms-time = 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT
bool parse_time(std::string_view token, int& hour, int& minute, int& second) {
    std::size_t pos = 0;
    if (!read_number(token, pos, 1, 2, hour)) return false;
    if (pos >= token.size() || token[pos] != ':') return false;
    ++pos;
    if (!read_number(token, pos, 1, 2, minute)) return false;
    if (pos >= token.size() || token[pos] != ':') return false;
    ++pos;
    return read_number(token, pos, 1, 2, second);
}

// day-of-month = 1*2DIGIT ( non-digit *OCTET ), year = 2*4DIGIT ( non-digit *OCTET )
bool parse_leading_digits(std::string_view token, int min, int max, int& out) {
    std::size_t pos = 0;
    return read_number(token, pos, min, max, out);
}

bool parse_month(std::string_view token, int& month) {
    static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
    if (token.size() < 3) return false;
    char prefix[3];
    for (int i = 0; i < 3; ++i) {
        char c = token[static_cast<std::size_t>(i)];
        prefix[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (std::string_view(prefix, 3) == kMonths[i]) {
            month = static_cast<int>(i) + 1;
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_cookie_date(std::string_view text) {
    bool found_time = false, found_day = false, found_month = false, found_year = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;

    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && is_delimiter(static_cast<unsigned char>(text[pos])))
            ++pos;
        const std::size_t start = pos;
        while (pos < text.size() && !is_delimiter(static_cast<unsigned char>(text[pos])))
            ++pos;
        const std::string_view token = text.substr(start, pos - start);
        if (token.empty()) continue;

        int h = 0, m = 0, s = 0, number = 0;
        if (!found_time && parse_time(token, h, m, s)) {
            found_time = true;
            hour = h, minute = m, second = s;
        } else if (!found_day && parse_leading_digits(token, 1, 2, number)) {
            found_day = true;
            day = number;
        } else if (!found_month && parse_month(token, number)) {
            found_month = true;
            month = number;
        } else if (!found_year && parse_leading_digits(token, 2, 4, number)) {
            found_year = true;
            year = number;
        }
    }
    if (!found_time || !found_day || !found_month || !found_year) return std::nullopt;
    if (year >= 70 && year <= 99)
        year += 1900;
    else if (year >= 0 && year <= 69)
        year += 2000;
    if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // 31 April or 29 February of a common year do not exist: the whole date is refused.
    if (!date.ok()) return std::nullopt;
    return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second);
}

}  // namespace korvane::net
