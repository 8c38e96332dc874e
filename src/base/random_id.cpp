#include "base/random_id.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "base/sha256.h"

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
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

std::string random_id_hex() {
    return to_hex(random_bytes(16));
}

}  // namespace korvane
