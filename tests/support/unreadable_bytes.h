// Bytes that nothing may read: an address range mapped with no access, so that a read of any of its
// bytes ends the process. A test hands them where bytes are only to be sized, not read, and runs the
// code in a process of its own (a death test) to see it end normally.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvane::test {

class UnreadableBytes {
public:
    explicit UnreadableBytes(std::size_t size)
        : m_size(size),
          m_address(mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
    UnreadableBytes(const UnreadableBytes&) = delete;
    UnreadableBytes& operator=(const UnreadableBytes&) = delete;
    ~UnreadableBytes() {
        if (m_address != MAP_FAILED) munmap(m_address, m_size);
    }

    bool mapped() const { return m_address != MAP_FAILED; }
    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(m_address), m_size};
    }

private:
    std::size_t m_size;
    void* m_address;
};

}  // namespace korvane::test
