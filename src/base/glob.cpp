/*
 * Matches in one loop over two indexes, without recursion or allocation.
 */
#include "base/glob.h"

namespace korvane {

bool glob_match(std::string_view pattern, std::string_view text) {
    // The last "*" seen takes one more character each time the rest fails.
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t star = std::string_view::npos;
    std::size_t resume = 0;
    while (t < text.size()) {
        // Tested before equality, so a '*' in the text is not taken as a literal match.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // "a*bc" on "abbc": 'c' fails at 2, so 'b' is tried again there.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // Leftover stars may match nothing.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

}  // namespace korvane
