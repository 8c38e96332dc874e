/*
 * Classifies, trims and counts the characters of UTF-8 text without ever failing on malformed
 * input. The scans all step through decode_at, which yields a code point and its length, or no
 * code point and a length of one byte, so each step moves forward.
 */
#include "integrations/ai_handoff_text.h"

#include <optional>

#include "base/utf8.h"

namespace korvane::integrations {

namespace {

// The character that starts at text[i] and its length in bytes; none for a byte that does not
// start a well-formed sequence (length 1 then).
struct Decoded {
    std::optional<char32_t> code_point;
    std::size_t length;
};

// Joins the payload bits of the lead byte with six bits from each following byte. For E3 80 80
// that is 3 << 12, giving U+3000, which counts as white space; C2 A0 gives U+00A0.
Decoded decode_at(std::string_view text, std::size_t i) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return {std::nullopt, 1};
    const auto byte = [&](std::size_t k) {
        return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]));
    };
    char32_t code = 0;
    switch (length) {
        case 1:
            code = byte(0);
            break;
        case 2:
            code = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
            break;
        case 3:
            code = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
            break;
        default:
            code = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                   (byte(3) & 0x3F);
            break;
    }
    return {code, length};
}

template <typename Test>
bool any_character(std::string_view text, Test test) {
    for (std::size_t i = 0; i < text.size();) {
        const Decoded decoded = decode_at(text, i);
        if (decoded.code_point && test(*decoded.code_point)) return true;
        i += decoded.length;
    }
    return false;
}

}  // namespace

// The ranges overlap with is_control_character: U+0009 to U+000D and U+0085 are both.
bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_control_character(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// The result is a view into the caller's text, so it is valid only as long as that text.
std::string_view trim_unicode_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const Decoded decoded = decode_at(text, start);
        if (!decoded.code_point || !is_unicode_white_space(*decoded.code_point)) break;
        start += decoded.length;
    }
    // The end of the last character that is not white space.
    std::size_t end = start;
    // Scans forward because characters are decoded from their first byte. For " a b " start is 1
    // and end finishes at 4, giving "a b"; text of white space alone leaves end equal to start, an
    // empty view.
    for (std::size_t i = start; i < text.size();) {
        const Decoded decoded = decode_at(text, i);
        i += decoded.length;
        if (!decoded.code_point || !is_unicode_white_space(*decoded.code_point)) end = i;
    }
    return text.substr(start, end - start);
}

bool has_control_character(std::string_view text) {
    return any_character(text, is_control_character);
}

bool has_white_space_or_control(std::string_view text) {
    return any_character(text,
                         [](char32_t c) { return is_unicode_white_space(c) || is_control_character(c); });
}

// Counts code points, not visible glyphs: a letter followed by a combining accent counts as two.
std::size_t character_count(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count)
        i += decode_at(text, i).length;
    return count;
}

}  // namespace korvane::integrations
