// The downloaded update package: a ZIP unpacked into an empty staging folder with every hostile entry
// refused, and the installed executable replaced atomically by the unpacked one. Blocking file work:
// call off the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/result.h"

namespace korvane::updater {

struct PackageLimits {
    std::size_t max_entries = 256;
    std::uint64_t max_total_bytes = 512ull * 1024 * 1024;  // unpacked, all entries together
};

// Unpacks the ZIP `archive` (in memory, already verified) into `staging`, which must exist and be
// empty. Refuses absolute names, ".." steps, backslashes, links and other special entries, more
// entries or unpacked bytes than the limits allow (counted as read, not as the archive claims).
// Leaves whatever it wrote on failure; the caller removes the staging folder.
Result<void> unpack_package(std::span<const std::uint8_t> archive, const std::filesystem::path& staging,
                            const PackageLimits& limits = {});

// Replaces `installed` by a copy of `replacement`: written to a sibling temporary file
// ("." + its name + ".update-XXXXXX"), given mode 0755, flushed to the disk and renamed over
// `installed` (the folder is flushed too). The previous executable stays as `installed` + ".old" until
// discard_previous_executable removes it after a successful restart. A failed step removes the
// temporary file and leaves `installed` as it was. `ops` are the writes, flushes and renames (tests
// make one fail).
Result<void> install_executable(const std::filesystem::path& replacement,
                                const std::filesystem::path& installed,
                                const FileOps& ops = system_file_ops());

// Removes the ".old" copy kept by install_executable (no error when there is none).
void discard_previous_executable(const std::filesystem::path& installed);

// The staging folder install_update unpacks into, beside the program: this prefix and six letters or
// digits (mkdtemp's).
inline constexpr std::string_view kStagingFolderPrefix = ".korvane-update-";

// Removes what an install cut short (the process killed mid-way) left beside `installed`: staging
// folders kStagingFolderPrefix + XXXXXX and install_executable's temporary files "." + the program's
// name + ".update-XXXXXX", XXXXXX being six ASCII letters or digits. Only those exact names, only a
// folder (not a link to one) of the first and a regular file of the second. No process id is in these
// names, so only the process that holds the single instance may call it, before it installs anything:
// no other launch of the program is installing then. A relative (unresolved) path removes nothing.
// Answers how many went. Blocking file work.
std::size_t remove_update_leftovers(const std::filesystem::path& installed);

}  // namespace korvane::updater
