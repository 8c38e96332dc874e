// HTTP client on libcurl. One HttpClient per operation (the service layers never share one between
// operations, and no connection is ever reused); each send() opens a fresh connection.
//
// The client follows no redirect (a 3xx answer comes back as it is), decompresses nothing, keeps no
// cookies and sends no header of its own beyond the transport's (Host, Content-Length or
// Transfer-Encoding): libcurl's default Accept, Expect and form Content-Type are suppressed. TLS is
// checked against the system trust store unless the configuration names a CA bundle.
//
// Threads: send() and every Response call block the calling thread (a worker of the async runtime)
// while they drive the transfer. A stop token triggered from any other thread ends the blocked call
// promptly with NetErrorKind::Aborted: the wait wakes at once, it does not poll. A Response belongs
// to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "net/http_message.h"
#include "net/net_config.h"
#include "net/net_error.h"

namespace korvane::net {

class Transfer;

// An answer whose head (final status line and headers) has arrived; the body is read on demand, so
// a caller that stops reading holds the server back instead of buffering it.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();  // ends the transfer and closes the connection

    int status() const;
    // Final header block in arrival order with repeats; names lower-cased, values without the line
    // end and surrounding blanks, otherwise raw (bytes from 0x80 up included). Interim 1xx blocks
    // (100 Continue) are not included.
    const HeaderList& headers() const;
    // The announced Content-Length (first value, digits only; a larger number saturates).
    std::optional<std::uint64_t> content_length() const;
    // False for the answer to HEAD and for 1xx, 204 and 304 answers, which carry no body whatever
    // their Content-Length says.
    bool carries_body() const;

    // The next piece of the body, or nullopt at its end. Errors: ReadError, Timeout, Aborted,
    // CapExceeded. After an error every later call answers an error too.
    NetResult<std::optional<Bytes>> read_chunk(std::stop_token stop = {});
    // Appends the next part of the body to `out`, written there straight from the transfer, so a
    // large body is copied once; false at its end. Errors as read_chunk.
    NetResult<bool> read_into(Bytes& out, std::stop_token stop = {});
    // The whole (remaining) body.
    NetResult<Bytes> read_to_end(std::stop_token stop = {});

private:
    friend class HttpClient;
    explicit Response(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> m_transfer;
};

class HttpClient {
public:
    // Fails with Unavailable when libcurl cannot be loaded, lacks a function the client calls or
    // cannot be set up; the detail says why, as the one line on stderr did when it was first tried.
    static NetResult<HttpClient> create(const NetConfig& config, OperationTimeouts timeouts);

    // Sends the request and waits for the head of the answer. Errors: InvalidRequest (before anything
    // is sent), ConnectFailed, ConnectTimeout, Timeout, Tls, Aborted, BodySource, Transport.
    NetResult<Response> send(Request request, std::stop_token stop = {}) const;

    const OperationTimeouts& timeouts() const { return m_timeouts; }

private:
    HttpClient(NetConfig config, OperationTimeouts timeouts)
        : m_config(std::move(config)), m_timeouts(timeouts) {}
    NetConfig m_config;
    OperationTimeouts m_timeouts;
};

}  // namespace korvane::net
