// The bridge's get-session answer with and without the session token: the token goes wherever it
// stands, and an answer without one passes unchanged.
#include <gtest/gtest.h>

#include <span>
#include <string>

#include "session/bridge_request.h"

namespace korvane::session {
namespace {

std::string passed_body(const std::string& text) {
    Result<AuthSessionBody> parsed = parse_auth_session_response(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? std::string(parsed->body.begin(), parsed->body.end()) : std::string();
}

TEST(GetSessionAnswer, TheTokenGoesAndEverythingElseStays) {
    static const struct {
        const char* name;
        const char* answer;
        const char* passed;
    } cases[] = {
        {"no token anywhere", R"({"session":{"id":"s1","userId":"u1"},"user":{"id":"u1"}})",
         R"({"session":{"id":"s1","userId":"u1"},"user":{"id":"u1"}})"},
        {"the session's token", R"({"session":{"id":"s1","token":"t","userId":"u1"},"user":{"id":"u1"}})",
         R"({"session":{"id":"s1","userId":"u1"},"user":{"id":"u1"}})"},
        {"a token at the top", R"({"token":"t","session":{"id":"s1"},"user":{"id":"u1"}})",
         R"({"user":{"id":"u1"},"session":{"id":"s1"}})"},
        {"no session", R"({"session":null,"user":null})", R"({"session":null,"user":null})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passed_body(c.answer), c.passed);
    }
}

}  // namespace
}  // namespace korvane::session
