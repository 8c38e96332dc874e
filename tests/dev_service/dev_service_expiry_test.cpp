// The dev service's expiry of an account's sessions ("/dev/things/expire"), over HTTPS as the program
// and the walks use it: while it holds, every endpoint that checks the session refuses it, so a
// check of the session never contradicts the procedures; the user's next sign-in clears it. The test
// endpoints also take a POST without a body, as a person sends it with curl.
#include <gtest/gtest.h>

#include <string>

#include "dev_service_on_port.h"

namespace korvane::devservice {
namespace {

class DevServiceExpiry : public testing::DevServiceOnPort {
protected:
    int status(const std::string& method, const std::string& path, const std::string& cookie) {
        const httplib::Headers headers{{"Cookie", cookie}};
        httplib::Result answer =
            method == "GET"
                ? m_client->Get(path, headers)
                : m_client->Post(path, headers, R"({"json": {"since": null}})", "application/json");
        return answer ? answer->status : -1;
    }
};

TEST_F(DevServiceExpiry, AnExpiredAccountIsRefusedEverywhereUntilItsNextSignIn) {
    const auto [cookie, user] = sign_in("Ada");
    ASSERT_FALSE(cookie.empty());
    const auto [other_cookie, other_user] = sign_in("Bo");
    ASSERT_FALSE(other_cookie.empty());
    EXPECT_EQ(m_service->sign_ins(), 2u);

    const struct {
        const char* method;
        const char* path;
    } checks[] = {
        {"GET", "/api/auth/get-session"},
        {"POST", "/api/trpc/things.list"},
        {"GET", "/api/sync/events"},
    };
    ASSERT_EQ(status("POST", "/dev/things/expire?user=" + user + "&expired=1", ""), 204);
    for (const auto& check : checks) {
        SCOPED_TRACE(check.path);
        EXPECT_EQ(status(check.method, check.path, cookie), 401);
    }
    // Another account is not touched.
    EXPECT_EQ(status("GET", "/api/auth/get-session", other_cookie), 200);
    EXPECT_EQ(status("POST", "/api/trpc/things.list", other_cookie), 200);

    // A new sign-in of the user is accepted again.
    const auto [fresh_cookie, same_user] = sign_in("Ada");
    EXPECT_EQ(same_user, user);
    EXPECT_EQ(m_service->sign_ins(), 3u);
    EXPECT_EQ(status("GET", "/api/auth/get-session", fresh_cookie), 200);
    EXPECT_EQ(status("POST", "/api/trpc/things.list", fresh_cookie), 200);

    // Cleared by hand as well.
    ASSERT_EQ(status("POST", "/dev/things/expire?user=" + user + "&expired=1", ""), 204);
    EXPECT_EQ(status("GET", "/api/auth/get-session", fresh_cookie), 401);
    ASSERT_EQ(status("POST", "/dev/things/expire?user=" + user + "&expired=0", ""), 204);
    EXPECT_EQ(status("GET", "/api/auth/get-session", fresh_cookie), 200);
}

// The test endpoints take their arguments from the query: a POST without a body (no Content-Length at
// all), with an empty one or with one they do not read is carried out alike.
TEST_F(DevServiceExpiry, TheTestEndpointsTakeAPostWithoutABody) {
    const auto [cookie, user] = sign_in("Ada");
    ASSERT_FALSE(cookie.empty());
    const auto things = [&, cookie = cookie] {
        httplib::Result answer = m_client->Post("/api/trpc/things.list", {{"Cookie", cookie}},
                                                R"({"json": {"since": null}})", "application/json");
        if (!answer || answer->status != 200) return std::size_t{0};
        return Json::parse(answer->body)["result"]["data"]["json"]["things"].size();
    };
    const std::size_t before = things();
    const std::string port = std::to_string(m_port);
    static const char* const kBodies[] = {"", "Content-Length: 0\r\n\r\n", "Content-Length: 2\r\n\r\n{}"};
    for (const char* body : kBodies) {
        SCOPED_TRACE(body);
        const auto post = [&](const std::string& target) {
            return testing::raw_status(m_port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                                   "\r\nConnection: close\r\n" +
                                                   (*body == '\0' ? "\r\n" : body));
        };
        EXPECT_EQ(post("/dev/things/seed?user=" + user + "&count=5"), 204);
        EXPECT_EQ(post("/dev/things/changes?user=" + user + "&count=1"), 204);
        EXPECT_EQ(post("/dev/things/expire?user=" + user + "&expired=0"), 204);
        // A request the endpoint refuses still reaches it.
        EXPECT_EQ(post("/dev/things/seed?count=5"), 400);
    }
    EXPECT_EQ(things(), before + 3 * (5 + 1));
}

}  // namespace
}  // namespace korvane::devservice
