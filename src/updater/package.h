// The downloaded update package: a ZIP unpacked into an empty staging folder with every hostile entry
// refused, and the installed executable replaced atomically by the unpacked one. Blocking file work:
// call off the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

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

// Replaces `installed` by a copy of `replacement`: written to a sibling temporary file, synced, given
// mode 0755 and renamed over `installed` (the folder is synced too). The previous executable stays
// as `installed` + ".old" until discard_previous_executable removes it after a successful restart.
Result<void> install_executable(const std::filesystem::path& replacement,
                                const std::filesystem::path& installed);

// Removes the ".old" copy kept by install_executable (no error when there is none).
void discard_previous_executable(const std::filesystem::path& installed);

}  // namespace korvane::updater
