// SipHash with 128-bit output and its round counts as a parameter: SipHash-2-4 is the published
// function (checked against its reference vectors), SipHash-1-3 the faster one that the embedded asset
// table's perfect hash uses. Not a cryptographic commitment of this program: it spreads keys over
// slots. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace korvane {

struct SipRounds {
    int compression = 2;   // rounds per 8-byte message block
    int finalization = 4;  // rounds after the last block
};

inline constexpr SipRounds kSipHash24{2, 4};
inline constexpr SipRounds kSipHash13{1, 3};

// The 128-bit output. The function produces two 64-bit words one after the other, and its 16-byte
// output is the first word's eight little-endian bytes followed by the second's; read as a
// little-endian 128-bit number, the first word is therefore the low one.
struct SipHash128 {
    std::uint64_t low = 0;   // the first word produced (output bytes 0 to 7)
    std::uint64_t high = 0;  // the second word produced (output bytes 8 to 15)
};

// SipHash over `bytes` with the 128-bit key made of the two 64-bit halves `k0` and `k1` (the key's
// bytes 0 to 7 and 8 to 15, little-endian).
SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes,
                      SipRounds rounds);
SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, SipRounds rounds);

}  // namespace korvane
