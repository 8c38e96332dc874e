#include "desktop/strict_json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/input_limits.h"
#include "base/json_text.h"

namespace korvane::desktop {
namespace {

TEST(StrictJson, NulIsNeverTheEndOfTheText) {
    static const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"NUL and garbage after the value", std::string("{\"a\":1}\0garbage", 15)},
        {"NUL alone after the value", std::string("[]\0", 3)},
        {"NUL before the value", std::string("\0{}", 3)},
        {"raw NUL inside a string", std::string("[\"a\0b\"]", 7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(parse_strict_json(c.text).has_value());
    }
    // The escaped form is an ordinary character.
    Result<Json> escaped = parse_strict_json(R"(["a\u0000b"])");
    ASSERT_TRUE(escaped.has_value()) << escaped.error();
    EXPECT_EQ((*escaped)[0].get<std::string>(), std::string("a\0b", 3));
}

TEST(StrictJson, DeepMembersAreCheckedButKeptOnlyToTheDepthLimit) {
    const std::size_t depth = 300000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    Result<Json> parsed = parse_strict_json(R"({"keep":[1,{"a":"b"}],"skip":)" + deep + "}");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(to_compact_text((*parsed)["keep"]), R"([1,{"a":"b"}])");
    // What was kept can be copied, compared and written without any bound on the stack.
    const Json copy = *parsed;
    EXPECT_EQ(copy.dump(), parsed->dump());
    EXPECT_TRUE(json_depth_within(parsed->dump()));
    EXPECT_FALSE(json_depth_within(copy.dump(), kMaxJsonDepth - 1));

    // Depth alone never refuses: an unclosed or mismatched deep value still does.
    EXPECT_FALSE(parse_strict_json(R"({"skip":)" + std::string(depth, '[') + "}").has_value());
    EXPECT_FALSE(parse_strict_json(R"({"skip":)" + std::string(depth, '[') + std::string(depth, '}') + "}")
                     .has_value());
}

}  // namespace
}  // namespace korvane::desktop
