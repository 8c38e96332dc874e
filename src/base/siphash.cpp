/*
 * Hashes bytes under a 128-bit key into two 64-bit words. The key seeds four state words, input is
 * absorbed eight bytes at a time, and a last block adds the leftover bytes and the length. Both
 * output words are then drawn in turn from that one state, so the order of steps is part of the
 * result.
 */
#include "base/siphash.h"

#include <bit>

namespace korvane {

namespace {

struct SipState {
    std::uint64_t v0;
    std::uint64_t v1;
    std::uint64_t v2;
    std::uint64_t v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    void rounds(int count) {
        for (int i = 0; i < count; ++i)
            round();
    }

    void absorb(std::uint64_t block, int compression) {
        v3 ^= block;
        rounds(compression);
        v0 ^= block;
    }
};

// Shifting makes the result independent of the host's byte order and needs no alignment. `count`
// must not exceed 8; zero reads nothing and gives 0.
std::uint64_t load_le(const std::uint8_t* bytes, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i)
        word |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return word;
}

}  // namespace

SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes,
                      SipRounds rounds) {
    SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
               k1 ^ 0x7465646279746573ULL};
    // The 128-bit variant differs from the 64-bit one in these two constants.
    s.v1 ^= 0xee;

    // For 13 bytes this is 8, leaving five for the last block. With nothing left over, the last
    // block is still absorbed, carrying only the length.
    const std::size_t whole = bytes.size() - bytes.size() % 8;
    for (std::size_t at = 0; at < whole; at += 8)
        s.absorb(load_le(bytes.data() + at, 8), rounds.compression);
    // The last block carries the length's low byte in its top byte.
    const std::uint64_t last = load_le(bytes.data() + whole, bytes.size() - whole) |
                               (static_cast<std::uint64_t>(bytes.size()) << 56);
    s.absorb(last, rounds.compression);

    SipHash128 out;
    s.v2 ^= 0xee;
    s.rounds(rounds.finalization);
    out.low = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    // The second word continues from the state that gave the first.
    s.v1 ^= 0xdd;
    s.rounds(rounds.finalization);
    out.high = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
    return out;
}

SipHash128 siphash128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, SipRounds rounds) {
    return siphash128(
        k0, k1,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        rounds);
}

}  // namespace korvane
