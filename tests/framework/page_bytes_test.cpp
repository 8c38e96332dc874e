// A page's byte payload: exactly the standard, padded Base64 that the page's btoa writes.
#include "framework/page_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::fw {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lengths 0 to 4 cover the padding forms: one byte ends in "==", two in "=", three in none. "+/+/"
// is 62, 63, 62, 63 in six-bit groups, which regroup to 0xFB, 0xFF, 0xBF.
TEST(PageBytes, StandardPaddedBase64ReadsBack) {
    const struct {
        std::string text;
        Bytes bytes;
    } cases[] = {
        {"", {}},
        {"AA==", {0}},
        {"AAE=", {0, 1}},
        {"AQID", {1, 2, 3}},
        {"AQIDBA==", {1, 2, 3, 4}},
        {"+/+/", {0xFB, 0xFF, 0xBF}},
        {"////", {0xFF, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<Bytes> bytes = decode_page_bytes(c.text);
        ASSERT_TRUE(bytes.has_value());
        EXPECT_EQ(*bytes, c.bytes);
    }
    // 256 bytes are 85 groups of three and one byte over, so the text below ends in "/w==" for the
    // last 0xFF.
    Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<std::uint8_t>(i);
    // btoa of the bytes 0 to 255.
    const std::string text =
        "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+"
        "P0BBQkNERUZHSElKS0xN"
        "Tk9QUVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+"
        "AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqb"
        "nJ2en6ChoqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/"
        "g4eLj5OXm5+jp"
        "6uvs7e7v8PHy8/T19vf4+fr7/P3+/w==";
    EXPECT_EQ(decode_page_bytes(text), all);
}

// "AB==" and "AAF=" have the right length and padding but leave non-zero bits after the last byte;
// btoa writes "AA==" and "AAE=" for those bytes. The accented letter takes two bytes in UTF-8, so
// that text is four bytes long and only its characters can fail it.
TEST(PageBytes, AnythingElseIsRefused) {
    const char* const refused[] = {
        "A",    "AA",   "AAA",  "AA=",   "AAAAA",  "AA==AA==", "A===", "====", "AA=A",
        "AQI*", "AQI-", "AQI_", "AQ ID", "AQID\n", " AQID",    "AB==", "AAF=", "\u00e9AA",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(decode_page_bytes(text).has_value());
    }
    // A NUL byte inside is no Base64 character either.
    EXPECT_FALSE(decode_page_bytes(std::string("AQ\0D", 4)).has_value());
}

}  // namespace
}  // namespace korvane::fw
