// Trimming the blanks (spaces and horizontal tabs) that header lines, cookie attributes and
// accelerator texts allow around their parts. Pure; any thread.
#pragma once

#include <string_view>

namespace korvane {

// `text` without leading and trailing spaces and tabs.
inline std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

}  // namespace korvane
