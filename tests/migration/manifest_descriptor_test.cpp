/*
 * Pins the small record that holds a manifest's size and digest: its exact text on disk, the round
 * trip through the parser, and the inputs the parser refuses.
 */
#include "migration/manifest_descriptor.h"

#include "store_fixture.h"

namespace korvane::migration {
namespace {

using testing::StoreTest;

constexpr const char* kDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST_F(StoreTest, DescriptorFileIsCompactSizeThenDigest) {
    // This size is 2^53 - 1, the largest integer up to which a double holds each one exactly; it
    // must come out in plain digits.
    ManifestDescriptor descriptor{9'007'199'254'740'991, kDigest};
    fs::path staging = m_root / "staging" / "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(write_manifest_descriptor_file(staging, descriptor).has_value());
    std::string text = *read_text(staging / "manifest-descriptor.json");
    EXPECT_EQ(text, std::string(R"({"size":9007199254740991,"sha256":")") + kDigest + "\"}");
    EXPECT_EQ(serialize_manifest_descriptor(descriptor), text);
    EXPECT_EQ(parse_manifest_descriptor(text).value(), descriptor);
}

TEST(ManifestDescriptorRecord, ParsesOnlyAnObjectWithBothKeysOnce) {
    // The size may be any unsigned 64-bit integer, up to 2^64 - 1 in the second row. The digest
    // need only be text here, so "x" and "" pass. A repeated key is refused even when both values
    // agree, whereas the manifest check keeps the last one.
    static const struct {
        const char* text;
        bool valid;
    } cases[] = {
        {R"({"sha256":"x","size":0,"other":true})", true},
        {R"({"size":18446744073709551615,"sha256":""})", true},
        {R"({"size":1})", false},
        {R"({"size":-1,"sha256":"x"})", false},
        {R"({"size":1.0,"sha256":"x"})", false},
        {R"({"size":"1","sha256":"x"})", false},
        {R"({"size":1,"sha256":null})", false},
        {R"({"size":1,"size":1,"sha256":"x"})", false},
        {R"({"size":1,"sha256":"x"} {})", false},
        {R"([1,"x"])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto descriptor = parse_manifest_descriptor(c.text);
        if (c.valid) {
            EXPECT_TRUE(descriptor.has_value());
        } else {
            ASSERT_FALSE(descriptor.has_value());
            EXPECT_EQ(descriptor.error(), "MIGRATION_MANIFEST_INVALID");
        }
    }
}

TEST(ManifestDescriptorRecord, NulAfterTheRecordIsNotItsEnd) {
    const std::string record = R"({"size":1,"sha256":"x"})";
    ASSERT_TRUE(parse_manifest_descriptor(record).has_value());
    // The explicit length keeps the NUL and the seven letters after it; a parser that stopped at
    // the NUL would accept this.
    auto descriptor = parse_manifest_descriptor(record + std::string("\0garbage", 8));
    ASSERT_FALSE(descriptor.has_value());
    EXPECT_EQ(descriptor.error(), "MIGRATION_MANIFEST_INVALID");
}

}  // namespace
}  // namespace korvane::migration
