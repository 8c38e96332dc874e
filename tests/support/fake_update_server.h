// The loopback fake of the update endpoint for tests: an HTTPS server (a FakeService with its own test
// CA) that serves a manifest, packages, redirects and faults at the paths a test registers. A client reaches
// it at local_origin() with client_config(). Threads: as FakeService.
#pragma once

#include <string>
#include <string_view>
#include <utility>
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
    // GET `path` answers as `handler` writes it (answers:: has stalls and faults).
    void route(std::string path, Handler handler) {
        m_server.route("GET", std::move(path), std::move(handler));
    }

    std::vector<RecordedRequest> requests() const { return m_server.requests(); }
    // Waits until at least `count` requests have come; false on timeout.
    bool wait_for_requests(std::size_t count) const { return m_server.wait_for_requests(count); }

private:
    FakeService m_server;
};

}  // namespace korvane::test
