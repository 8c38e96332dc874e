/*
 * Checks SHA-256 against known digests, both in one call and fed in pieces, and checks the form
 * and variety of random ids and the sizes of random byte requests.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/random_id.h"
#include "base/sha256.h"

namespace korvane {
namespace {

TEST(Sha256, KnownVectorsInOneGoAndIncrementally) {
    static const struct {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(sha256_hex(c.input), c.hex);

        Sha256 hash;
        // 4099 is 64 * 64 + 3, so each piece starts three bytes further into a 64-byte hash block
        // than the one before. Empty input skips the loop, which tests finishing a hash that was
        // never updated.
        for (std::size_t at = 0; at < c.input.size(); at += 4099)
            hash.update(std::string_view(c.input).substr(at, 4099));
        EXPECT_EQ(hash.finish_hex(), c.hex);
        // A finished hash starts over.
        hash.update(c.input);
        EXPECT_EQ(hash.finish_hex(), c.hex);
    }
}

TEST(RandomId, Is32LowercaseHexCharactersAndDiffers) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = random_id_hex();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so a size of 100 means that no id came twice.
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(random_bytes(1 << 20).size(), 1u << 20);  // large requests may come back in pieces
    EXPECT_TRUE(random_bytes(0).empty());
}

}  // namespace
}  // namespace korvane
