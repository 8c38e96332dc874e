// Owns one file descriptor and closes it on every path out of the scope that holds it, unless it was
// handed on (release or a move) or closed early (close, which reports the close's own error: a deferred write
// error shows up there). Not copyable; any thread.
#pragma once

#include <unistd.h>

#include <utility>

namespace korvane {

class UniqueFd {
public:
    explicit UniqueFd(int fd) : m_fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            if (m_fd >= 0) ::close(m_fd);
            m_fd = other.release();
        }
        return *this;
    }
    ~UniqueFd() {
        if (m_fd >= 0) ::close(m_fd);
    }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    int release() { return std::exchange(m_fd, -1); }
    int close() { return ::close(std::exchange(m_fd, -1)); }

private:
    int m_fd;
};

}  // namespace korvane
