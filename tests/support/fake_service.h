// The loopback fake of the planner's service for tests: an HTTPS/1.1 server on 127.0.0.1 with an
// ephemeral port and a certificate from a TestCa made at start, for "localhost", 127.0.0.1 and the
// build's service hosts (plus any host a test adds). Clients reach the service hosts through the
// connect-to mappings of client_config(), so URLs, Host headers and certificate checks stay real.
//
// Every request is recorded as it came off the wire (method, target, header lines in order with
// repeats, body) before its handler runs. Handlers are registered per method and path and write the
// answer byte for byte through a ResponseWriter, so a test controls header order, framing and faults
// (stalls, cut connections, endless or broken streams); ready-made ones are in namespace `answers`.
//
// Threads: one accept thread and one thread per connection; handlers run on the connection's thread.
// Every public member may be called from any thread. The destructor stops the service: stalled
// handlers are released and every connection is cut, so a test never hangs on shutdown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "net/http_message.h"
#include "net/net_config.h"
#include "support/test_ca.h"

namespace korvane::test {

struct RecordedRequest {
    std::string method;
    std::string target;       // as on the request line: path and query
    std::string path;         // target before "?"
    std::string query;        // target after "?", without it
    net::HeaderList headers;  // names as sent, values without surrounding blanks
    std::string body;         // de-chunked when it came chunked

    std::optional<std::string> header(std::string_view name) const;  // first value, name case-insensitive
    std::vector<std::string> header_values(std::string_view name) const;
    bool has_header(std::string_view name) const { return header(name).has_value(); }
};

class FakeService;

// Writes one answer on one connection. Every write answers false once the client has gone away or
// the service is stopping; a handler should then return.
class ResponseWriter {
public:
    // Status line and exactly these header lines; nothing is added.
    bool head(int status, const net::HeaderList& headers, std::string_view reason = "X");
    // Raw body bytes.
    bool write(std::string_view bytes);
    // One chunk of a chunked body (the head must name Transfer-Encoding: chunked), and its end.
    bool chunk(std::string_view bytes);
    bool end_chunks();
    // A whole answer: the head with the given headers plus Content-Length, then the body.
    bool send(int status, std::string_view body, net::HeaderList headers = {});
    // Cuts the connection at once, without a TLS close, as a crashed server would.
    void drop();
    // Blocks until FakeService::release(), the service stops or `limit` passes; true only when
    // released.
    bool stall(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // Blocks until the client closes or cuts the connection (true), or until release(), the
    // service stops or `limit` passes (false). For a handler that holds its answer back.
    bool wait_for_client_to_leave(std::chrono::milliseconds limit);

private:
    friend class FakeService;
    ResponseWriter(FakeService& service, void* ssl, int fd) : m_service(service), m_ssl(ssl), m_fd(fd) {}
    FakeService& m_service;
    void* m_ssl;
    int m_fd;
    bool m_dropped = false;
};

using Handler = std::function<void(const RecordedRequest&, ResponseWriter&)>;

class FakeService {
public:
    // `extra_hosts`: more DNS names the certificate must cover and connect-to must map (for example
    // an object-storage host).
    explicit FakeService(std::vector<std::string> extra_hosts = {});
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::uint16_t port() const { return m_port; }
    const TestCa& ca() const { return *m_ca; }
    // "https://localhost:<port>", an origin reached without any mapping.
    std::string local_origin() const;
    // "https://<host>" for a host of the certificate; reached through client_config()'s mappings.
    static std::string origin_of(std::string_view host) { return "https://" + std::string(host); }

    // A configuration that trusts the test CA, maps every certificate host's port 443 to this service,
    // and bypasses proxies; the product timeouts stay, for a test to shorten.
    net::NetConfig client_config() const;

    // Registers the handler for `method` ("" for any) and the exact `path`; a later registration for
    // the same pair replaces the earlier one. A route for kAnyPath serves every path that no exact
    // route matches (an object store's keys). Requests without a handler get a 404.
    static constexpr std::string_view kAnyPath = "*";
    void route(std::string method, std::string path, Handler handler);

    std::vector<RecordedRequest> requests() const;
    // Waits until at least `count` requests have been recorded; false on timeout.
    bool wait_for_requests(std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // Releases every handler stalled now or later in ResponseWriter::stall().
    void release();

private:
    friend class ResponseWriter;
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };

    void accept_loop();
    void serve(int fd);
    Handler find_handler(const RecordedRequest& request) const;
    bool wait_released(std::chrono::milliseconds limit);

    std::vector<std::string> m_hosts;
    std::unique_ptr<TestCa> m_ca;
    void* m_ctx = nullptr;  // SSL_CTX
    int m_listen_fd = -1;
    std::uint16_t m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    bool m_released = false;
    std::vector<Route> m_routes;
    std::vector<RecordedRequest> m_requests;
    std::vector<int> m_open_fds;
    // One thread per connection; a finished one is joined when the next connection arrives, so a
    // long run (a benchmark makes tens of thousands of connections) does not keep them all.
    std::map<std::thread::id, std::thread> m_connections;
    std::vector<std::thread::id> m_finished;
    std::thread m_acceptor;
};

// Ready-made handlers.
namespace answers {

// `status` with `body`, the given headers in order and a Content-Length.
Handler text(int status, std::string body, net::HeaderList headers = {});
// `status` with a Location and an empty body.
Handler redirect(int status, std::string location);
// The request's body back with status 200.
Handler echo();
// Stalls before sending anything; sends 200 with an empty body if released.
Handler stall_before_head();
// Sends the head (Content-Length 1000) and a part of the body, then stalls until released.
Handler stall_after_head();
// Announces `declared` bytes, sends `sent` of them, then cuts the connection.
Handler drop_mid_body(std::size_t declared, std::size_t sent);
enum class Framing { ContentLength, Chunked, UntilClose };
// 200 with `size` bytes of 'x', framed as asked.
Handler body_of_size(std::size_t size, Framing framing);
enum class StreamEnd { Close, Stall, Break };
// 200 text/event-stream, chunked: each frame as one chunk, then the end: a proper end of the body,
// a stall until released (then the proper end), or a cut connection.
Handler event_stream(std::vector<std::string> frames, StreamEnd end);
// `status` with `body` sent chunked (pieces of 16 KiB), without a length.
Handler chunked_text(int status, std::string body, net::HeaderList headers = {});

// ---- The session endpoint as the login sees it ----

// The member order of every object of a session payload: as the service writes it, or reversed.
enum class KeyOrder { Service, Reversed };
// A get-session payload for `owner`, compact JSON: "session" (with its token and members outside what
// a client keeps), "user" and the top-level "token".
std::string session_payload(std::string_view owner, KeyOrder order = KeyOrder::Service);
// A Set-Cookie value for "better-auth.session_token" = `value` with Path=/, HttpOnly and SameSite=Lax,
// followed by `attributes` as given (each "; Name=value", e.g. "; Domain=.host; Max-Age=0").
std::string session_set_cookie(std::string_view value, std::string_view attributes = "; Max-Age=3600");
// 200 with `body` as application/json and one Set-Cookie line per entry of `set_cookies`, in order.
Handler json_with_cookies(std::string body, std::vector<std::string> set_cookies = {});

}  // namespace answers

}  // namespace korvane::test
