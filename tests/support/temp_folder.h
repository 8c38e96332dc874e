// A private folder for one test: made fresh (mode 0700) under the system temporary folder by the
// constructor, removed with everything in it by the destructor. Tests that need a home, a
// configuration folder or files of their own hold one, usually in a std::optional that SetUp fills
// and TearDown resets after the application that uses the folder has gone. Any thread; not copyable.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace korvane::test {

class TempFolder {
public:
    // The folder's name is `prefix`, a dash and six random characters. Throws when it cannot be made
    // (a test fails with the text rather than writing into a shared folder).
    explicit TempFolder(std::string_view prefix = "korvane-test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder from " + pattern);
        m_path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace korvane::test
