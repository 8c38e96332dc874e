// The dev service's listening port and how it reads a request: the port is one service's alone (a
// second service on it fails at start with its "cannot listen" line, and every report reaches the
// first), a page's body that comes seconds after its headers is still taken, and one that never comes
// is answered 400 once the service's bound has passed, which the log of answered requests shows. The
// service serves no AI-tool procedure but the account's devices and a new device.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dev_service_on_port.h"

namespace korvane::devservice {
namespace {

using namespace std::chrono_literals;

class DevServicePort : public testing::DevServiceOnPort {
protected:
    // A report of `page` as a page posts it, on a connection of its own.
    int post_report(const std::string& page) {
        httplib::SSLClient client("127.0.0.1", m_port);
        client.enable_server_certificate_verification(false);
        httplib::Result answer = client.Post("/report", R"({"page": ")" + page + R"("})", "text/plain");
        return answer ? answer->status : -1;
    }

    // The head of a POST of `body` to "/report", without the body.
    std::string report_head(const std::string& body) const {
        return "POST /report HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_port) +
               "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n";
    }
};

TEST_F(DevServicePort, ASecondServiceOnTheSamePortFailsWithItsLineAndTheFirstGetsEveryReport) {
    Result<std::unique_ptr<DevService>> second = DevService::start(m_options);
    ASSERT_FALSE(second.has_value()) << "a second service listens on port " << m_port;
    EXPECT_EQ(second.error(),
              "cannot listen on 127.0.0.1:" + std::to_string(m_port) +
                  ": the port is taken (another dev service or another program listens there)");

    constexpr int kReports = 10;
    for (int i = 0; i < kReports; ++i)
        ASSERT_EQ(post_report("page-" + std::to_string(i)), 204);
    EXPECT_EQ(m_service->reports().size(), static_cast<std::size_t>(kReports));

    // Once the first has stopped, a service listens there at once, over the connections it closed.
    m_service.reset();
    Result<std::unique_ptr<DevService>> next = DevService::start(m_options);
    ASSERT_TRUE(next.has_value()) << next.error();
    m_service = std::move(*next);
    EXPECT_EQ(post_report("after"), 204);
}

// A crowded machine may hold a page's body back for seconds after its headers; the service's bound
// was once 5 s, and the report was answered 400 and lost.
TEST_F(DevServicePort, ABodyThatComesSecondsAfterItsHeadersIsKept) {
    const std::string body = R"({"page": "late"})";
    testing::TlsConnection connection(m_port);
    ASSERT_TRUE(connection.write(report_head(body)));
    std::this_thread::sleep_for(6s);  // the delay under test, past the old bound
    ASSERT_TRUE(connection.write(body));
    EXPECT_EQ(connection.status(), 204);
    ASSERT_EQ(m_service->reports().size(), 1u);
    EXPECT_EQ(m_service->reports()[0].value("page", ""), "late");
}

// The read still has a bound (here 1 s): a body that never comes is answered 400, and the log of
// answered requests says so.
TEST_F(DevServicePort, ABodyThatNeverComesIsAnswered400AndTheAnswerIsLogged) {
    m_service.reset();
    m_options.read_timeout = 1s;
    Result<std::unique_ptr<DevService>> started = DevService::start(m_options);
    ASSERT_TRUE(started.has_value()) << started.error();
    m_service = std::move(*started);

    testing::TlsConnection connection(m_port);
    ASSERT_TRUE(connection.write(report_head(R"({"page": "never"})")));
    EXPECT_EQ(connection.status(), 400);
    EXPECT_TRUE(m_service->reports().empty());
    EXPECT_EQ(m_service->answered(), std::vector<std::string>{"POST /report 400 (0 bytes)"});
}

// The app's own check page reads the answer of its report across origins; nothing else is shared.
TEST_F(DevServicePort, AReportsAnswerIsReadableFromAnotherOrigin) {
    httplib::Result answer =
        m_client->Post("/report", {{"Origin", "korvane://localhost"}}, R"({"page": "check"})", "text/plain");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204);
    EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), "*");
    httplib::Result session = m_client->Get("/api/auth/get-session", {{"Origin", "korvane://localhost"}});
    ASSERT_TRUE(session);
    EXPECT_FALSE(session->has_header("Access-Control-Allow-Origin"));
}

TEST_F(DevServicePort, TheAiToolProceduresAreTheDevicesAndANewDeviceOnly) {
    const auto [cookie, user] = sign_in("Ada");
    ASSERT_FALSE(cookie.empty());
    const auto call = [&, cookie = cookie](const std::string& procedure, const std::string& input) {
        httplib::Result answer = m_client->Post("/api/trpc/" + procedure, {{"Cookie", cookie}},
                                                R"({"json": )" + input + "}", "application/json");
        return answer ? answer->status : -1;
    };
    EXPECT_EQ(call("aiHandoff.devices", "null"), 200);
    EXPECT_EQ(call("aiHandoff.createDevice", R"({"deviceName": "workstation"})"), 200);
    ASSERT_EQ(m_service->ai_devices().size(), 1u);
    EXPECT_EQ(call("aiHandoff.removeDevice", R"({"deviceId": ")" + m_service->ai_devices()[0].id + R"("})"),
              404);
    EXPECT_EQ(m_service->ai_devices().size(), 1u);
}

}  // namespace
}  // namespace korvane::devservice
