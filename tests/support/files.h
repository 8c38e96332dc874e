// Reading, writing and dating whole files in tests, the lines of a text, and finding files of the
// source tree (test data, scripts, generated files that are checked in). CTest sets KORVANE_SOURCE_DIR
// for every test. Any thread.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::test {

// `relative` under the source tree, or under the working folder when the variable is not set.
inline std::filesystem::path source_path(std::string_view relative) {
    const char* root = std::getenv("KORVANE_SOURCE_DIR");
    return std::filesystem::path(root != nullptr ? root : ".") / relative;
}

// The file's bytes; empty when it cannot be read. Read in blocks: the tests run unoptimised, where a
// byte at a time took 45 s for the program's 46 MB on a loaded machine.
inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes;
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(path, unknown);
    if (!unknown) bytes.reserve(size);
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        bytes.append(block, static_cast<std::size_t>(in.gcount()));
    return bytes;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The lines of `text`, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Dates the file's last change `age` back from now (a negative age lies ahead).
inline void set_file_age(const std::filesystem::path& path, std::chrono::seconds age) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

}  // namespace korvane::test
