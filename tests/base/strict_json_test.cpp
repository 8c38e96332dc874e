#include "base/strict_json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/input_limits.h"
#include "base/json_text.h"

namespace korvane {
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
        EXPECT_FALSE(parse_strict_json(c.text, RepeatedKeys::Marked, Deep::Discarded).has_value());
    }
    // The escaped form is an ordinary character.
    Result<Json> escaped = parse_strict_json(R"(["a\u0000b"])", RepeatedKeys::Marked, Deep::Discarded);
    ASSERT_TRUE(escaped.has_value()) << escaped.error();
    EXPECT_EQ((*escaped)[0].get<std::string>(), std::string("a\0b", 3));
}

TEST(StrictJson, DeepMembersAreCheckedButKeptOnlyToTheDepthLimit) {
    const std::size_t depth = 300000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    Result<Json> parsed = parse_strict_json(R"({"keep":[1,{"a":"b"}],"skip":)" + deep + "}",
                                            RepeatedKeys::Marked, Deep::Discarded);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(to_compact_text((*parsed)["keep"]), R"([1,{"a":"b"}])");
    // What was kept can be copied, compared and written without any bound on the stack.
    const Json copy = *parsed;
    EXPECT_EQ(copy.dump(), parsed->dump());
    EXPECT_TRUE(json_depth_within(parsed->dump()));
    EXPECT_FALSE(json_depth_within(copy.dump(), kMaxJsonDepth - 1));

    // Depth alone never refuses: an unclosed or mismatched deep value still does.
    EXPECT_FALSE(parse_strict_json(R"({"skip":)" + std::string(depth, '[') + "}", RepeatedKeys::Marked,
                                   Deep::Discarded)
                     .has_value());
    EXPECT_FALSE(parse_strict_json(R"({"skip":)" + std::string(depth, '[') + std::string(depth, '}') + "}",
                                   RepeatedKeys::Marked, Deep::Discarded)
                     .has_value());
}

// What a repeated key and a value nested too deep mean is the caller's choice: the migration's
// records refuse a repeated top-level key, its plain values keep the last one, the settings file
// marks it for its member lookup.
TEST(StrictJson, RepeatedKeysAndDepthFollowThePolicy) {
    const std::string deep =
        "{\"a\":" + std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + "}";
    static const struct {
        const char* name;
        const char* text;
        RepeatedKeys keys;
        const char* expected;  // the value written back; null when the text is refused
    } cases[] = {
        {"last wins at the top", R"({"a":1,"a":2})", RepeatedKeys::LastWins, R"({"a":2})"},
        {"refused at the top", R"({"a":1,"a":2})", RepeatedKeys::RefusedAtTop, nullptr},
        {"last wins below the top", R"({"b":{"a":1,"a":[2]}})", RepeatedKeys::RefusedAtTop,
         R"({"b":{"a":[2]}})"},
        {"an array's objects are not the top", R"([{"a":1,"a":2}])", RepeatedKeys::RefusedAtTop,
         R"([{"a":2}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result<Json> parsed = parse_strict_json(c.text, c.keys);
        if (c.expected == nullptr) {
            EXPECT_FALSE(parsed.has_value());
        } else {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(parsed->dump(), c.expected);
        }
    }
    Result<Json> marked = parse_strict_json(R"({"a":1,"a":2,"b":3})", RepeatedKeys::Marked, Deep::Discarded);
    ASSERT_TRUE(marked.has_value());
    EXPECT_EQ(find_unique_member(*marked, "a").error(), "duplicate field `a`");
    EXPECT_EQ(**find_unique_member(*marked, "b"), Json(3));

    EXPECT_FALSE(parse_strict_json(deep, RepeatedKeys::LastWins).has_value());
    Result<Json> discarded = parse_strict_json(deep, RepeatedKeys::LastWins, Deep::Discarded);
    ASSERT_TRUE(discarded.has_value());
    EXPECT_TRUE(discarded->is_object());
}

}  // namespace
}  // namespace korvane
