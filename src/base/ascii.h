// Character classes of the ASCII grammars the program parses (cookie dates, versions, JSON numbers),
// independent of the C locale. Pure; any thread.
#pragma once

namespace korvane {

inline bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace korvane
