// SipHash: the published SipHash-2-4 reference vectors (128-bit output, key 00..0f, message 00..n-1
// for n = 0 to 63), and the 1-3 rounds that the asset table uses against OpenSSL's SipHash with the
// same round counts.
#include "base/siphash.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/sha256.h"

namespace korvane {
namespace {

// The key bytes 00 to 0f are read as two little-endian words, which puts byte 00 in the lowest
// bits of the first word and byte 08 in the lowest bits of the second.
constexpr std::uint64_t kKey0 = 0x0706050403020100ULL;
constexpr std::uint64_t kKey1 = 0x0f0e0d0c0b0a0908ULL;

// The 16 output bytes in the reference's order: the low word's bytes first, each word little-endian.
std::string output_hex(const SipHash128& hash) {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
        // Shifting by 8 * i and keeping the low byte takes the bytes from least to most
        // significant, whatever the byte order of the machine.
        bytes[i] = static_cast<std::uint8_t>(hash.low >> (8 * i));
        bytes[8 + i] = static_cast<std::uint8_t>(hash.high >> (8 * i));
    }
    return to_hex(bytes);
}

std::vector<std::uint8_t> counting_message(std::size_t length) {
    std::vector<std::uint8_t> message(length);
    // The cast wraps at 256, so the 1000-byte message runs through 00 to ff repeatedly. Length 0
    // gives an empty vector.
    for (std::size_t i = 0; i < length; ++i)
        message[i] = static_cast<std::uint8_t>(i);
    return message;
}

// OpenSSL's SipHash with 16-byte output and the given rounds, as lowercase hex.
std::string openssl_siphash(std::uint64_t k0, std::uint64_t k1, const std::vector<std::uint8_t>& message,
                            SipRounds rounds) {
    std::array<std::uint8_t, 16> key{};
    for (int i = 0; i < 8; ++i) {
        // This reverses the packing of the key words: kKey0 gives bytes 00 to 07 and kKey1 gives
        // 08 to 0f. Both implementations therefore work with the same key.
        key[i] = static_cast<std::uint8_t>(k0 >> (8 * i));
        key[8 + i] = static_cast<std::uint8_t>(k1 >> (8 * i));
    }
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    // The parameter list below stores pointers to this variable and the two round counts, not
    // their values, so they must stay alive until the init call has read them. Their types must
    // also match the construct functions used.
    std::size_t size = 16;
    unsigned int c_rounds = static_cast<unsigned int>(rounds.compression);
    unsigned int d_rounds = static_cast<unsigned int>(rounds.finalization);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
                           OSSL_PARAM_construct_end()};
    std::array<std::uint8_t, 16> out{};
    std::size_t written = 0;
    // Each call returns 1 on success, and the chain stops at the first that fails. Checking the
    // written length as well makes sure that the whole 16-byte output was filled.
    const bool ok = EVP_MAC_init(context, key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(context, message.data(), message.size()) == 1 &&
                    EVP_MAC_final(context, out.data(), &written, out.size()) == 1 && written == 16;
    // Both objects are freed on success and on failure, since the result is held in a flag instead
    // of being returned early. The context keeps its own reference to the algorithm, so each needs
    // its own free.
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    // The failure text can never equal 32 hex digits, so an OpenSSL error shows up as a failed
    // comparison and not as a silent pass.
    return ok ? to_hex(out) : "openssl failed";
}

TEST(SipHash, MatchesTheReferenceVectorsAt2And4Rounds) {
    // The index is the message length: entry 0 belongs to the empty message and entry 63 to the
    // bytes 00 to 3e. Reordering entries would break the test.
    static const char* const vectors[64] = {
        "a3817f04ba25a8e66df67214c7550293", "da87c1d86b99af44347659119b22fc45",
        "8177228da4a45dc7fca38bdef60affe4", "9c70b60c5267a94e5f33b6b02985ed51",
        "f88164c12d9c8faf7d0f6e7c7bcd5579", "1368875980776f8854527a07690e9627",
        "14eeca338b208613485ea0308fd7a15e", "a1f1ebbed8dbc153c0b84aa61ff08239",
        "3b62a9ba6258f5610f83e264f31497b4", "264499060ad9baabc47f8b02bb6d71ed",
        "00110dc378146956c95447d3f3d0fbba", "0151c568386b6677a2b4dc6f81e5dc18",
        "d626b266905ef35882634df68532c125", "9869e247e9c08b10d029934fc4b952f7",
        "31fcefac66d7de9c7ec7485fe4494902", "5493e99933b0a8117e08ec0f97cfc3d9",
        "6ee2a4ca67b054bbfd3315bf85230577", "473d06e8738db89854c066c47ae47740",
        "a426e5e423bf4885294da481feaef723", "78017731cf65fab074d5208952512eb1",
        "9e25fc833f2290733e9344a5e83839eb", "568e495abe525a218a2214cd3e071d12",
        "4a29b54552d16b9a469c10528eff0aae", "c9d184ddd5a9f5e0cf8ce29a9abf691c",
        "2db479ae78bd50d8882a8a178a6132ad", "8ece5f042d5e447b5051b9eacb8d8f6f",
        "9c0b53b4b3c307e87eaee08678141f66", "abf248af69a6eae4bfd3eb2f129eeb94",
        "0664da1668574b88b935f3027358aef4", "aa4b9dc4bf337de90cd4fd3c467c6ab7",
        "ea5c7f471faf6bde2b1ad7d4686d2287", "2939b0183223fafc1723de4f52c43d35",
        "7c3956ca5eeafc3e363e9d556546eb68", "77c6077146f01c32b6b69d5f4ea9ffcf",
        "37a6986cb8847edf0925f0f1309b54de", "a705f0e69da9a8f907241a2e923c8cc8",
        "3dc47d1f29c448461e9e76ed904f6711", "0d62bf01e6fc0e1a0d3c4751c5d3692b",
        "8c03468bca7c669ee4fd5e084bbee7b5", "528a5bb93baf2c9c4473cce5d0d22bd9",
        "df6a301e95c95dad97ae0cc8c6913bd8", "801189902c857f39e73591285e70b6db",
        "e617346ac9c231bb3650ae34ccca0c5b", "27d93437efb721aa401821dcec5adf89",
        "89237d9ded9c5e78d8b1c9b166cc7342", "4a6d8091bf5e7d651189fa94a250b14c",
        "0e33f96055e7ae893ffc0e3dcf492902", "e61c432b720b19d18ec8d84bdc63151b",
        "f7e5aef549f782cf379055a608269b16", "438d030fd0b7a54fa837f2ad201a6403",
        "a590d3ee4fbf04e3247e0d27f286423f", "5fe2c1a172fe93c4b15cd37caef9f538",
        "2c97325cbd06b36eb2133dd08b3a017c", "92c814227a6bca949ff0659f002ad39e",
        "dce850110bd8328cfbd50841d6911d87", "67f14984c7da791248e32bb5922583da",
        "1938f2cf72d54ee97e94166fa91d2a36", "74481e9646ed49fe0f6224301604698e",
        "57fca5de98a9d6d8006438d0583d8a1d", "9fecde1cefdc1cbed4763674d9575359",
        "e3040c00eb28f15366ca73cbd872e740", "7697009a6a831dfecca91c5993670f7a",
        "5853542321f567a005d547a4f04759bd", "5150d1772f50834a503e069a973fbd7c",
    };
    // Going through 0 to 63 covers every possible remainder after the 8-byte blocks, eight times
    // each.
    for (std::size_t length = 0; length < 64; ++length) {
        SCOPED_TRACE(length);
        EXPECT_EQ(output_hex(siphash128(kKey0, kKey1, counting_message(length), kSipHash24)),
                  vectors[length]);
    }
}

TEST(SipHash, At1And3RoundsAgreesWithAnIndependentImplementation) {
    // Lengths around the 8-byte block edges, keys with the high bits set, and the key shape the asset
    // table uses (first half 0).
    static const struct {
        std::uint64_t k0;
        std::uint64_t k1;
    } keys[] = {
        {kKey0, kKey1}, {0, 0}, {0, 0x9e3779b97f4a7c15ULL}, {0xffffffffffffffffULL, 0x8000000000000001ULL}};
    for (const auto& key : keys) {
        // The final SipHash block carries the length modulo 256, so 255 and 256 test the largest
        // value of that byte and its wrap to 0.
        for (std::size_t length : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 255u, 256u, 1000u}) {
            // The trace leaves out the first key half, but the second differs in each row and so
            // still tells which key failed.
            SCOPED_TRACE(std::to_string(key.k1) + " length " + std::to_string(length));
            const auto message = counting_message(length);
            // Both sides are hex of the same byte order, so the strings can be compared directly.
            EXPECT_EQ(output_hex(siphash128(key.k0, key.k1, message, kSipHash13)),
                      openssl_siphash(key.k0, key.k1, message, kSipHash13));
        }
    }
    // The text overload hashes the same bytes.
    const std::string text = "/index.html";
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_EQ(output_hex(siphash128(0, 42, text, kSipHash13)),
              output_hex(siphash128(0, 42, bytes, kSipHash13)));
}

}  // namespace
}  // namespace korvane
