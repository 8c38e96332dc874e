// The benchmarks' bytes: chunks drawn one after another from one linear congruential sequence, so that
// a misplaced chunk shows in a digest, and so that the Node scripts and the benchmark pages, which run
// the same generator in JavaScript, make the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::bench {

// `count` chunks of `size` bytes, in the order the sequence makes them.
inline std::vector<std::vector<std::uint8_t>> pattern_chunks(std::size_t count, std::size_t size) {
    std::vector<std::vector<std::uint8_t>> chunks;
    chunks.reserve(count);
    std::uint32_t seed = 12345;
    for (std::size_t c = 0; c < count; ++c) {
        std::vector<std::uint8_t>& chunk = chunks.emplace_back(size);
        for (auto& b : chunk) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>((seed >> 16) & 0xff);
        }
    }
    return chunks;
}

}  // namespace korvane::bench
