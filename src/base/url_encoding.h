// Percent-encoding, percent-decoding and UTF-8 helpers shared by the URL parser, its host parser and
// the form-urlencoded codec. Internal to korvane_base: code outside src/base uses base/url.h.
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace korvane::url_detail {

// The percent-encode sets of the URL Standard, each a superset of the one before it
// (form-urlencoded adds to component).
enum class EncodeSet : uint8_t {
    kC0Control,
    kFragment,
    kQuery,
    kSpecialQuery,
    kPath,
    kUserinfo,
    kComponent,
    kFormUrlencoded,
};

bool in_encode_set(unsigned char byte, EncodeSet set);

// Appends `byte` to `out`, as "%XX" (upper-case hex) when it is in `set`. Non-ASCII bytes are always
// in every set, so feeding the UTF-8 bytes of a code point one by one encodes the code point.
void append_percent_encoded(std::string& out, unsigned char byte, EncodeSet set);
std::string percent_encode(std::string_view input, EncodeSet set);

// "%XX" sequences with two hex digits become bytes; every other byte stays as it is.
std::string percent_decode(std::string_view input);

// Replaces every ill-formed UTF-8 sequence with U+FFFD, as turning bytes into a string of scalar
// values does, so the parser only ever sees well-formed UTF-8.
std::string to_well_formed_utf8(std::string_view input);

// Decodes well-formed UTF-8 (as produced by to_well_formed_utf8) one code point at a time.
char32_t next_code_point(std::string_view text, size_t& index);

inline bool is_ascii_alpha(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_ascii_digit(int c) {
    return c >= '0' && c <= '9';
}
inline bool is_ascii_hex_digit(int c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_ascii_alphanumeric(int c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
inline char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
int hex_value(int c);

}  // namespace korvane::url_detail
