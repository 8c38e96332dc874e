// How deeply nested JSON in the service's session answers is met: the bridge's get-session body and
// the login window's session fetch both treat an answer nested deeper than the limit as not JSON, and
// an answer at the limit passes whole.

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "base/input_limits.h"
#include "login_fixture.h"
#include "session/bridge_request.h"
#include "session/login_fetch.h"
#include "session/login_handover.h"
#include "support/fake_service.h"

namespace korvane::session {
namespace {

using namespace testing;
namespace answers = test::answers;

// `depth` arrays inside one another, innermost empty.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

Result<AuthSessionBody> parse_text(const std::string& text) {
    return parse_auth_session_response(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(GetSessionAnswerDepth, DeeperThanTheLimitIsNotJsonAndTheLimitPassesWhole) {
    // The user's id sits two levels down, so a member nested to the limit still leaves it readable.
    const std::string at_limit =
        R"({"user":{"id":"u1","extra":)" + nested_arrays(kMaxJsonDepth - 2) + R"(},"token":"t"})";
    Result<AuthSessionBody> passed = parse_text(at_limit);
    ASSERT_TRUE(passed.has_value()) << passed.error();
    EXPECT_EQ(passed->user_id, "u1");
    EXPECT_EQ(std::string(passed->body.begin(), passed->body.end()),
              R"({"user":{"id":"u1","extra":)" + nested_arrays(kMaxJsonDepth - 2) + "}}");

    static const struct {
        const char* name;
        std::string body;
    } refused[] = {
        {"one level over", R"({"user":{"id":"u1","extra":)" + nested_arrays(kMaxJsonDepth - 1) + "}}"},
        {"100,000 arrays", nested_arrays(100000)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        Result<AuthSessionBody> parsed = parse_text(c.body);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), kAuthResponseInvalid);
    }
}

class LoginAnswerDepthTest : public OpenLoginWindowTest {
protected:
    Result<std::optional<ConfirmedLoginSession>> fetch_answering(std::string body) {
        m_service.route("GET", "/api/auth/get-session", answers::json_with_cookies(std::move(body)));
        return fetch_login_session(app(), *login_window(), attempt(), service_origin_text());
    }

    // A session answer whose user's `name`, one of the members a confirmed session keeps, holds
    // `depth` nested arrays (the whole answer is then two levels deeper).
    static std::string payload_with_deep_name(std::size_t depth) {
        return R"({"user":{"id":"u1","name":)" + nested_arrays(depth) +
               R"(},"session":{"userId":"u1","expiresAt":"2030-01-01T00:00:00.000Z"}})";
    }
};

TEST_F(LoginAnswerDepthTest, SessionNestedDeeperThanTheLimitIsInvalidAndTheLimitIsKept) {
    set_session_cookie("T1");
    auto kept = fetch_answering(payload_with_deep_name(kMaxJsonDepth - 2));
    ASSERT_TRUE(kept.has_value()) << kept.error();
    ASSERT_TRUE(kept->has_value());
    EXPECT_EQ((*kept)->session["user"]["name"].dump(), nested_arrays(kMaxJsonDepth - 2));

    for (std::size_t depth : {kMaxJsonDepth - 1, std::size_t{400000}}) {
        SCOPED_TRACE(depth);
        auto refused = fetch_answering(payload_with_deep_name(depth));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), kLoginSessionInvalid);
    }
}

}  // namespace
}  // namespace korvane::session
