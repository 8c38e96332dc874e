/*
 * Converts between code points and UTF-8 bytes in one direction and checks bytes in the other. The
 * encoder picks a form by the size of the code point and appends to the caller's string. The
 * whole-text check walks from one sequence start to the next, using the length the sequence check
 * returns as its step.
 */
#include "base/utf8.h"

namespace korvane {

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        // U+20AC gives E2 82 AC: the top four bits go into the lead, then six bits into each
        // continuation byte.
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t need;
    // The second byte's range narrows for the leads whose full range would admit overlong forms,
    // surrogates or values above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    // i + need is the index of the last byte, so it must stay below the size.
    if (i + need >= text.size()) return 0;
    const unsigned char second = byte(i + 1);
    if (second < low || second > high) return 0;
    for (std::size_t k = 2; k <= need; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    return need + 1;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8_sequence_length(text, i);
        // Zero must leave here, since adding it would repeat the same position forever.
        if (length == 0) return false;
        i += length;
    }
    return true;
}

}  // namespace korvane
