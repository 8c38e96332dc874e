// How body values become the page's answer text.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/answer.h"

namespace korvane::commands::answer_test {

// A result record of the kind bodies declare: members in declaration order.
struct Progress {
    std::string message;
    bool stalled = false;
    bool can_continue = false;
};

void to_json(Json& json, const Progress& progress) {
    // The members appear in the answer in the order they are assigned below, which the first
    // expectation pins down: sorted keys would put canContinue first.
    json = Json::object();
    json["message"] = progress.message;
    json["stalled"] = progress.stalled;
    json["canContinue"] = progress.can_continue;
}

TEST(Answer, ValuesAreCompactJsonWithMembersInDeclaredOrder) {
    EXPECT_EQ(encode_answer(Progress{"正在准备本机入口…", false, true}),
              R"({"message":"正在准备本机入口…","stalled":false,"canContinue":true})");
    EXPECT_EQ(encode_answer(Json::parse(R"({ "z": 1, "a": [1, 2.5, null] })")),
              R"({"z":1,"a":[1,2.5,null]})");
    EXPECT_EQ(encode_answer(std::optional<std::uint64_t>()), "null");
    // The largest 64-bit value must keep all its digits; passing through a double would round it
    // to 18446744073709551616.
    EXPECT_EQ(encode_answer(std::optional<std::uint64_t>(18446744073709551615u)), "18446744073709551615");
    EXPECT_EQ(encode_answer(std::optional<std::string>("a\"b")), R"("a\"b")");
    EXPECT_EQ(encode_answer(true), "true");
    EXPECT_EQ(encode_answer(std::vector<std::string>{"x", "y"}), R"(["x","y"])");
    // JsonText holds text that is already encoded, so it goes out as it is and is not quoted as a
    // string.
    EXPECT_EQ(encode_answer(JsonText{R"({"bytes":[1],"done":true})"}), R"({"bytes":[1],"done":true})");
}

TEST(Answer, BytesAreAnArrayOfIntegers) {
    EXPECT_EQ(encode_answer(Bytes{}), "[]");
    EXPECT_EQ(encode_answer(Bytes{0, 9, 10, 99, 100, 255}), "[0,9,10,99,100,255]");
    Bytes chunk(262144, 255);
    const std::string text = encode_bytes(chunk);
    // Two brackets, three digits per byte and one comma fewer than there are bytes: 2 + 786432 +
    // 262143 = 1048577.
    EXPECT_EQ(text.size(), 2 + 262144 * 3 + 262143);
    EXPECT_EQ(Json::parse(text).size(), 262144u);
}

}  // namespace korvane::commands::answer_test
