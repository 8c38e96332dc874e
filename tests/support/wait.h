// Polling for a condition that other threads or processes reach without a signal a test could wait on.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace korvane::test {

// Checks `done` every `interval` until it holds or `limit` passes; answers whether it held.
inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                       std::chrono::milliseconds interval) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(interval);
    }
    return true;
}

}  // namespace korvane::test
