// Character tests of the AI-tool commands on UTF-8 text: Unicode white space (what the page's
// arguments are trimmed of), control characters, and lengths in Unicode scalar values. A byte that
// does not start a well-formed sequence counts as one character that is neither white space nor a
// control character. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvane::integrations {

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point);

// U+0000 to U+001F and U+007F to U+009F.
bool is_control_character(char32_t code_point);

// `text` without the Unicode white space at both ends.
std::string_view trim_unicode_white_space(std::string_view text);

bool has_control_character(std::string_view text);
bool has_white_space_or_control(std::string_view text);

// The number of characters (scalar values).
std::size_t character_count(std::string_view text);

}  // namespace korvane::integrations
