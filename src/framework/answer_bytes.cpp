#include "framework/answer_bytes.h"

#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/atomic_file.h"

namespace korvane::fw {

namespace {

bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    return korvane::write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size)) == 0;
}

// Reads exactly `size` bytes at `offset`; false at the file's end or on an error.
bool read_all_at(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t got = pread(fd, data, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        data += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

AnswerBytes::~AnswerBytes() {
    if (m_file >= 0) close(m_file);
}

AnswerBytes::AnswerBytes(AnswerBytes&& other) noexcept
    : m_memory(std::move(other.m_memory)),
      m_file(std::exchange(other.m_file, -1)),
      m_size(std::exchange(other.m_size, 0)) {}

AnswerBytes& AnswerBytes::operator=(AnswerBytes&& other) noexcept {
    if (this != &other) {
        if (m_file >= 0) close(m_file);
        m_memory = std::move(other.m_memory);
        m_file = std::exchange(other.m_file, -1);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

bool AnswerBytes::spill() {
    const int fd = memfd_create("korvane-answer-bytes", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return false;
    if (!write_all(fd, m_memory.data(), m_memory.size())) {
        close(fd);
        return false;
    }
    m_file = fd;
    m_memory = Bytes();
    return true;
}

void AnswerBytes::unspill() {
    Bytes memory(m_size);
    if (!read_all_at(m_file, memory.data(), memory.size(), 0)) memory.clear();
    close(m_file);
    m_file = -1;
    m_memory = std::move(memory);
    m_size = m_memory.size();
}

void AnswerBytes::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (m_file < 0 && m_size + bytes.size() >= kAnswerFileThreshold) (void)spill();
    if (m_file >= 0) {
        // A write that fails part way (the shared memory's limit) leaves the file's end unknown: the
        // bytes so far go back into memory and the rest follows them there.
        if (write_all(m_file, bytes.data(), bytes.size())) {
            m_size += bytes.size();
            return;
        }
        if (ftruncate(m_file, static_cast<off_t>(m_size)) != 0) {
            // The file's length is unknown; what it held before this call is still at its start.
        }
        unspill();
    }
    m_memory.insert(m_memory.end(), bytes.begin(), bytes.end());
    m_size = m_memory.size();
}

bool AnswerBytes::append_file(int fd, std::uint64_t offset, std::size_t length) {
    if (length == 0) return true;
    if (m_file < 0 && m_size + length >= kAnswerFileThreshold) (void)spill();
    if (m_file < 0) {
        const std::size_t at = m_memory.size();
        m_memory.resize(at + length);
        const bool read = read_all_at(fd, m_memory.data() + at, length, offset);
        if (!read) m_memory.resize(at);
        m_size = m_memory.size();
        return read;
    }
    // From the file's pages into the shared file's, in the kernel: no copy through this process.
    auto from = static_cast<off_t>(offset);
    std::size_t left = length;
    while (left > 0) {
        const ssize_t sent = sendfile(m_file, fd, &from, left);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EINVAL || errno == ENOSYS)) break;  // a file sendfile cannot read
        if (sent <= 0) {
            m_size += length - left;
            return false;
        }
        left -= static_cast<std::size_t>(sent);
    }
    // What sendfile could not take: through a small buffer of this process.
    std::uint8_t buffer[std::size_t{64} << 10];
    while (left > 0) {
        const std::size_t part = left < sizeof buffer ? left : sizeof buffer;
        if (!read_all_at(fd, buffer, part, static_cast<std::uint64_t>(from)) ||
            !write_all(m_file, buffer, part)) {
            m_size += length - left;
            return false;
        }
        from += static_cast<off_t>(part);
        left -= part;
    }
    m_size += length;
    return true;
}

Bytes AnswerBytes::take() && {
    if (m_file >= 0) unspill();
    m_size = 0;
    return std::move(m_memory);
}

}  // namespace korvane::fw
