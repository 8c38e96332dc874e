// The dev service's expiry of an account's sessions ("/dev/things/expire"), over HTTPS as the program
// and the walks use it: while it holds, every endpoint that checks the session refuses it, so a
// check of the session never contradicts the procedures; the user's next sign-in clears it. The test
// endpoints also take a POST without a body, as a person sends it with curl.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "dev_auth.h"
#include "dev_service.h"
#include "support/temp_folder.h"

namespace korvane::devservice {
namespace {

// A loopback port that was free a moment ago (the service binds it right after).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

class DevServiceExpiry : public ::testing::Test {
protected:
    void SetUp() override {
        DevServiceOptions options;
        options.port = free_port();
        ASSERT_NE(options.port, 0);
        options.cert_dir = m_folder.path().string();
        m_port = options.port;
        Result<std::unique_ptr<DevService>> started = DevService::start(options);
        ASSERT_TRUE(started.has_value()) << started.error();
        m_service = std::move(*started);
        m_client = std::make_unique<httplib::SSLClient>("127.0.0.1", options.port);
        m_client->enable_server_certificate_verification(false);
    }

    // Signs `name` in: the session cookie ("name=token") and the user's id.
    std::pair<std::string, std::string> sign_in(const std::string& name) {
        httplib::Result answer =
            m_client->Post("/desktop-login/sign-in", R"({"name": ")" + name + R"("})", "application/json");
        if (!answer || answer->status != 200) return {};
        const std::string set_cookie = answer->get_header_value("Set-Cookie");
        const Json body = Json::parse(answer->body);
        return {set_cookie.substr(0, set_cookie.find(';')), body["user"]["id"].get<std::string>()};
    }

    int status(const std::string& method, const std::string& path, const std::string& cookie) {
        const httplib::Headers headers{{"Cookie", cookie}};
        httplib::Result answer =
            method == "GET"
                ? m_client->Get(path, headers)
                : m_client->Post(path, headers, R"({"json": {"since": null}})", "application/json");
        return answer ? answer->status : -1;
    }

    test::TempFolder m_folder{"korvane-dev-service-expiry"};
    int m_port = 0;
    std::unique_ptr<DevService> m_service;
    std::unique_ptr<httplib::SSLClient> m_client;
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

// One request sent over TLS exactly as written (no header added, as `curl -X POST` sends it without a
// Content-Length); the status of the answer, or -1.
int raw_status(int port, const std::string& request) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    BIO* connection = BIO_new_ssl_connect(context);
    BIO_set_conn_hostname(connection, ("127.0.0.1:" + std::to_string(port)).c_str());
    int status = -1;
    if (BIO_do_connect(connection) == 1 &&
        BIO_write(connection, request.data(), static_cast<int>(request.size())) ==
            static_cast<int>(request.size())) {
        std::string answer;
        char buffer[4096];
        for (int read = 0; (read = BIO_read(connection, buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<size_t>(read));
        if (answer.starts_with("HTTP/1.1 ")) status = std::atoi(answer.c_str() + 9);
    }
    BIO_free_all(connection);
    SSL_CTX_free(context);
    return status;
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
            return raw_status(m_port, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                          "\r\nConnection: close\r\n" + (*body == '\0' ? "\r\n" : body));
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
