// The dev service on a loopback port of its own, for the tests that talk to it over HTTPS: a fixture
// with a started service and a client of it, and a raw TLS connection that sends a request exactly as
// written, in pieces when a test needs it.
#pragma once

#define CPPHTTPLIB_OPENSSL_SUPPORT
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "dev_service.h"
#include "support/temp_folder.h"

namespace korvane::devservice::testing {

// A loopback port that was free a moment ago (the service binds it right after).
inline int free_port() {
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

// One TLS connection to 127.0.0.1:`port` that writes what it is given as it is (no header added) and
// reads the answer's status. A read gives up after 60 s, so a service that never answers fails the
// test instead of hanging it.
class TlsConnection {
public:
    explicit TlsConnection(int port)
        : m_context(SSL_CTX_new(TLS_client_method())), m_connection(BIO_new_ssl_connect(m_context)) {
        BIO_set_conn_hostname(m_connection, ("127.0.0.1:" + std::to_string(port)).c_str());
        m_connected = BIO_do_connect(m_connection) == 1;
        int fd = -1;
        if (m_connected && BIO_get_fd(m_connection, &fd) >= 0) {
            const timeval bound{60, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        }
    }
    ~TlsConnection() {
        BIO_free_all(m_connection);
        SSL_CTX_free(m_context);
    }
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    bool write(const std::string& bytes) {
        return m_connected && BIO_write(m_connection, bytes.data(), static_cast<int>(bytes.size())) ==
                                  static_cast<int>(bytes.size());
    }

    // The status of the answer (read until the service closes the connection), or -1.
    int status() {
        if (!m_connected) return -1;
        std::string answer;
        char buffer[4096];
        for (int read = 0; (read = BIO_read(m_connection, buffer, sizeof buffer)) > 0;)
            answer.append(buffer, static_cast<size_t>(read));
        return answer.starts_with("HTTP/1.1 ") ? std::atoi(answer.c_str() + 9) : -1;
    }

private:
    SSL_CTX* m_context;
    BIO* m_connection;
    bool m_connected = false;
};

// One request sent over TLS exactly as written (e.g. as `curl -X POST` sends it, without a
// Content-Length); the status of the answer, or -1.
inline int raw_status(int port, const std::string& request) {
    TlsConnection connection(port);
    return connection.write(request) ? connection.status() : -1;
}

// A test with the dev service started on a free loopback port (its certificate in a folder of the
// test's own) and an HTTPS client of it.
class DevServiceOnPort : public ::testing::Test {
protected:
    void SetUp() override {
        m_options.port = free_port();
        ASSERT_NE(m_options.port, 0);
        m_options.cert_dir = m_folder.path().string();
        m_port = m_options.port;
        Result<std::unique_ptr<DevService>> started = DevService::start(m_options);
        ASSERT_TRUE(started.has_value()) << started.error();
        m_service = std::move(*started);
        m_client = std::make_unique<httplib::SSLClient>("127.0.0.1", m_port);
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

    test::TempFolder m_folder{"korvane-dev-service"};
    DevServiceOptions m_options;
    int m_port = 0;
    std::unique_ptr<DevService> m_service;
    std::unique_ptr<httplib::SSLClient> m_client;
};

}  // namespace korvane::devservice::testing
