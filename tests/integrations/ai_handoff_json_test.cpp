// The settings documents' JSON: strict reading, numbers kept as written, members kept in order and
// twice when written twice, and the writer's two-space layout.
#include <gtest/gtest.h>

#include <string>

#include "integrations/lexeme_json.h"

namespace korvane::integrations {
namespace {

// Checks the JSON reader and writer as a pair, comparing exact text and exact error messages. Most
// accepted texts go through round_trip, which parses, renders and hands back the writer's form; a
// refusal comes back as "error: " plus the reason, so a failed comparison shows why. Refusals, the
// depth limit and member lookup call the parser directly, because they look at the result itself.
// The tests share no state.
std::string round_trip(const std::string& text) {
    Result<LexemeJson> value = parse_lexeme_json(text);
    if (!value) return "error: " + value.error();
    return render_pretty_json(*value);
}

TEST(LexemeJson, WriterFormComesBackByteForByte) {
    const std::string text =
        "{\n"
        "  \"n\": [\n"
        "    12345678901234567890,\n"
        "    -0.0,\n"
        "    1.10,\n"
        "    6.02E+23,\n"
        "    1e400\n"
        "  ],\n"
        "  \"s\": \"tab\\t quote\\\" back\\\\ nl\\n bell\\u0007 東京 \\b\\f\",\n"
        "  \"empty\": {},\n"
        "  \"none\": [],\n"
        "  \"dup\": 1,\n"
        "  \"dup\": 2,\n"
        "  \"deep\": {\n"
        "    \"t\": true,\n"
        "    \"f\": false,\n"
        "    \"z\": null\n"
        "  }\n"
        "}";
    // Equality holds only if numbers stay as text: a double would lose digits of
    // 12345678901234567890, drop the last zero of 1.10 and overflow on 1e400. Both "dup" members
    // must also survive, in order.
    EXPECT_EQ(round_trip(text), text);
}

TEST(LexemeJson, OtherSpellingsBecomeTheWritersForm) {
    const struct {
        const char* text;
        const char* rendered;
    } cases[] = {
        {R"( {"a":"\u00e9\/\u0041"} )", "{\n  \"a\": \"é/A\"\n}"},
        {R"("\ud83d\ude00")", "\"😀\""},
        {"[1,[2,{}]]", "[\n  1,\n  [\n    2,\n    {}\n  ]\n]"},
        {"\t\r\n0\n", "0"},
        {"\"\x7f\"", "\"\x7f\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(round_trip(c.text), c.rendered);
    }
}

TEST(LexemeJson, RefusesWhatStrictJsonRefuses) {
    // Columns count from 1. In {"a": 1,} the refused brace is character 9, while input that ends
    // too soon reports one past its end: "open with its quote is five characters, so column 6.
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {"", "EOF while parsing a value at line 1 column 1"},
        {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\n  // note\n}", "key must be a string at line 2 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"01", "invalid number at line 1 column 2"},
        {"1.", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a number at line 1 column 2"},
        {"+1", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 8"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"caf\xE9\"", "invalid UTF-8 at line 1 column 5"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"tru", "expected value at line 1 column 1"},
        {"\"open", "EOF while parsing a string at line 1 column 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Result<LexemeJson> value = parse_lexeme_json(c.text);
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error(), c.error);
    }
}

TEST(LexemeJson, NestingIsBoundedBeforeParsing) {
    // Builds balanced brackets, so depth is the sole reason for a refusal: 127 levels pass and 128
    // fail.
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_lexeme_json(nested(127)).has_value());
    Result<LexemeJson> too_deep = parse_lexeme_json(nested(128));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error(), "nested deeper than 127 levels");
    // A deep unterminated text is refused as quickly, without recursing into it.
    EXPECT_FALSE(parse_lexeme_json(std::string(1'000'000, '[')).has_value());
}

TEST(LexemeJson, LookupTakesTheLastOfRepeatedMembersAndEraseRemovesOnlyIt) {
    LexemeJson value = *parse_lexeme_json(R"({"k": 1, "other": 0, "k": 2})");
    EXPECT_EQ(value.find("k")->text(), "2");
    // Removes the later "k" (2), which uncovers the earlier one (1); "other" and that first "k"
    // make up the two members left.
    value.erase_member("k");
    EXPECT_EQ(value.find("k")->text(), "1");
    EXPECT_EQ(value.members().size(), 2u);
    EXPECT_EQ(value.find("missing"), nullptr);
    // Lookup on a value that is not an object answers null.
    EXPECT_EQ(LexemeJson::array().find("k"), nullptr);
}

}  // namespace
}  // namespace korvane::integrations
