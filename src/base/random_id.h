// Random bytes from the kernel (getrandom(2)) and the random ids built from them: local export ids,
// migration run ids and the process boot id are 16 random bytes written as 32 lowercase hexadecimal
// characters. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// Blocks only until the kernel's pool is first initialised (early boot). Throws std::system_error
// when the kernel refuses randomness altogether, which no caller could work around.
std::vector<std::uint8_t> random_bytes(std::size_t count);

// 32 lowercase hexadecimal characters.
std::string random_id_hex();

// The same from the first 16 bytes of `source` (a device such as "/dev/urandom", or a test's file in
// its place), read whole; none when it cannot be opened or ends first. Blocking file I/O.
std::optional<std::string> random_id_hex_from(const std::filesystem::path& source);

}  // namespace korvane
