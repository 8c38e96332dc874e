/*
 * Random ids are 16 bytes turned into 32 hexadecimal characters by to_hex, with the bytes taken
 * either from the kernel or from a file the caller names. The two paths fail differently:
 * random_bytes throws, while the file path returns no value. Both loop until the buffer is full,
 * because one call may deliver fewer bytes than asked.
 */
#include "base/random_id.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/sha256.h"
#include "base/unique_fd.h"

namespace korvane {

std::vector<std::uint8_t> random_bytes(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::size_t filled = 0;
    while (filled < count) {
        // Large requests may come back short, and a signal may interrupt the wait for the pool.
        ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        // Advancing by what arrived keeps the earlier bytes; a count of 0 never enters the loop
        // and gives an empty vector.
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::string random_id_hex() {
    return to_hex(random_bytes(16));
}

std::optional<std::string> random_id_hex_from(const std::filesystem::path& source) {
    int opened;
    do {
        opened = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    UniqueFd fd(opened);
    if (!fd.valid()) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended before 16 bytes, so a short source gives no id instead of one
        // padded with zeros.
        if (got <= 0) return std::nullopt;
        filled += static_cast<std::size_t>(got);
    }
    return to_hex(bytes);
}

}  // namespace korvane
