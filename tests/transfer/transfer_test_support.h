// Pieces the transfer tests share: a download read's answer read by hand, a file's bytes and a
// folder's names as the tests compare them, and a gate that holds a local export's copy.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "framework/headless/headless_app.h"

namespace korvane::transfer::testing {

// A piece as the page got it.
struct Piece {
    std::string bytes;
    bool done = false;
};

// A read's answer {"bytes":[...],"done":b}, read by hand (a JSON node per byte is slow for 256 KiB).
inline Piece piece_of(const headless::Answer& answer) {
    if (!answer.ok()) throw std::runtime_error("read failed: " + answer.error_text());
    const std::string& text = answer.result;
    const std::string head = "{\"bytes\":[";
    const std::size_t end = text.find(']');
    if (text.rfind(head, 0) != 0 || end == std::string::npos)
        throw std::runtime_error("not a piece: " + text.substr(0, 100));
    Piece piece;
    int value = -1;
    for (std::size_t i = head.size(); i < end; ++i) {
        if (text[i] == ',') {
            piece.bytes.push_back(static_cast<char>(value));
            value = -1;
        } else {
            value = (value < 0 ? 0 : value * 10) + (text[i] - '0');
        }
    }
    if (value >= 0) piece.bytes.push_back(static_cast<char>(value));
    const std::string tail = text.substr(end);
    if (tail != "],\"done\":true}" && tail != "],\"done\":false}")
        throw std::runtime_error("not a piece: " + tail);
    piece.done = tail == "],\"done\":true}";
    return piece;
}

// Reads a download to its final piece with `read` (one read's answer): every piece but the last
// carries 1 to 262,144 bytes, the last none.
template <typename Read>
std::string read_pieces(Read&& read) {
    std::string body;
    for (;;) {
        Piece piece = piece_of(read());
        if (piece.done) {
            EXPECT_TRUE(piece.bytes.empty());
            return body;
        }
        EXPECT_FALSE(piece.bytes.empty());
        EXPECT_LE(piece.bytes.size(), 262'144u);
        body += piece.bytes;
    }
}

inline std::string read_whole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in `folder`, sorted; none when it cannot be listed.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
        names.push_back(entry->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Holds a local export's copy into Downloads after its first block until the test releases it.
class CopyGate {
public:
    void on_progress() {
        std::unique_lock lock(m_mutex);
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
    }
    bool wait_reached() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_reached; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_released = false;
};

}  // namespace korvane::transfer::testing
