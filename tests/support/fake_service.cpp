/*
 * Runs an HTTPS server on a loopback port, with one thread that accepts and one thread per
 * connection. Each connection carries a single request: serve() does the TLS handshake,
 * read_request() parses, the request is recorded, find_handler() picks a route and its handler
 * answers through a ResponseWriter. One mutex guards the routes, the records, the open
 * descriptors, the thread lists and the two flags for release and stop; m_changed announces new
 * requests and flag changes. The answers namespace builds ready-made handlers, many of which
 * misbehave on purpose by stalling or cutting the connection.
 */
#include "support/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <stdexcept>

#include "base/json.h"
#include "korvane/build_config.h"

namespace korvane::test {

namespace {

// Limits what line() may buffer while no line end is found. It is tested before each read, so the
// buffer can pass it by one read of up to 16 KiB; bodies read through bytes() are not limited by
// it.
constexpr std::size_t kMaxHead = 64 * 1024;

SSL* as_ssl(void* p) {
    return static_cast<SSL*>(p);
}

bool equals_nocase(std::string_view a, std::string_view b) {
    return net::header_name_equals(a, b);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

// Buffered reading from one TLS connection.
class Reader {
public:
    explicit Reader(SSL* ssl) : m_ssl(ssl) {}

    // Blocks for more data and appends it. An orderly close and an error both give false, so
    // callers treat either as the end of the request.
    bool fill() {
        char buffer[16 * 1024];
        const int n = SSL_read(m_ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        m_data.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // Returns the next line without its CRLF. Bytes read beyond it stay in m_data, where the next
    // line() or bytes() finds them; this is how the start of a body that arrives together with the
    // head is kept.
    std::optional<std::string> line() {
        while (true) {
            const std::size_t end = m_data.find("\r\n");
            if (end != std::string::npos) {
                std::string out = m_data.substr(0, end);
                m_data.erase(0, end + 2);
                return out;
            }
            if (m_data.size() > kMaxHead || !fill()) return std::nullopt;
        }
    }

    std::optional<std::string> bytes(std::size_t count) {
        while (m_data.size() < count) {
            if (!fill()) return std::nullopt;
        }
        std::string out = m_data.substr(0, count);
        m_data.erase(0, count);
        return out;
    }

private:
    SSL* m_ssl;
    std::string m_data;
};

// Reads one whole request, body included. Nothing is returned when the client leaves early or when
// the request line or a header is malformed, and serve() then neither records nor answers it.
std::optional<RecordedRequest> read_request(Reader& reader, SSL* ssl) {
    RecordedRequest request;
    auto request_line = reader.line();
    if (!request_line) return std::nullopt;
    const std::size_t first = request_line->find(' ');
    // The target lies between the first and the last space: "GET /a?b=1 HTTP/1.1" has them at 3
    // and 10, which gives "/a?b=1", then the path "/a" and the query "b=1". A line with a single
    // space is refused.
    const std::size_t second = request_line->rfind(' ');
    if (first == std::string::npos || second == first) return std::nullopt;
    request.method = request_line->substr(0, first);
    request.target = request_line->substr(first + 1, second - first - 1);
    const std::size_t question = request.target.find('?');
    request.path = request.target.substr(0, question);
    if (question != std::string::npos) request.query = request.target.substr(question + 1);

    while (true) {
        auto line = reader.line();
        if (!line) return std::nullopt;
        if (line->empty()) break;
        const std::size_t colon = line->find(':');
        if (colon == std::string::npos) return std::nullopt;
        // Repeated headers stay separate entries in arrival order, which header_values() relies
        // on.
        request.headers.emplace_back(line->substr(0, colon),
                                     std::string(trim(std::string_view(*line).substr(colon + 1))));
    }

    // Has to go out before the body is read: a client that sent this header may hold the body back
    // until it sees the interim answer.
    if (auto expect = request.header("expect"); expect && equals_nocase(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        SSL_write(ssl, kContinue.data(), static_cast<int>(kContinue.size()));
    }
    // Chunked framing is looked at first, so a Content-Length next to it is ignored. A request
    // with neither header has an empty body.
    if (auto encoding = request.header("transfer-encoding");
        encoding && equals_nocase(*encoding, "chunked")) {
        while (true) {
            auto size_line = reader.line();
            if (!size_line) return std::nullopt;
            // The size is hexadecimal, and parsing stops at the first other character, so an
            // extension after ";" is skipped: "1a;x" gives 26.
            const std::size_t size = std::stoul(*size_line, nullptr, 16);
            if (size == 0) {
                // Trailers are read up to the blank line and thrown away.
                while (auto trailer = reader.line()) {
                    if (trailer->empty()) break;
                }
                break;
            }
            // The CRLF that closes the chunk is read with the data but not stored: a chunk of 26
            // bytes takes 28 from the reader.
            auto data = reader.bytes(size + 2);
            if (!data) return std::nullopt;
            request.body.append(*data, 0, size);
        }
    } else if (auto length = request.header("content-length")) {
        auto data = reader.bytes(std::stoul(*length));
        if (!data) return std::nullopt;
        request.body = std::move(*data);
    }
    return request;
}

}  // namespace

// Gives the first match when a name repeats; header_values() gives them all.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_nocase(key, name)) return value;
    }
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (equals_nocase(key, name)) values.push_back(value);
    }
    return values;
}

// False tells a handler to stop: the answer was dropped, the service is stopping or the client is
// gone. Empty input skips the loop but still gets the first two checks.
bool ResponseWriter::write(std::string_view bytes) {
    if (m_dropped) return false;
    {
        // The lock is let go before SSL_write(), which can block on a slow client while other
        // threads need the mutex.
        std::lock_guard lock(m_service.m_mutex);
        if (m_service.m_stopping) return false;
    }
    while (!bytes.empty()) {
        const int n = SSL_write(as_ssl(m_ssl), bytes.data(), static_cast<int>(bytes.size()));
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Adds no framing header, so a handler can announce a length that it then does not keep to.
bool ResponseWriter::head(int status, const net::HeaderList& headers, std::string_view reason) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ": " + value + "\r\n";
    text += "\r\n";
    return write(text);
}

bool ResponseWriter::chunk(std::string_view bytes) {
    // A chunk of size zero would end the body, so empty input sends nothing.
    if (bytes.empty()) return true;
    char size[32];
    // The size line is hexadecimal: 26 bytes are announced as "1a".
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return write(size) && write(bytes) && write("\r\n");
}

bool ResponseWriter::end_chunks() {
    return write("0\r\n\r\n");
}

bool ResponseWriter::send(int status, std::string_view body, net::HeaderList headers) {
    headers.emplace_back("Content-Length", std::to_string(body.size()));
    return head(status, headers) && write(body);
}

void ResponseWriter::drop() {
    // The flag makes later writes fail and keeps serve() from sending a TLS close, so the client
    // sees a cut. The descriptor is only shut down here; serve() still closes it.
    m_dropped = true;
    ::shutdown(m_fd, SHUT_RDWR);
}

// True only after release(). False means that the limit passed or the service is stopping, and the
// handler should send no more.
bool ResponseWriter::stall(std::chrono::milliseconds limit) {
    return m_service.wait_released(limit);
}

// True once the client has gone. False when the limit passes first, or when release() or the
// destructor ends the wait.
bool ResponseWriter::wait_for_client_to_leave(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard lock(m_service.m_mutex);
            if (m_service.m_released || m_service.m_stopping) return false;
        }
        // A client that waits for its answer sends nothing more: whatever makes the connection
        // readable now is its end (a TLS close, the end of the stream or a reset).
        pollfd connection{m_fd, POLLIN | POLLRDHUP, 0};
        // Waits in slices of 20 ms, because poll() does not notice the flags that the loop checks
        // at the top.
        const int ready = ::poll(&connection, 1, 20);
        if (ready > 0) return true;
        // An interrupted poll only goes round again; another failure counts as the client having
        // left.
        if (ready < 0 && errno != EINTR) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

FakeService::FakeService(std::vector<std::string> extra_hosts) {
    // A client that goes away mid-answer must not kill the test process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    m_hosts = {"localhost", build_config::kServiceHost, build_config::kServiceWwwHost};
    m_hosts.insert(m_hosts.end(), extra_hosts.begin(), extra_hosts.end());
    // The address is added to the certificate's names only. In m_hosts it would also get a
    // connect-to entry from client_config().
    std::vector<std::string> names = m_hosts;
    names.push_back("127.0.0.1");
    m_ca = std::make_unique<TestCa>(names);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) throw std::runtime_error("fake service: SSL_CTX");
    m_ctx = ctx;
    BIO* cert_bio =
        BIO_new_mem_buf(m_ca->server_cert_pem().data(), static_cast<int>(m_ca->server_cert_pem().size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
    BIO* key_bio =
        BIO_new_mem_buf(m_ca->server_key_pem().data(), static_cast<int>(m_ca->server_key_pem().size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    const bool loaded =
        cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context holds references of its own by now, so both are released whether loading worked
    // or not; the two functions accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!loaded) throw std::runtime_error("fake service: certificate");

    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one and getsockname() reads it back. Tests
    // that run side by side therefore do not compete for a port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listen_fd < 0 || ::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listen_fd, 64) != 0 ||
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("fake service: listen");
    m_port = ntohs(address.sin_port);
    // Started last, because the loop and the connections it accepts use the context and the
    // listening socket set up above.
    m_acceptor = std::thread([this] { accept_loop(); });
}

// Stops in a fixed order: set the flag and cut the open connections, wake the waiting handlers,
// end the accept loop, join the connection threads, then free the context that they use.
FakeService::~FakeService() {
    {
        std::lock_guard lock(m_mutex);
        // Set under the same lock as the cut, so a connection is either in m_open_fds and shut
        // down here, or reaches accept_loop() later and is closed there.
        m_stopping = true;
        for (int fd : m_open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    ::shutdown(m_listen_fd, SHUT_RDWR);
    // Once the accept loop has ended, nothing adds to m_connections any more.
    m_acceptor.join();
    ::close(m_listen_fd);
    std::map<std::thread::id, std::thread> connections;
    {
        std::lock_guard lock(m_mutex);
        // The threads are moved out so that they can be joined without the lock: serve() takes it
        // at its end, and joining while holding it would deadlock.
        connections.swap(m_connections);
    }
    for (auto& [_, connection] : connections)
        connection.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
}

std::string FakeService::local_origin() const {
    return "https://localhost:" + std::to_string(m_port);
}

net::NetConfig FakeService::client_config() const {
    net::NetConfig config;
    config.ca_bundle_path = m_ca->bundle_path();
    config.proxy = net::ProxyPolicy::Direct;
    for (const std::string& host : m_hosts) {
        // Clients reach localhost through local_origin(), which names the real port, so it needs
        // no mapping.
        if (host == "localhost") continue;
        config.connect_to.push_back(host + ":443:127.0.0.1:" + std::to_string(m_port));
    }
    return config;
}

// A second route with the same method and path replaces the first, so a test can change an answer
// halfway; otherwise the order of registration is kept.
void FakeService::route(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(m_mutex);
    for (Route& existing : m_routes) {
        if (existing.method == method && existing.path == path) {
            existing.handler = std::move(handler);
            return;
        }
    }
    m_routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    // Looks at the total since the start, so requests that came before the call count.
    return m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
}

// Stays in force: the flag is not cleared again here, so later stalls return at once.
void FakeService::release() {
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
    }
    m_changed.notify_all();
}

bool FakeService::wait_released(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, limit, [&] { return m_released || m_stopping; });
    // Stopping wins over a release, so a handler does not go on writing while the service shuts
    // down.
    return m_released && !m_stopping;
}

// Exact paths are tried before kAnyPath, so a catch-all does not hide them, even one registered
// earlier. Within a pass the first match wins: a route for any method registered before a "GET"
// route on the same path takes the GET. The handler is returned as a copy and runs without the
// lock.
Handler FakeService::find_handler(const RecordedRequest& request) const {
    std::lock_guard lock(m_mutex);
    for (const Route& route : m_routes) {
        if ((route.method.empty() || route.method == request.method) && route.path == request.path)
            return route.handler;
    }
    for (const Route& route : m_routes) {
        if ((route.method.empty() || route.method == request.method) && route.path == kAnyPath)
            return route.handler;
    }
    return answers::text(404, "not found");
}

void FakeService::accept_loop() {
    while (true) {
        // Waits without the lock; the destructor shuts the listening socket down to end this wait,
        // and m_stopping is then found set.
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            if (fd >= 0) ::close(fd);
            return;
        }
        // A finished connection's thread has left serve() and needs the lock no more.
        for (const std::thread::id id : m_finished) {
            auto finished = m_connections.extract(id);
            if (!finished.empty()) finished.mapped().join();
        }
        m_finished.clear();
        // Comes after the clean-up, so a failed accept still collects the finished threads.
        if (fd < 0) continue;
        m_open_fds.push_back(fd);
        // Started while the lock is held: even a connection that ends at once has to wait for the
        // lock before it reports its id, and by then the thread is in m_connections.
        std::thread connection([this, fd] { serve(fd); });
        const std::thread::id id = connection.get_id();
        m_connections.emplace(id, std::move(connection));
    }
}

// Handles one connection from handshake to close. There is no second request on it, so an answer
// without any framing ends where the connection does.
void FakeService::serve(int fd) {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(m_ctx));
    SSL_set_fd(ssl, fd);
    // Turns true only when a handler ran and did not drop the answer; a failed handshake or an
    // unreadable request gets no TLS close.
    bool clean = false;
    if (SSL_accept(ssl) == 1) {
        Reader reader(ssl);
        if (auto request = read_request(reader, ssl)) {
            {
                std::lock_guard lock(m_mutex);
                // Recorded before the handler runs, so wait_for_requests() returns even while the
                // answer stalls.
                m_requests.push_back(*request);
            }
            m_changed.notify_all();
            ResponseWriter writer(*this, ssl, fd);
            find_handler (*request)(*request, writer);
            clean = !writer.m_dropped;
        }
    }
    if (clean) SSL_shutdown(ssl);
    // Does not close the socket, since SSL_set_fd() leaves the descriptor to its caller.
    SSL_free(ssl);
    std::lock_guard lock(m_mutex);
    // Taken off the list and closed under one lock; otherwise the destructor could shut down a
    // number that the system had already given to another socket.
    m_open_fds.erase(std::remove(m_open_fds.begin(), m_open_fds.end(), fd), m_open_fds.end());
    ::close(fd);
    // The last step under the lock: after it the thread only has to return, so accept_loop() can
    // join it while holding the mutex.
    m_finished.push_back(std::this_thread::get_id());
}

namespace answers {

// The handler keeps its own copies of the body and headers, so it can answer any number of
// requests.
Handler text(int status, std::string body, net::HeaderList headers) {
    return [=](const RecordedRequest&, ResponseWriter& writer) { writer.send(status, body, headers); };
}

Handler redirect(int status, std::string location) {
    return text(status, "", {{"Location", location}});
}

Handler echo() {
    return [](const RecordedRequest& request, ResponseWriter& writer) { writer.send(200, request.body); };
}

// Without a release the connection closes with no response at all.
Handler stall_before_head() {
    return [](const RecordedRequest&, ResponseWriter& writer) {
        if (writer.stall()) writer.send(200, "");
    };
}

Handler stall_after_head() {
    return [](const RecordedRequest&, ResponseWriter& writer) {
        if (!writer.head(200, {{"Content-Length", "1000"}}) || !writer.write(std::string(10, 'x'))) return;
        // 10 bytes went out before the stall and 990 follow, which makes the 1000 announced.
        if (writer.stall()) writer.write(std::string(990, 'x'));
    };
}

// With 100 declared and 40 sent, the client has a valid head and waits for 60 bytes that do not
// come.
Handler drop_mid_body(std::size_t declared, std::size_t sent) {
    return [=](const RecordedRequest&, ResponseWriter& writer) {
        if (writer.head(200, {{"Content-Length", std::to_string(declared)}}) &&
            writer.write(std::string(sent, 'x')))
            writer.drop();
    };
}

// Sends in pieces so that a large body is not held in memory: 40000 bytes go as 16384, 16384 and
// 7232. A framing that matches neither test below adds no header, and the end of the connection
// then ends the body.
Handler body_of_size(std::size_t size, Framing framing) {
    return [=](const RecordedRequest&, ResponseWriter& writer) {
        const std::string piece(16 * 1024, 'x');
        net::HeaderList headers;
        if (framing == Framing::ContentLength) headers.emplace_back("Content-Length", std::to_string(size));
        if (framing == Framing::Chunked) headers.emplace_back("Transfer-Encoding", "chunked");
        if (!writer.head(200, headers)) return;
        for (std::size_t left = size; left > 0;) {
            const std::size_t n = std::min(left, piece.size());
            const std::string_view bytes(piece.data(), n);
            if (!(framing == Framing::Chunked ? writer.chunk(bytes) : writer.write(bytes))) return;
            left -= n;
        }
        if (framing == Framing::Chunked) writer.end_chunks();
    };
}

// Sends each frame as one chunk. Break cuts the stream without the closing chunk, so the client
// can tell it from a normal end; Stall sends that chunk only after release().
Handler event_stream(std::vector<std::string> frames, StreamEnd end) {
    return [=](const RecordedRequest&, ResponseWriter& writer) {
        if (!writer.head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}}))
            return;
        for (const std::string& frame : frames) {
            if (!writer.chunk(frame)) return;
        }
        if (end == StreamEnd::Break) return writer.drop();
        if (end == StreamEnd::Stall && !writer.stall()) return;
        writer.end_chunks();
    };
}

Handler chunked_text(int status, std::string body, net::HeaderList headers) {
    return [=](const RecordedRequest&, ResponseWriter& writer) {
        net::HeaderList all = headers;
        all.emplace_back("Transfer-Encoding", "chunked");
        if (!writer.head(status, all)) return;
        constexpr std::size_t kPiece = 16 * 1024;
        for (std::size_t at = 0; at < body.size(); at += kPiece) {
            // substr() shortens the last piece by itself: 20000 bytes go as 16384 and 3616.
            if (!writer.chunk(std::string_view(body).substr(at, kPiece))) return;
        }
        writer.end_chunks();
    };
}

// Derives the values from the owner so that they agree with each other: "u1" gives the session
// "s-u1", its userId "u1", and "token-u1" both inside the session and at the top level.
std::string session_payload(std::string_view owner, KeyOrder order) {
    const std::string id(owner);
    std::vector<std::pair<std::string, Json>> session = {
        {"id", "s-" + id},
        {"userId", id},
        {"expiresAt", "2030-01-01T00:00:00.000Z"},
        {"createdAt", "2026-01-01T00:00:00.000Z"},
        {"updatedAt", "2026-01-02T00:00:00.000Z"},
        {"token", "token-" + id},
        {"ipAddress", "203.0.113.7"},
    };
    std::vector<std::pair<std::string, Json>> user = {
        {"id", id},
        {"name", "User " + id},
        {"email", id + "@mail.example"},
        {"emailVerified", true},
        {"image", nullptr},
        {"createdAt", "2025-06-01T00:00:00.000Z"},
        {"updatedAt", "2025-06-02T00:00:00.000Z"},
        {"role", "member"},
    };
    auto object = [order](std::vector<std::pair<std::string, Json>> members) {
        // Applies to the two inner objects and to the outer one, since all three are built here.
        if (order == KeyOrder::Reversed) std::reverse(members.begin(), members.end());
        Json out = Json::object();
        for (auto& [key, value] : members)
            out[key] = std::move(value);
        return out;
    };
    std::vector<std::pair<std::string, Json>> top = {
        {"session", object(session)},
        {"user", object(user)},
        {"token", "token-" + id},
    };
    return object(std::move(top)).dump();
}

// The attributes are appended as they are and have to bring their own separator, for example ";
// Secure".
std::string session_set_cookie(std::string_view value, std::string_view attributes) {
    return "better-auth.session_token=" + std::string(value) + "; Path=/; HttpOnly; SameSite=Lax" +
           std::string(attributes);
}

Handler json_with_cookies(std::string body, std::vector<std::string> set_cookies) {
    net::HeaderList headers = {{"Content-Type", "application/json"}};
    // Each cookie gets a header of its own, because Set-Cookie values cannot be joined into one
    // comma-separated line.
    for (std::string& value : set_cookies)
        headers.emplace_back("Set-Cookie", std::move(value));
    return text(200, std::move(body), std::move(headers));
}

}  // namespace answers

}  // namespace korvane::test
