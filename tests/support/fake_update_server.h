// The loopback fake of the update endpoint for tests: an HTTPS server (a FakeService with its own test
// CA) that serves a manifest, packages and redirects at the paths a test registers. A client reaches
// it at local_origin() with client_config(). Threads: as FakeService.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/net_config.h"
#include "support/fake_service.h"

namespace korvane::test {

class FakeUpdateServer {
public:
    FakeUpdateServer() = default;

    // "https://localhost:<port><path>".
    std::string url(std::string_view path) const { return m_server.local_origin() + std::string(path); }
    net::NetConfig client_config() const { return m_server.client_config(); }

    // GET `path` answers 200 with `body` (and its Content-Length).
    void serve(std::string path, std::string body);
    // GET `path` answers 302 to `location`.
    void redirect(std::string path, std::string location);

    std::vector<RecordedRequest> requests() const { return m_server.requests(); }

private:
    FakeService m_server;
};

}  // namespace korvane::test
