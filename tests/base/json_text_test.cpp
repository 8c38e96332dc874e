/*
 * Exercises the JSON writer from four sides: compact output of whole values, quoting of single
 * strings for three surroundings, output of very deep values, and the short descriptions of a
 * value used in refusals. The expected texts are spelled out by hand, except that plain quoting is
 * also compared with the JSON library's own dump and the deep text is built by loops. Each test
 * builds its own values, so none depends on another having run.
 */
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <limits>

namespace korvane {
namespace {

TEST(JsonText, CompactTextKeepsOrderAndWritesNumbersInShortestForm) {
    Json record = Json::object();
    record["requestId"] = "r\"1\\\n\x01é\u2028";
    record["status"] = 200;
    // This is above the signed 64-bit maximum, so going through a signed integer or a double would
    // change the digits.
    record["offset"] = std::numeric_limits<std::uint64_t>::max();
    record["delta"] = -3;
    record["items"] = Json::array({true, false, nullptr, Json::object()});
    // The values straddle both changes of notation: 1e15 is written out but 1e16 takes an
    // exponent, and 0.00001 is written out but 1e-6 is not. Whole doubles keep ".0", negative zero
    // keeps its sign, and infinity, which JSON cannot express, becomes null.
    record["floats"] = Json::array({100.0, 2.5, 0.1, 1e15, 1e16, 1e21, 0.0001, 0.00001, 1e-6, 1.5e-7, -0.0,
                                    std::numeric_limits<double>::infinity()});
    EXPECT_EQ(
        to_compact_text(record),
        "{\"requestId\":\"r\\\"1\\\\\\n\\u0001é\u2028\",\"status\":200,\"offset\":18446744073709551615,"
        "\"delta\":-3,\"items\":[true,false,null,{}],"
        "\"floats\":[100.0,2.5,0.1,1000000000000000.0,1e16,1e21,0.0001,0.00001,1e-6,1.5e-7,-0.0,null]}");
    EXPECT_EQ(to_compact_text(Json()), "null");

    std::string invalid_utf8;
    // The literal is split because "\xffb" would be read as one hex escape. The lone ff gives one
    // replacement character, and the cut sequence e2 82 gives two, one for each byte.
    append_json_string(invalid_utf8,
                       "a\xff"
                       "b\xe2\x82");
    EXPECT_EQ(invalid_utf8,
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

TEST(JsonText, QuotesStringsForWhereTheyStand) {
    static const struct {
        const char* text;
        JsonQuoting quoting;
        const char* literal;
    } cases[] = {
        {"", JsonQuoting::Json, R"("")"},
        {"\"", JsonQuoting::Json, R"("\"")"},
        {"a\"b\\c\b\f\n\r\t\x01\x1f\x7f/", JsonQuoting::Json,
         "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\""},
        {"<a>&\xE2\x80\xA8\xE2\x80\xA9中😀", JsonQuoting::Json, "\"<a>&\xE2\x80\xA8\xE2\x80\xA9中😀\""},
        {"<a>&\xE2\x80\xA8\xE2\x80\xA9中😀", JsonQuoting::Script, "\"<a>&\\u2028\\u2029中😀\""},
        {"<a>&\xE2\x80\xA8\xE2\x80\xA9中😀", JsonQuoting::HtmlScript,
         "\"\\u003ca\\u003e\\u0026\\u2028\\u2029中😀\""},
        // Neighbours of the two separators stay as they are.
        {"\xE2\x80\xA7\xE2\x80\xAA", JsonQuoting::Script, "\"\xE2\x80\xA7\xE2\x80\xAA\""},
        // Each byte that does not start a valid sequence becomes one U+FFFD, in every place: a cut
        // separator, a surrogate, an overlong form, a stray continuation byte, a cut end.
        {"\xE2\x80x", JsonQuoting::Script, "\"\xEF\xBF\xBD\xEF\xBF\xBDx\""},
        {"\xED\xA0\x80", JsonQuoting::Json, "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF<", JsonQuoting::HtmlScript, "\"\xEF\xBF\xBD\xEF\xBF\xBD\\u003c\""},
        {"a\x80\xF0\x9F\x98", JsonQuoting::Json, "\"a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal);
        EXPECT_EQ(json_string_literal(c.text, c.quoting), c.literal);
        // Starting from "x" shows that the function adds to the text already there instead of
        // replacing it.
        std::string appended = "x";
        append_json_string(appended, c.text, c.quoting);
        EXPECT_EQ(appended, std::string("x") + c.literal);
        // Without its quotes, and written in pieces that meet at an ASCII character.
        const std::string text = std::string("<") + c.text + ">";
        // The ASCII ends also close a cut sequence: the case ending in F0 9F 98 must give the same
        // three replacements whether its piece ends there or ">" follows.
        std::string pieces = "x";
        append_json_string_content(pieces, "<", c.quoting);
        append_json_string_content(pieces, c.text, c.quoting);
        append_json_string_content(pieces, ">", c.quoting);
        const std::string whole = json_string_literal(text, c.quoting);
        // The substring drops the first and last character, which are the quotes; the pieces are
        // written without any.
        EXPECT_EQ(pieces, "x" + whole.substr(1, whole.size() - 2));
    }

    // On valid text the plain quoting writes what the JSON library writes, byte for byte: pages
    // were sent that before.
    std::string every_character;
    for (int c = 1; c < 0x80; ++c)
        every_character.push_back(static_cast<char>(c));
    // These add sequences of two, three and four bytes, and a separator that plain quoting must
    // leave raw.
    every_character += "é中😀\xE2\x80\xA8";
    for (const std::string& text :
         {every_character, std::string(100000, 'a') + "\"" + std::string(3, '\n')}) {
        // The arguments ask for no indentation, no escaping of non-ASCII characters, and an
        // exception on invalid UTF-8, so the comparison holds for valid text only.
        EXPECT_EQ(json_string_literal(text), Json(text).dump(-1, ' ', false, Json::error_handler_t::strict));
    }
}

TEST(JsonText, CompactTextWritesValuesOfAnyDepth) {
    // Built from the inside out, so that the test itself never recurses over the depth.
    constexpr std::size_t kDepth = 200000;
    Json nested = Json::object();
    // Round 0 turns {} into [1,{}], round 1 turns that into {"k":[1,{}]}, and so on. Moving keeps
    // each round cheap, where a copy would walk the whole value built so far.
    for (std::size_t i = 0; i < kDepth; ++i) {
        Json outer = (i % 2 == 0) ? Json::array() : Json::object();
        if (outer.is_array()) {
            outer.push_back(1);
            outer.push_back(std::move(nested));
        } else {
            outer["k"] = std::move(nested);
        }
        nested = std::move(outer);
    }
    std::string expected;
    // The last round made the outermost container, so openings are written from the highest index
    // down and the closings below from 0 up.
    for (std::size_t i = kDepth; i-- > 0;)
        expected += (i % 2 == 0) ? "[1," : "{\"k\":";
    expected += "{}";
    for (std::size_t i = 0; i < kDepth; ++i)
        expected += (i % 2 == 0) ? "]" : "}";
    EXPECT_EQ(to_compact_text(nested), expected);

    // Members and elements after a nested container carry on where it ended.
    Json mixed = Json::parse(R"({"a":[[],{"b":[1,{}],"c":2},3],"d":{},"e":[{"f":null}]})");
    EXPECT_EQ(to_compact_text(mixed), R"({"a":[[],{"b":[1,{}],"c":2},3],"d":{},"e":[{"f":null}]})");
}

TEST(JsonText, DescribesFoundValuesForRefusals) {
    // Numbers are written out in full here, unlike in compact text: 1e21 gets all its digits and
    // 1e-7 becomes 0.0000001. Arrays and objects give only their kind, not their contents.
    static const struct {
        Json value;
        const char* found;
    } cases[] = {
        {Json(), "null"},
        {Json(true), "boolean `true`"},
        {Json(false), "boolean `false`"},
        {Json(5), "integer `5`"},
        {Json(-1), "integer `-1`"},
        {Json(2.5), "floating point `2.5`"},
        {Json(3.0), "floating point `3.0`"},
        {Json(1e21), "floating point `1000000000000000000000.0`"},
        {Json(1e-7), "floating point `0.0000001`"},
        {Json(-0.0), "floating point `-0.0`"},
        {Json("a\"b\\c\n\t\x1b"), "string \"a\\\"b\\\\c\\n\\t\\u{1b}\""},
        {Json::array({1}), "sequence"},
        {Json::object(), "map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.found);
        EXPECT_EQ(describe_found(c.value), c.found);
    }
}

}  // namespace
}  // namespace korvane
