#include "base/diagnostics.h"

#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"

namespace korvane {

namespace {

std::mutex g_capture_mutex;
ScopedDiagCapture* g_capture = nullptr;

}  // namespace

void diag(std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    for (char c : text)
        line.push_back(c == '\n' || c == '\r' ? ' ' : c);
    {
        std::lock_guard lock(g_capture_mutex);
        if (g_capture) {
            g_capture->record(std::move(line));
            return;
        }
    }
    line.push_back('\n');
    // One write keeps the line whole; a short write to a pipe only happens past PIPE_BUF, and then
    // the rest still follows in order. A failure has nowhere left to be reported to.
    (void)write_all(STDERR_FILENO, line);
}

ScopedDiagCapture::ScopedDiagCapture() {
    std::lock_guard lock(g_capture_mutex);
    g_capture = this;
}

ScopedDiagCapture::~ScopedDiagCapture() {
    std::lock_guard lock(g_capture_mutex);
    if (g_capture == this) g_capture = nullptr;
}

std::vector<std::string> ScopedDiagCapture::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

void ScopedDiagCapture::record(std::string line) {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
}

}  // namespace korvane
