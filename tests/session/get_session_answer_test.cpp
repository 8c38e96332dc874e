// The bridge's reading of a get-session answer: the session token is taken out, the last member moving
// into its place, and an answer of any width is read in one pass.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "session/bridge_request.h"

namespace korvane::session {
namespace {

Result<AuthSessionBody> read_answer(const std::string& text) {
    return parse_auth_session_response(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string body_text(const AuthSessionBody& answer) {
    return std::string(answer.body.begin(), answer.body.end());
}

TEST(GetSessionAnswer, TokensGoAndTheLastMemberTakesTheirPlace) {
    const struct {
        const char* answer;
        const char* kept;
    } cases[] = {
        {R"({"token":"t","user":{"id":"u1"},"session":{"token":"s","userId":"u1","expiresAt":"x"}})",
         R"({"session":{"expiresAt":"x","userId":"u1"},"user":{"id":"u1"}})"},
        {R"({"user":{"id":"u1"},"token":"t"})", R"({"user":{"id":"u1"}})"},
        {R"({"a":1,"token":"t","token":"u","b":2})", R"({"a":1,"b":2})"},
        {R"({"session":null,"user":null})", R"({"session":null,"user":null})"},
        {"null", "null"},
        // Without a token the answer passes as it came (members are never moved out and lost).
        {R"({"session":{"id":"s1","userId":"u1"},"user":{"id":"u1"}})",
         R"({"session":{"id":"s1","userId":"u1"},"user":{"id":"u1"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        Result<AuthSessionBody> read = read_answer(c.answer);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(body_text(*read), c.kept);
    }
}

TEST(GetSessionAnswer, ABodyWithANulByteIsNotJson) {
    for (const std::string& text :
         {std::string("{\"user\":{\"id\":\"u1\"}}\0x", 22), std::string("null\0", 5), std::string("\0", 1)}) {
        Result<AuthSessionBody> read = read_answer(text);
        ASSERT_FALSE(read.has_value()) << body_text(*read);
        EXPECT_EQ(read.error(), kAuthResponseInvalid);
    }
}

// The members of a wide answer, in order (read through the insertion-ordered object's own parse, which
// searches the members for each new one, this answer alone took about half a minute).
TEST(GetSessionAnswer, AWideAnswerKeepsEveryMemberInOrder) {
    constexpr int kMembers = 100'000;
    std::string answer = R"({"token":"t","user":{"id":"u1"})";
    std::string kept = "{";
    for (int i = 0; i < kMembers; ++i) {
        const std::string member = "\"k" + std::to_string(i) + "\":" + std::to_string(i);
        answer += "," + member;
        if (i + 1 < kMembers) kept += (i == 0 ? "" : ",") + member;
    }
    answer += "}";
    // The last member takes the token's place, in front of the user.
    kept = "{\"k" + std::to_string(kMembers - 1) + "\":" + std::to_string(kMembers - 1) +
           R"(,"user":{"id":"u1"},)" + kept.substr(1) + "}";
    Result<AuthSessionBody> read = read_answer(answer);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->user_id, "u1");
    EXPECT_TRUE(body_text(*read) == kept) << body_text(*read).substr(0, 200);
}

}  // namespace
}  // namespace korvane::session
