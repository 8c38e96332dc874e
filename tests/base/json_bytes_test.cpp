#include "base/json_bytes.h"
#include "base/json_members.h"
#include "base/json_outline.h"
#include "base/json_scanner.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/input_limits.h"
#include "base/json.h"

namespace korvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ByteArrayCodec, DecodesValidArraysAndRefusesEverythingElseWithTheReadersReason) {
    using enum ByteArrayFault;
    static const struct {
        const char* text;
        bool ok;
        Bytes bytes;
        ByteArrayFault fault;
        std::size_t index;
        const char* reason;
    } cases[] = {
        {"[]", true, {}, Syntax, 0, ""},
        {" \t\r\n[ ] ", true, {}, Syntax, 0, ""},
        {"[0,1,9,10,99,100,255]", true, {0, 1, 9, 10, 99, 100, 255}, Syntax, 0, ""},
        {"\n[ 1 ,\t2\r\n,3 ]\n", true, {1, 2, 3}, Syntax, 0, ""},
        // Values outside 0..255 and numbers that are not integers.
        {"[1,256]", false, {}, ElementOutOfRange, 1, "invalid value: integer `256`, expected u8"},
        {"[1000]", false, {}, ElementOutOfRange, 0, "invalid value: integer `1000`, expected u8"},
        {"[-1]", false, {}, ElementOutOfRange, 0, "invalid value: integer `-1`, expected u8"},
        {"[18446744073709551615]",
         false,
         {},
         ElementOutOfRange,
         0,
         "invalid value: integer `18446744073709551615`, expected u8"},
        {"[-9223372036854775808]",
         false,
         {},
         ElementOutOfRange,
         0,
         "invalid value: integer `-9223372036854775808`, expected u8"},
        {"[1.0]", false, {}, ElementFloat, 0, "invalid type: floating point `1.0`, expected u8"},
        {"[2.5]", false, {}, ElementFloat, 0, "invalid type: floating point `2.5`, expected u8"},
        {"[1e2]", false, {}, ElementFloat, 0, "invalid type: floating point `100.0`, expected u8"},
        {"[0E-1]", false, {}, ElementFloat, 0, "invalid type: floating point `0.0`, expected u8"},
        {"[-0]", false, {}, ElementFloat, 0, "invalid type: floating point `-0.0`, expected u8"},
        {"[18446744073709551616]",
         false,
         {},
         ElementFloat,
         0,
         "invalid type: floating point `18446744073709552000.0`, expected u8"},
        // Elements of other types; only the first fault counts.
        {"[1,\"a\\\"\\u00e9\",true]",
         false,
         {},
         ElementWrongType,
         1,
         "invalid type: string \"a\\\"é\", expected u8"},
        {"[true]", false, {}, ElementWrongType, 0, "invalid type: boolean `true`, expected u8"},
        {"[null]", false, {}, ElementWrongType, 0, "invalid type: null, expected u8"},
        {"[[1]]", false, {}, ElementWrongType, 0, "invalid type: sequence, expected u8"},
        {"[7,{\"a\":1}]", false, {}, ElementWrongType, 1, "invalid type: map, expected u8"},
        // Not an array at all.
        {"{}", false, {}, NotArray, 0, "invalid type: map, expected a sequence"},
        {" null ", false, {}, NotArray, 0, "invalid type: null, expected a sequence"},
        {"5", false, {}, NotArray, 0, "invalid type: integer `5`, expected a sequence"},
        {"\"ab\"", false, {}, NotArray, 0, "invalid type: string \"ab\", expected a sequence"},
        // Not JSON: syntax wins over any element fault.
        {"", false, {}, Syntax, 0, "invalid JSON at byte 0"},
        {"[01]", false, {}, Syntax, 0, "invalid JSON at byte 2"},
        {"[1,]", false, {}, Syntax, 0, "invalid JSON at byte 3"},
        {"[1 2]", false, {}, Syntax, 0, "invalid JSON at byte 3"},
        {"[1,2", false, {}, Syntax, 0, "invalid JSON at byte 4"},
        {"[1]]", false, {}, Syntax, 0, "invalid JSON at byte 3"},
        {"[+1]", false, {}, Syntax, 0, "invalid JSON at byte 1"},
        {"[.5]", false, {}, Syntax, 0, "invalid JSON at byte 1"},
        {"[1.]", false, {}, Syntax, 0, "invalid JSON at byte 3"},
        {"[0x10]", false, {}, Syntax, 0, "invalid JSON at byte 2"},
        {"[1e400]", false, {}, Syntax, 0, "invalid JSON at byte 6"},
        {"[256,x]", false, {}, Syntax, 0, "invalid JSON at byte 5"},
        {"[\"\\ud800\"]", false, {}, Syntax, 0, "invalid JSON at byte 8"},
        {"\xEF\xBB\xBF[1]", false, {}, Syntax, 0, "invalid JSON at byte 0"},
        {"[1]/*c*/", false, {}, Syntax, 0, "invalid JSON at byte 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_byte_array(c.text);
        ASSERT_EQ(decoded.has_value(), c.ok) << (decoded ? "" : decoded.error().reason);
        if (c.ok) {
            EXPECT_EQ(*decoded, c.bytes);
            continue;
        }
        EXPECT_EQ(decoded.error().fault, c.fault);
        EXPECT_EQ(decoded.error().index, c.index);
        EXPECT_EQ(decoded.error().reason, c.reason);
        // Whatever we call valid JSON, the DOM reader does too.
        if (c.fault != Syntax) {
            EXPECT_TRUE(Json::accept(c.text));
        }
    }
}

TEST(ByteArrayCodec, RoundTripsAFullChunkAndAgreesWithTheDomReader) {
    Bytes bytes(262144);
    std::mt19937 random(7);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    bytes[0] = 0;
    bytes[1] = 255;

    std::string text = encode_byte_array(bytes);
    EXPECT_EQ(text, Json(bytes).dump());
    auto decoded = decode_byte_array(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);

    EXPECT_EQ(encode_byte_array({}), "[]");
    EXPECT_EQ(encode_byte_array(Bytes{0, 7, 42, 200, 255}), "[0,7,42,200,255]");
    std::string spaced = Json(Bytes{1, 2, 3}).dump(2);
    EXPECT_EQ(*decode_byte_array(spaced), (Bytes{1, 2, 3}));

    // Lengths around the encoder's internal block, so the closing bracket lands on each side of a
    // block boundary; appended behind existing text.
    for (std::size_t n = 4090; n < 4100; ++n) {
        SCOPED_TRACE(n);
        const Bytes same(n, 255);
        std::string out = "x";
        append_byte_array(out, same);
        EXPECT_EQ(out, "x" + Json(same).dump());
    }
}

TEST(MemberSplitter, ListsMembersWithRawValuesOnTrickyTexts) {
    const std::string text =
        " { \"a\" : 1 , \"b\":[1,{\"c\":\"}]\\\"\"}] , \"c\\\"d\":\"x\\\\\\\"y\",\"e\":{\"f\":[],\"g\":{}}, "
        "\"\\u0061\" :\tnull,\"\xe4\xbd\xa0\":-1.5e3 } ";
    auto split = split_top_level_members(text);
    ASSERT_TRUE(split) << split.error();
    EXPECT_EQ(split->kind, JsonKind::Object);
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& m : split->members)
        members.emplace_back(m.key, std::string(m.value));
    EXPECT_EQ(members, (std::vector<std::pair<std::string, std::string>>{
                           {"a", "1"},
                           {"b", "[1,{\"c\":\"}]\\\"\"}]"},
                           {"c\"d", "\"x\\\\\\\"y\""},
                           {"e", "{\"f\":[],\"g\":{}}"},
                           {"a", "null"},
                           {"\xe4\xbd\xa0", "-1.5e3"},
                       }));
    // Each member's value is what the DOM reader sees for that key; a repeated key takes the last.
    Json dom = Json::parse(text);
    for (const char* key : {"a", "b", "c\"d", "e", "\xe4\xbd\xa0"}) {
        SCOPED_TRACE(key);
        ASSERT_NE(split->find(key), nullptr);
        EXPECT_EQ(Json::parse(split->find(key)->value), dom[key]);
    }
    EXPECT_EQ(split->find("missing"), nullptr);
}

TEST(MemberSplitter, NonObjectsHaveNoMembersAndInvalidTextFails) {
    static const struct {
        const char* text;
        JsonKind kind;
    } valid[] = {
        {"{}", JsonKind::Object},    {"[1,2]", JsonKind::Array},   {"null", JsonKind::Null},
        {"\"s\"", JsonKind::String}, {"false", JsonKind::Boolean}, {"-0.5", JsonKind::Number},
    };
    for (const auto& c : valid) {
        SCOPED_TRACE(c.text);
        auto split = split_top_level_members(c.text);
        ASSERT_TRUE(split);
        EXPECT_EQ(split->kind, c.kind);
        EXPECT_TRUE(split->members.empty());
    }
    for (const char* text :
         {"", "{", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "{\"a\":1} x", "{\"a\":[1,2}", "{\"a\":\"\x01\"}",
          "{\"a\":\"\xc0\xaf\"}", "{\"a\":tru}", "{\"a\":1}}", "[1,2}", "{\"a\":[1,[2,[3]]]"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(split_top_level_members(text));
        EXPECT_FALSE(Json::accept(text));
    }
}

TEST(MemberSplitter, SkipsDeeplyNestedValuesWithoutRecursion) {
    std::string deep =
        "{\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"bytes\":[1,2]}";
    auto split = split_top_level_members(deep);
    ASSERT_TRUE(split);
    ASSERT_NE(split->find("bytes"), nullptr);
    EXPECT_EQ(*decode_byte_array(split->find("bytes")->value), (Bytes{1, 2}));
}

TEST(MemberSplitter, LearnsEachValuesNestingDepthAsTheDepthScanCountsIt) {
    // The deepest level may be empty, an object, reached after a shallower sibling, or hidden in a
    // string; each member's depth is the one the separate depth scan would find.
    const std::string deep_empty = std::string(200, '[') + std::string(200, ']');
    static const struct {
        const char* value;
        std::size_t depth;
    } cases[] = {
        {"0", 0},
        {"\"[[{\"", 0},
        {"[]", 1},
        {"{}", 1},
        {"[0]", 1},
        {"[[]]", 2},
        {"{\"a\":{}}", 2},
        {"[{\"a\":[]},0]", 3},
        {"[[1],[[[]]],2]", 4},
        {"[[[{}]],[]]", 4},
        {"{\"a\":[\"]]]\",[{}]]}", 4},
    };
    std::string text = "{";
    for (std::size_t i = 0; i < std::size(cases); ++i)
        text += "\"m" + std::to_string(i) + "\": " + cases[i].value + " ,";
    text += "\"deep\":" + deep_empty + "}";
    auto split = split_top_level_members(text);
    ASSERT_TRUE(split);
    ASSERT_EQ(split->members.size(), std::size(cases) + 1);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].value);
        EXPECT_EQ(split->members[i].value, cases[i].value);
        EXPECT_EQ(split->members[i].depth, cases[i].depth);
        EXPECT_TRUE(json_depth_within(cases[i].value, cases[i].depth));
        if (cases[i].depth > 0) {
            EXPECT_FALSE(json_depth_within(cases[i].value, cases[i].depth - 1));
        }
    }
    EXPECT_EQ(split->members.back().depth, 200u);
}

// A record's byte arrays taken out: only what the scanner accepts is read, whatever the shortcut of
// its byte arrays meets, and only a valid object with such an array gives anything.
TEST(RecordBytes, AreTakenOnlyFromAValidObjectThatHasThem) {
    const std::string deep_arrays = "{\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    std::string deep_objects;
    for (int i = 0; i < 100000; ++i)
        deep_objects += "{\"a\":";
    deep_objects += "[1]" + std::string(100000, '}');
    const struct {
        std::string text;
        bool taken;
    } cases[] = {
        {" { \"a\" : 1 , \"b\":[1,{\"c\":\"}]\\\"\"}] , \"e\":{\"f\":[],\"g\":{}}, \"\\u0061\" :\tnull } ",
         true},
        {"{\"a\":[0,255], \"b\": [ 1 ,\t2 ] ,\"c\":[],\"d\":[ ]}", true},
        {"{\"a\":[256]}", false},
        {"{\"a\":[-1]}", false},
        {"{\"a\":[-0]}", false},
        {"{\"a\":[1.0]}", false},
        {"{\"a\":[1e2]}", false},
        {"{\"a\":[1,\"x\"]}", false},
        {"{\"a\":[[1],2]}", false},
        {"{\"a\":[1000]}", false},
        {"{\"a\":[18446744073709551616]}", false},
        {"{\"a\":[01]}", false},
        {"{\"a\":[1,]}", false},
        {"{\"a\":[1 2]}", false},
        {"{\"a\":[,1]}", false},
        {"{\"a\":[1,2}", false},
        {"{\"a\":[1,2", false},
        {"{\"a\":[1e999]}", false},
        {"[1,2]", false},
        {"7", false},
        {"", false},
        {"{", false},
        {"{\"a\":[1],}", false},
        {"{a:[1]}", false},
        {"{\"a\":[1]} x", false},
        {"{\"a\":[1],\"b\":\"\xc0\xaf\"}", false},
        {"{\"a\":[1],\"b\":\"\\ud800\"}", false},
        {"{\"a\":{\"b\":[1,{\"c\":[2]}]}}", false},
        {deep_arrays, false},
        {deep_objects, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        std::string text = "before";
        RecordBytes taken;
        EXPECT_EQ(take_record_bytes(c.text, text, taken), c.taken);
        if (!c.taken) {
            EXPECT_EQ(text, "before");
        } else {
            // Whatever is taken comes from a valid text.
            EXPECT_TRUE(is_valid_json(c.text));
        }
    }
}

// Runs `work` on a thread with a stack of `bytes`, so a reader that recursed with the nesting of its
// input would overflow it whatever the machine's default stack size is.
void on_small_stack(std::size_t bytes, const std::function<void()>& work) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
    pthread_t thread;
    const auto run = [](void* data) -> void* {
        (*static_cast<const std::function<void()>*>(data))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// Objects are looked into member by member down to a bound; whatever lies deeper, objects or arrays
// in any mix, is read without recursion: every reader takes 200,000 levels on a 1 MiB stack and finds
// the depth, and one missing brace is refused where it is missing.
TEST(RecordBytes, ReadDeepObjectsAndMixedNestingWithoutRecursion) {
    constexpr std::size_t kLevels = 200000;
    const auto nest = [&](std::string_view open, std::string_view inner, std::string_view close) {
        std::string text;
        text.reserve(kLevels * (open.size() + close.size()) + inner.size());
        for (std::size_t i = 0; i < kLevels; ++i)
            text += open;
        text += inner;
        for (std::size_t i = 0; i < kLevels; ++i)
            text += close;
        return text;
    };
    const struct {
        const char* what;
        std::string text;
        std::size_t depth;
    } cases[] = {
        {"objects", nest("{\"a\":", "1", "}"), kLevels},
        {"objects with a member after each", nest("{\"a\":", "null", ",\"b\":[1]}"), kLevels + 1},
        {"objects and arrays in turn", nest("{\"a\":[", "[7]", "]}"), 2 * kLevels + 1},
        {"arrays holding objects", nest("[{\"a\":", "\"x\"", "}]"), 2 * kLevels},
    };
    on_small_stack(1 << 20, [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto split = split_top_level_members(c.text);
            ASSERT_TRUE(split) << split.error();
            if (split->kind == JsonKind::Object) {
                EXPECT_EQ(split->members.front().depth + 1, c.depth);
            }
            EXPECT_TRUE(is_valid_json(c.text));
            EXPECT_EQ(describe_found_text(c.text).value_or(""), c.text.front() == '{' ? "map" : "sequence");
            // The byte arrays of the objects within the bound are taken; those deeper stay.
            std::string text;
            RecordBytes taken;
            const bool any = take_record_bytes(c.text, text, taken);
            EXPECT_EQ(any, std::string_view(c.what) == "objects with a member after each");
            if (any) {
                EXPECT_EQ(taken.arrays.size(), kRecordBytesLevels);
            }

            const std::string cut = c.text.substr(0, c.text.size() - 1);
            EXPECT_FALSE(split_top_level_members(cut));
            EXPECT_FALSE(is_valid_json(cut));
            EXPECT_FALSE(take_record_bytes(cut, text, taken));
        }
    });
}

// The byte arrays a page's JSON.parse would see as a record's members: at any depth of its objects,
// not inside arrays; a key given twice counts with its last value, and what it replaced (an array or
// an object holding some) stays in the text. Each path is written with its keys as they stand.
TEST(RecordBytes, TakeTheArraysThePageSeesAsMembersAndLeaveTheRest) {
    const struct {
        const char* record;
        const char* text;  // nullptr: nothing taken
        std::vector<Bytes> arrays;
    } cases[] = {
        {R"({"a":[0,255], "b": [ 1 ,	2 ] ,"c":[],"d":[256],"e":[1.0],"f":[-1],"g":[[1]],"h":{"body":[3],"list":[{"x":[1]}]},"i":"[1]"})",
         R"({"paths":[["a"],["b"],["c"],["h","body"]],"value":{"a":0, "b": 0 ,"c":0,"d":[256],"e":[1.0],"f":[-1],"g":[[1]],"h":{"body":0,"list":[{"x":[1]}]},"i":"[1]"}})",
         {{0, 255}, {1, 2}, {}, {3}}},
        {R"({"twice":[1],"twice":"last","again":[1],"again":[2]})",
         R"({"paths":[["again"]],"value":{"twice":[1],"twice":"last","again":[1],"again":0}})",
         {{2}}},
        {R"({"inner":{"x":[1]},"inner":{"y":[2]},"kept":{"z":[3]},"other":1})",
         R"({"paths":[["inner","y"],["kept","z"]],"value":{"inner":{"x":[1]},"inner":{"y":0},"kept":{"z":0},"other":1}})",
         {{2}, {3}}},
        {R"({"\u0061":[7],"a\"b":{"__proto__":[8]}})",
         R"({"paths":[["\u0061"],["a\"b","__proto__"]],"value":{"\u0061":0,"a\"b":{"__proto__":0}}})",
         {{7}, {8}}},
        {R"({"a":[1],"\u0061":"replaced"})", nullptr, {}},
        {R"({"a":1,"b":{"c":"x"},"d":[[1]]})", nullptr, {}},
        {R"({})", nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        std::string text = "3";
        RecordBytes taken;
        const bool any = take_record_bytes(c.record, text, taken);
        if (c.text == nullptr) {
            EXPECT_FALSE(any);
            EXPECT_EQ(text, "3");
            continue;
        }
        ASSERT_TRUE(any);
        EXPECT_EQ(text, std::string("3") + c.text);
        std::vector<Bytes> arrays;
        for (const auto& array : taken.arrays)
            arrays.emplace_back(array.begin(), array.end());
        EXPECT_EQ(arrays, c.arrays);
    }
}

// The plain arrays' reader: it takes an array only when every element is an integer 0 to 255 written
// plainly, wherever it ends and whichever way (four characters at a time or one) it reads them.
TEST(RecordBytes, ThePlainArrayReaderTakesOnlyPlainIntegersUpTo255) {
    const struct {
        const char* text;
        std::optional<Bytes> bytes;
        std::size_t past = 0;  // where the reader stops when it takes the array
    } cases[] = {
        {"[]", Bytes{}, 2},
        {"[ ]x", Bytes{}, 3},
        {"[0]", Bytes{0}, 3},
        {"[9,10,99,100,255]", Bytes{9, 10, 99, 100, 255}, 17},
        {"[ 7 , 8\t,\n9 ] ,", Bytes{7, 8, 9}, 13},
        {"[  1,\t2 ] ,\"c\":[],\"d\":[255]", Bytes{1, 2}, 9},
        {"[1,2,3,4,5,6,7,8,  9,10,11,12,13,14,15,16,17,18,19]",
         Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, 51},
        {"[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]",
         Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 40},
        {"[256]", std::nullopt},
        {"[1000,1]", std::nullopt},
        {"[01]", std::nullopt},
        {"[00]", std::nullopt},
        {"[-1]", std::nullopt},
        {"[1.5]", std::nullopt},
        {"[1e1]", std::nullopt},
        {"[2E1,0]", std::nullopt},
        {"[1,]", std::nullopt},
        {"[,1]", std::nullopt},
        {"[1 2]", std::nullopt},
        {"[1", std::nullopt},
        {"[25", std::nullopt},
        {"[255", std::nullopt},
        {"[\"1\"]", std::nullopt},
        {"[null]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string_view text(c.text);
        Bytes out(text.size() / 2 + 1);
        std::size_t count = 0;
        const char* past = read_plain_bytes(text.data(), text.data() + text.size(), out.data(), count);
        if (!c.bytes) {
            EXPECT_EQ(past, nullptr);
            continue;
        }
        ASSERT_NE(past, nullptr);
        EXPECT_EQ(static_cast<std::size_t>(past - text.data()), c.past);
        out.resize(count);
        EXPECT_EQ(out, *c.bytes);
    }
}

// Long arrays go through the reader's blocks (sixteen or thirty-two characters at once, by what the
// processor has): an element that is not plain at each place in the first blocks, and the closing
// bracket at each place, read as the codec reads the same array, with room for no more than half the
// text (and one more) for the bytes.
TEST(RecordBytes, ThePlainArrayReaderReadsLongArraysAsTheCodecDoesAtEveryPlace) {
    std::vector<std::string> plain;
    for (int i = 0; i < 120; ++i)
        plain.push_back(std::to_string(i * 37 % 256));
    const auto array_of = [](const std::vector<std::string>& elements) {
        std::string text = "[";
        for (const auto& element : elements)
            text += element + ",";
        text.back() = ']';
        return text;
    };
    const auto check = [](const std::string& array, const std::string& after) {
        SCOPED_TRACE(array + after);
        const std::string text = array + after;
        Bytes out(text.size() / 2 + 1);
        std::size_t count = 0;
        const char* past = read_plain_bytes(text.data(), text.data() + text.size(), out.data(), count);
        const auto expected = decode_byte_array(array);
        ASSERT_EQ(past != nullptr, expected.has_value());
        if (!past) return;
        EXPECT_EQ(static_cast<std::size_t>(past - text.data()), array.size());
        out.resize(count);
        EXPECT_EQ(out, *expected);
    };
    const char* const odd[] = {"256", "300", "260", "01",  "00", "1000", "-1", "1.5", "1e1",
                               "",    " 7",  "7 ",  "255", "0",  "200",  "99", "10"};
    for (std::size_t place = 0; place < 40; ++place) {
        for (const char* element : odd) {
            std::vector<std::string> elements = plain;
            elements[place] = element;
            check(array_of(elements), "");
        }
    }
    for (std::size_t size = 1; size < 60; ++size) {
        const std::vector<std::string> elements(plain.begin(),
                                                plain.begin() + static_cast<std::ptrdiff_t>(size));
        check(array_of(elements), "");
        check(array_of(elements), R"(,"x":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20]})");
        check(array_of(std::vector<std::string>(size, "1")), "");
        check(array_of(std::vector<std::string>(size, "1")), "}");
    }
}

TEST(DescribeFoundText, ClassifiesNumbersAsTheArgumentReadersDo) {
    static const struct {
        const char* text;
        const char* found;
    } cases[] = {
        {"5", "integer `5`"},          {"-0", "floating point `-0.0`"},
        {"-3", "integer `-3`"},        {"1e2", "floating point `100.0`"},
        {"\"\\n\"", "string \"\\n\""}, {" {\"a\":1} ", "map"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(*describe_found_text(c.text), c.found);
    }
    EXPECT_FALSE(describe_found_text("[1,"));
}

}  // namespace
}  // namespace korvane
