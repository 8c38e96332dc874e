/*
 * Holds the character rules for header names and values, case-insensitive lookups in a header
 * list, and the line-by-line reader of an answer's head. The lookups return views into the list's
 * strings, so the list must stay alive and unchanged while a result is in use. ResponseHead keeps
 * its state between calls: a status line starts a new block, header lines fill it, and a blank
 * line closes it once the status is final. Lines must therefore arrive in wire order.
 */
#include "net/http_message.h"
#include "base/blank_trim.h"

#include <algorithm>
#include <charconv>

namespace korvane::net {

namespace {

bool is_tchar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds upper case onto lower case: 'A' (0x41) becomes 0x61. Bytes from 0x80
    // up keep their high bit and so never fall in the letter range.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

unsigned char ascii_lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

}  // namespace

bool is_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!is_tchar(c)) return false;
    }
    return true;
}

bool is_header_value(std::string_view value) {
    // Reading the bytes as unsigned matters: as negative signed chars, 0x80 and up would fall
    // below 0x20 and be refused.
    for (unsigned char c : value) {
        if (c == '\t') continue;
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool header_name_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (header_name_equals(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

std::vector<std::string_view> header_values(const HeaderList& headers, std::string_view name) {
    std::vector<std::string_view> values;
    for (const auto& [key, value] : headers) {
        if (header_name_equals(key, name)) values.emplace_back(value);
    }
    return values;
}

void ResponseHead::add_line(std::string_view line) {
    if (done) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        headers.clear();
        status = 0;
        // The status is three digits; anything else (a sign included) leaves it 0.
        const size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            std::string_view code = line.substr(space + 1, 3);
            if (code.size() == 3 &&
                std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
                std::from_chars(code.data(), code.data() + code.size(), status);
        }
        return;
    }
    if (line.empty()) {
        // 101 is final although it is below 200. After a 100 block done stays false, so the next
        // status line can clear that block and start the real answer.
        if (status >= 200 || status == 101) done = true;
        return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
        // An obsolete folded continuation belongs to the previous value.
        std::string_view more = trim_blanks(line);
        std::string& value = headers.back().second;
        // A value "a" followed by the line "  b" becomes "a b"; an empty value takes the text
        // without a leading blank.
        if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(trim_blanks(line.substr(0, colon)));
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    headers.emplace_back(std::move(name), std::string(trim_blanks(line.substr(colon + 1))));
}

}  // namespace korvane::net
