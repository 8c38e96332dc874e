// Diagnostics: single lines on the standard error stream, most prefixed by a bracketed area tag
// ("[tray] ..."). Each line goes out in one write(2) with its line feed, so lines of several threads
// never interleave; line breaks inside the text become spaces so a line stays one line. Any thread.
//
// Tests capture the lines with ScopedDiagCapture instead of reading stderr.
#pragma once

#include <charconv>
#include <concepts>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvane {

void diag(std::string_view line);

namespace detail {

inline void append_diag_part(std::string& out, std::string_view part) {
    out.append(part);
}
inline void append_diag_part(std::string& out, char part) {
    out.push_back(part);
}
template <std::integral N>
requires(!std::is_same_v<N, char> && !std::is_same_v<N, bool>) void append_diag_part(std::string& out,
                                                                                     N number) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out.append(buffer, end);
}

}  // namespace detail

// Joins the parts (texts, characters, integers) into one line: diag_line("[tray] ", "菜单失败: ", err).
template <typename... Parts>
void diag_line(const Parts&... parts) {
    std::string line;
    (detail::append_diag_part(line, parts), ...);
    diag(line);
}

// While one exists, diagnostics go to it instead of stderr. One at a time; the owner's thread creates
// and destroys it, any thread may write.
class ScopedDiagCapture {
public:
    ScopedDiagCapture();
    ~ScopedDiagCapture();
    ScopedDiagCapture(const ScopedDiagCapture&) = delete;
    ScopedDiagCapture& operator=(const ScopedDiagCapture&) = delete;

    std::vector<std::string> lines() const;

private:
    friend void diag(std::string_view line);
    void record(std::string line);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

}  // namespace korvane
