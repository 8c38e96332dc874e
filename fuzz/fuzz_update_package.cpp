// Fuzzes what an update package may hold once its signature passed: the ZIP reading, the entry names
// and the unpacking into a staging folder. Whatever the archive, the unpack must not crash, must write
// nothing outside the staging folder (the fuzzer's own folder holds a sentinel beside it), must make
// no link, and must keep within its limits (small ones here, so that the fuzzer reaches them).
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>

#include "updater/package.h"

namespace {

namespace fs = std::filesystem;
using namespace korvane::updater;

constexpr PackageLimits kLimits{.max_entries = 16, .max_total_bytes = 64 * 1024};

fs::path g_root;

void remove_root() {
    std::error_code ignored;
    fs::remove_all(g_root, ignored);
}

void require(bool holds) {
    if (!holds) std::abort();
}

// The staging folder's regular files and folders only, their bytes within the limit.
void check_staging(const fs::path& staging) {
    std::uintmax_t total = 0;
    std::size_t files = 0;
    for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::file_status kind = it->symlink_status();
        require(fs::is_regular_file(kind) || fs::is_directory(kind));
        if (fs::is_regular_file(kind)) {
            total += fs::file_size(it->path());
            ++files;
        }
    }
    require(files <= kLimits.max_entries && total <= kLimits.max_total_bytes);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string pattern = (fs::temp_directory_path() / "korvane-fuzz-package-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    g_root = pattern;
    std::atexit(remove_root);
    std::ofstream(g_root / "sentinel") << "x";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path staging = g_root / "staging";
    fs::remove_all(staging);
    fs::create_directory(staging);
    (void)unpack_package(std::span(data, size), staging, kLimits);
    check_staging(staging);
    // Nothing beside the staging folder: only the sentinel, as it was.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(g_root)) {
        (void)entry;
        ++entries;
    }
    require(entries == 2);
    std::ifstream sentinel(g_root / "sentinel");
    std::string text;
    sentinel >> text;
    require(text == "x");
    return 0;
}
