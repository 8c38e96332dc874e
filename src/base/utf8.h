// UTF-8 at the byte level, shared by the URL parser and the JSON readers and writers: one encoder of
// a code point and one validator of the sequence at a position. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// Appends the UTF-8 encoding of `code_point` (a scalar value below 0x110000; surrogates are the
// caller's to exclude).
void append_utf8(std::string& out, char32_t code_point);

// Length of the well-formed UTF-8 sequence that starts at text[i] (1 for ASCII), or 0 when the bytes
// there are not one: a stray continuation byte, an overlong form, a surrogate, a value above
// U+10FFFF or a sequence cut off by the end of the text. `i` must be inside the text.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Whether every byte of `text` belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view text);

}  // namespace korvane
