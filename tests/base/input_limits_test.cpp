/*
 * Checks a scan that bounds how deeply brackets nest in a text, and a cut that shortens long
 * quoted input without splitting a character.
 */
#include "base/input_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane {
namespace {

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonDepth, AllowsTheLimitAndRefusesOneMore) {
    EXPECT_TRUE(json_depth_within(nested(kMaxJsonDepth)));
    EXPECT_FALSE(json_depth_within(nested(kMaxJsonDepth + 1)));
    // Nothing is closed here, so depth is judged from the opening brackets alone.
    EXPECT_FALSE(json_depth_within(std::string(200000, '{')));
    // The innermost array lies inside an object, an array and an object, which makes four levels;
    // a bound of 3 refuses it below.
    EXPECT_TRUE(json_depth_within("{\"a\":[1,{\"b\":[]}],\"c\":{}}", 4));
    EXPECT_FALSE(json_depth_within("{\"a\":[1,{\"b\":[]}]}", 3));
}

TEST(JsonDepth, IgnoresBracketsInsideStrings) {
    const std::string brackets(500, '[');
    EXPECT_TRUE(json_depth_within("[\"" + brackets + "\"]", 1));
    // An escaped quote does not end the string; an escaped backslash before a quote does.
    EXPECT_TRUE(json_depth_within("[\"\\\"" + brackets + "\"]", 1));
    // The text is ["\\" and then the brackets: the string has ended, so they count.
    EXPECT_FALSE(json_depth_within("[\"\\\\\"" + brackets + "\"]", 1));
}

TEST(ClipQuotedInput, KeepsShortTextAndCutsLongTextOnACharacterBoundary) {
    const std::string exact(kMaxQuotedInput, 'a');
    EXPECT_EQ(clip_quoted_input(exact), exact);
    EXPECT_EQ(clip_quoted_input(""), "");

    // The three-byte ellipsis comes on top of the limit.
    EXPECT_EQ(clip_quoted_input(exact + "b"), exact + "\xE2\x80\xA6");

    // A three-byte character straddling the limit is dropped whole.
    const std::string text = std::string(kMaxQuotedInput - 1, 'a') + "\xE4\xB8\xAD" + "tail";
    EXPECT_EQ(clip_quoted_input(text), std::string(kMaxQuotedInput - 1, 'a') + "\xE2\x80\xA6");
}

}  // namespace
}  // namespace korvane
