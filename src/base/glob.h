// Glob matching of labels, URL paths and URL texts against patterns in which "*" stands for any run of
// characters ("/" included) and every other character stands for itself. Pure; any thread.
#pragma once

#include <string_view>

namespace korvane {

// Whether `text` matches `pattern`. Greedy with one back-track point (the last "*" seen), so a pattern
// with a single "*" is matched in time linear in the text's length.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace korvane
