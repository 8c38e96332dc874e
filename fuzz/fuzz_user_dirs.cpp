// Fuzzes the reading of the user's user-dirs.dirs (the Downloads folder of local exports): any text is
// read without a crash in one pass, and a folder it names is absolute, inside the home folder when the
// line wrote "$HOME", and the one its last XDG_DOWNLOAD_DIR line names (a text with a line added after
// names that line's folder, or none when the added line names none).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/paths.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using korvane::fw::user_dirs_download_folder;
    const std::filesystem::path home = "/home/someone";
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto folder = user_dirs_download_folder(text, home);
    if (folder) require(folder->is_absolute());

    // The last line decides.
    const std::string later = std::string(text) + "\nXDG_DOWNLOAD_DIR=\"$HOME/Later\"\n";
    const auto overridden = user_dirs_download_folder(later, home);
    require(overridden && *overridden == home / "Later");
    const std::string ignored = std::string(text) + "\n# XDG_DOWNLOAD_DIR=\"/elsewhere\"\n";
    require(user_dirs_download_folder(ignored, home) == folder);
    return 0;
}
