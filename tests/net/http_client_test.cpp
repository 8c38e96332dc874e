// The HTTP client against the loopback fake service: what goes on the wire, what comes back, and how
// every failure is classified.
#include "net/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "korvane/build_config.h"
#include "support/fake_service.h"

namespace korvane::net {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::RecordedRequest;
using test::ResponseWriter;
namespace answers = test::answers;

// How long a request of these tests may take before it counts as hung, however slow the machine.
constexpr std::chrono::milliseconds kHang = 60s;

// Takes the bytes as they are, without checking an encoding, so a failed comparison shows readable
// text.
std::string text_of(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}
Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// A TCP port on loopback: listening (connections complete in the kernel, nobody ever answers) or
// closed again (connections are refused).
class RawPort {
public:
    // Closed keeps only the number of a port that was bound a moment ago; Listening keeps the
    // socket for the life of the object.
    enum class State { Listening, Closed };
    explicit RawPort(State state) {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The zeroed address asks for port 0, so bind lets the system pick a free port, and
        // getsockname then writes the chosen one back into the address. The length goes in as the
        // size of the buffer and comes back as the size used.
        socklen_t length = sizeof address;
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Without an accept call, a connection to the listening socket is still completed by the
        // system and then stays silent. After the close, nothing listens on the port and a
        // connection is refused.
        if (state == State::Listening) {
            ::listen(m_fd, 8);
        } else {
            ::close(m_fd);
            // Tells the destructor that there is nothing left to close; the old number may by then
            // belong to another descriptor.
            m_fd = -1;
        }
    }
    ~RawPort() {
        if (m_fd >= 0) ::close(m_fd);
    }
    std::string connect_to() const {
        return std::string(build_config::kServiceHost) + ":443:127.0.0.1:" + std::to_string(m_port);
    }

private:
    // The listening socket, owned by this object, or -1 when it holds none.
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// Gives every test its own fake service and a client configuration that leads to it. Tests change
// config and timeouts before they call send(), which reads both anew for each request.
class HttpClientTest : public ::testing::Test {
protected:
    std::string url(std::string_view path) const {
        return FakeService::origin_of(build_config::kServiceHost) + std::string(path);
    }

    // Makes a new client for the one request, so nothing carries over between calls. That client
    // is destroyed when this returns, and tests read the body afterwards, so a response has to
    // work without it. A failure to make the client comes back the same way as a failed request.
    NetResult<Response> send(Request request, std::stop_token stop = {}) {
        auto client = HttpClient::create(config, timeouts);
        if (!client) return Err(client.error());
        return client->send(std::move(request), stop);
    }

    // Fills in the URL only. The method stays at the default of Request, which the GET routes here
    // rely on, and the callers set the rest.
    Request get(std::string_view path) const {
        Request request;
        request.url = url(path);
        return request;
    }

    // Has to stay ahead of config: members are initialised in the order of declaration, and config
    // is taken from the service.
    FakeService service;
    NetConfig config = service.client_config();
    // Limits that only a hang reaches: an 8 MiB body through TLS takes seconds on a crowded machine.
    OperationTimeouts timeouts{kHang, kHang};
};

// The answer carries a repeated header, raw bytes above 0x7F and a tab, so it shows what the
// client changes and what it keeps. The query must reach the service as part of the target.
TEST_F(HttpClientTest, ReportsFinalHeadInOrderWithRepeats) {
    service.route("GET", "/api/head", [](const RecordedRequest&, ResponseWriter& writer) {
        // An interim block first: only the final block counts.
        writer.write("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n");
        writer.send(200, "hello",
                    {{"Content-Type", "text/plain"},
                     {"Set-Cookie", "a=1"},
                     {"Cache-Control", "no-store"},
                     {"Set-Cookie", "b=2"},
                     {"X-Raw", "caf\xC3\xA9\t end"}});
    });
    auto response = send(get("/api/head?x=1"));
    ASSERT_TRUE(response) << to_string(response.error().kind);
    EXPECT_EQ(response->status(), 200);
    // Names come back in lower case; values are kept byte for byte, and the two cookies stay in
    // their places instead of being merged. The length at the end is that of "hello", and the
    // interim header is absent.
    const HeaderList expected = {{"content-type", "text/plain"}, {"set-cookie", "a=1"},
                                 {"cache-control", "no-store"},  {"set-cookie", "b=2"},
                                 {"x-raw", "caf\xC3\xA9\t end"}, {"content-length", "5"}};
    EXPECT_EQ(response->headers(), expected);
    // The lookup ignores case: it asks for "Set-Cookie" while the list holds "set-cookie".
    EXPECT_EQ(header_values(response->headers(), "Set-Cookie"),
              (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_EQ(response->content_length(), 5u);
    EXPECT_TRUE(response->carries_body());
    auto body = response->read_to_end();
    ASSERT_TRUE(body);
    EXPECT_EQ(text_of(*body), "hello");
    ASSERT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.requests()[0].target, "/api/head?x=1");
}

// Libcurl adds headers of its own accord, such as Accept, and Expect for large bodies. The test
// sorts out the two that the message itself needs, host and content-length, and requires the rest
// to equal the given list, with its order, repeats, empty value and raw bytes.
TEST_F(HttpClientTest, SendsExactlyTheGivenHeadersAndNothingOfItsOwn) {
    service.route("", "/api/echo", answers::echo());
    const HeaderList given = {{"content-type", "application/json"},
                              {"x-trpc-source", "one"},
                              {"Cookie", "a=1; b=2"},
                              {"x-trpc-source", "two"},
                              {"x-empty", ""},
                              {"x-raw", "\xE9\tv"}};
    // A body over 1 MiB would make libcurl ask for 100-continue on its own.
    const std::string big(2 * 1024 * 1024 + 3, 'b');
    // The methods come with and without a body, including a HEAD that has one, since libcurl has a
    // separate mode for each of these and could alter the method or drop the body.
    static const struct {
        const char* method;
        bool with_body;
        bool with_headers;
    } cases[] = {{"GET", false, false}, {"GET", false, true},  {"POST", true, true}, {"POST", true, false},
                 {"HEAD", false, true}, {"HEAD", true, false}, {"PUT", true, true}};
    std::size_t sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + (c.with_body ? " with body" : "") +
                     (c.with_headers ? " with headers" : ""));
        Request request = get("/api/echo");
        request.method = c.method;
        if (c.with_headers) request.headers = given;
        if (c.with_body) request.body = bytes_of(big);
        auto response = send(std::move(request));
        ASSERT_TRUE(response) << to_string(response.error().kind);
        EXPECT_EQ(response->status(), 200);
        ASSERT_TRUE(response->read_to_end());
        // Exactly one more request per pass, so a silent second try would be noticed, and back()
        // below is the request of this pass.
        ASSERT_EQ(service.requests().size(), ++sent);
        const RecordedRequest recorded = service.requests().back();
        EXPECT_EQ(recorded.method, c.method);
        HeaderList own;
        for (const auto& [name, value] : recorded.headers) {
            if (header_name_equals(name, "host")) {
                EXPECT_EQ(value, build_config::kServiceHost);
            } else if (header_name_equals(name, "content-length")) {
                // A request without a body must not announce one, not even with a length of 0.
                // With a body the value is 2 * 1024 * 1024 + 3 = 2097155.
                EXPECT_TRUE(c.with_body);
                EXPECT_EQ(value, std::to_string(big.size()));
            } else {
                own.emplace_back(name, value);
            }
        }
        // Anything the client added by itself would be left over here, so a pass without headers
        // expects an empty list.
        EXPECT_EQ(own, c.with_headers ? given : HeaderList{});
        if (c.with_body) {
            EXPECT_EQ(recorded.body, big);
        }
    }
}

TEST_F(HttpClientTest, EmptyBodyIsSentAsEmptyAndAbsentBodyNotAtAll) {
    service.route("POST", "/api/echo", answers::echo());
    Request request = get("/api/echo");
    request.method = "POST";
    // A body that is set but empty differs from one that was never set: it is announced with a
    // length of 0.
    request.body = Bytes{};
    auto response = send(std::move(request));
    ASSERT_TRUE(response);
    ASSERT_TRUE(service.wait_for_requests(1));
    EXPECT_EQ(service.requests()[0].header("content-length"), "0");
    // Libcurl gives a POST a form content type unless told otherwise, so the client has to
    // suppress it.
    EXPECT_FALSE(service.requests()[0].has_header("content-type"));
}

// Sends the same 100,000 bytes once with a declared length and once without. The first must arrive
// with a content-length, the second in chunks, as its end is known only when the supplier says so.
TEST_F(HttpClientTest, StreamsRequestBodyFromSupplier) {
    service.route("", "/upload", answers::echo());
    const std::string payload(100'000, 'p');
    for (bool declared : {true, false}) {
        SCOPED_TRACE(declared ? "declared length" : "chunked");
        // Belongs to one pass: the supplier below holds it by reference and moves it on, so the
        // second upload has to begin again at 0.
        std::size_t offset = 0;
        Request request = get("/upload");
        request.method = declared ? "PUT" : "POST";
        // An empty value has to be sent as an empty header. Libcurl reads a plain "Name:" as a
        // wish to leave the header out, so this needs separate treatment in the client.
        request.headers = {{"Content-Type", ""}};
        request.streamed_body =
            StreamedBody{[&](std::span<std::uint8_t> buffer) -> Result<std::size_t> {
                             // Hands over as much as the buffer takes and never more than is left.
                             // Once offset reaches 100,000 this gives 0, which ends the body.
                             const std::size_t n = std::min(buffer.size(), payload.size() - offset);
                             std::copy_n(payload.data() + offset, n, buffer.data());
                             offset += n;
                             return n;
                         },
                         declared ? std::optional<std::uint64_t>(payload.size()) : std::nullopt};
        auto response = send(std::move(request));
        ASSERT_TRUE(response) << to_string(response.error().kind);
        auto body = response->read_to_end();
        ASSERT_TRUE(body);
        EXPECT_EQ(body->size(), payload.size());
        const RecordedRequest recorded = service.requests().back();
        EXPECT_EQ(recorded.body, payload);
        EXPECT_EQ(recorded.header("content-type"), "");
        // Libcurl may ask for 100-continue by itself on an upload, and that header would be one
        // the caller never gave.
        EXPECT_FALSE(recorded.has_header("expect"));
        if (declared) {
            EXPECT_EQ(recorded.header("content-length"), std::to_string(payload.size()));
        } else {
            EXPECT_EQ(recorded.header("transfer-encoding"), "chunked");
        }
    }
}

// The supplier breaks off before the first of its 10 declared bytes. The error must point at the
// source of the body, so that the caller does not take it for a fault of the network.
TEST_F(HttpClientTest, FailingSupplierFailsTheRequest) {
    service.route("PUT", "/upload", answers::echo());
    Request request = get("/upload");
    request.method = "PUT";
    request.streamed_body =
        StreamedBody{[](std::span<std::uint8_t>) -> Result<std::size_t> { return Err("gone"); }, 10};
    auto response = send(std::move(request));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, NetErrorKind::BodySource);
}

TEST_F(HttpClientTest, RedirectIsHandedBackNotFollowed) {
    service.route("GET", "/api/attachments/view", answers::redirect(302, url("/elsewhere")));
    // This route exists so that a followed redirect would succeed with a 200 and be seen in the
    // status and in the number of requests.
    service.route("GET", "/elsewhere", answers::text(200, "followed"));
    auto response = send(get("/api/attachments/view?key=a"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status(), 302);
    EXPECT_EQ(first_header(response->headers(), "location"), url("/elsewhere"));
    ASSERT_TRUE(response->read_to_end());
    EXPECT_EQ(service.requests().size(), 1u);
}

// The length in an answer to HEAD describes the body that is left out. The client has to report
// 12345 and still end the body at once, without waiting for those bytes or calling the answer cut
// short.
TEST_F(HttpClientTest, HeadAnswerCarriesNoBody) {
    service.route("HEAD", "/api/trpc/x", [](const RecordedRequest&, ResponseWriter& writer) {
        writer.head(200, {{"Content-Length", "12345"}});
    });
    auto response = send([&] {
        Request request = get("/api/trpc/x");
        request.method = "HEAD";
        return request;
    }());
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->carries_body());
    EXPECT_EQ(response->content_length(), 12345u);
    auto body = response->read_to_end();
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->empty());
}

// The cap is inclusive: 70,000 bytes pass and 70,001 fail. Only one of the three framings states
// the size in advance; with the other two the client finds out by counting.
TEST_F(HttpClientTest, BodyCapAllowsExactlyTheCap) {
    constexpr std::size_t kCap = 70'000;
    static const struct {
        answers::Framing framing;
        const char* name;
    } framings[] = {{answers::Framing::ContentLength, "content-length"},
                    {answers::Framing::Chunked, "chunked"},
                    {answers::Framing::UntilClose, "until close"}};
    for (const auto& f : framings) {
        for (std::size_t size : {kCap, kCap + 1}) {
            SCOPED_TRACE(std::string(f.name) + " " + std::to_string(size));
            service.route("GET", "/big", answers::body_of_size(size, f.framing));
            Request request = get("/big");
            request.response_body_cap = kCap;
            auto response = send(std::move(request));
            // The head is handed over even when the declared length is already above the cap; the
            // failure belongs to reading the body.
            ASSERT_TRUE(response);
            auto body = response->read_to_end();
            if (size == kCap) {
                ASSERT_TRUE(body) << to_string(body.error().kind);
                EXPECT_EQ(body->size(), kCap);
            } else {
                ASSERT_FALSE(body);
                EXPECT_EQ(body.error().kind, NetErrorKind::CapExceeded);
            }
        }
    }
}

// A body over the cap must fail with CapExceeded however it is framed and read, large bodies included
// (they fill the client's buffer, so libcurl is paused and resumed on the way).
TEST_F(HttpClientTest, BodyOverTheCapFailsOnEveryReadPath) {
    // The two ways to read a body: read_chunk until it ends, or read_to_end in one call. Both have
    // to notice the extra byte.
    enum class Read { PieceByPiece, ToEnd };
    static const struct {
        std::size_t cap;
        answers::Framing framing;
        Read read;
        const char* name;
    } cases[] = {
        {1u << 20, answers::Framing::Chunked, Read::ToEnd, "1 MiB chunked to end"},
        {1u << 20, answers::Framing::Chunked, Read::PieceByPiece, "1 MiB chunked by piece"},
        {8u << 20, answers::Framing::Chunked, Read::ToEnd, "8 MiB chunked to end"},
        {8u << 20, answers::Framing::Chunked, Read::PieceByPiece, "8 MiB chunked by piece"},
        {8u << 20, answers::Framing::ContentLength, Read::PieceByPiece, "8 MiB content-length by piece"},
        {8u << 20, answers::Framing::UntilClose, Read::PieceByPiece, "8 MiB until close by piece"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One byte more than the cap, so 1048577 or 8388609 bytes. The excess is in the very last
        // piece, where it is easiest to miss.
        service.route("GET", "/big", answers::body_of_size(c.cap + 1, c.framing));
        Request request = get("/big");
        request.response_body_cap = c.cap;
        auto response = send(std::move(request));
        ASSERT_TRUE(response);
        // Stays empty if the body ends normally, and the check after the loop then fails with the
        // number of bytes read.
        std::optional<NetError> error;
        std::size_t total = 0;
        if (c.read == Read::ToEnd) {
            auto body = response->read_to_end();
            if (body)
                total = body->size();
            else
                error = body.error();
        } else {
            while (true) {
                auto piece = response->read_chunk();
                if (!piece) {
                    error = piece.error();
                    // Once failed, the body stays failed.
                    auto again = response->read_chunk();
                    ASSERT_FALSE(again);
                    EXPECT_EQ(again.error().kind, NetErrorKind::CapExceeded);
                    break;
                }
                // A piece without a value marks the regular end of the body, which is the wrong
                // outcome here.
                if (!*piece) break;
                total += (*piece)->size();
            }
        }
        ASSERT_TRUE(error) << "ended normally after " << total << " bytes";
        EXPECT_EQ(error->kind, NetErrorKind::CapExceeded);
        // The pieces handed out before the failure must not go beyond the cap either.
        EXPECT_LE(total, c.cap);
    }
}

// The byte over the cap arrives while the client holds libcurl paused with a full buffer: the whole
// body sits in the socket before the first read, so one pass of libcurl fills the buffer, pauses on
// the last piece and reads the end of the body before that piece is handed over.
TEST_F(HttpClientTest, BodyOverTheCapHeldBackByAPauseStillFails) {
    constexpr std::size_t kPiece = 16 * 1024;
    // 16 * 16384 = 262144 bytes. The service sends exactly that many and then a single "x", so the
    // buffer is full when the byte over the cap arrives.
    constexpr std::size_t kCap = 16 * kPiece;  // the client's whole buffer
    static const struct {
        bool piece_by_piece;
        const char* name;
    } cases[] = {{false, "to end"}, {true, "piece by piece"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared with the handler, which stays registered with the service and runs on the
        // service's side, so the promise must not depend on this pass of the loop still being
        // there.
        auto all_sent = std::make_shared<std::promise<void>>();
        std::future<void> sent = all_sent->get_future();
        service.route("GET", "/big", [all_sent](const test::RecordedRequest&, test::ResponseWriter& writer) {
            if (!writer.head(200, {{"Transfer-Encoding", "chunked"}})) return;
            const std::string piece(kPiece, 'x');
            for (std::size_t i = 0; i < kCap / kPiece; ++i) {
                if (!writer.chunk(piece)) return;
            }
            // Set only when the last byte and the closing chunk have been written; a write that
            // fails leaves the promise open, and the wait below reports it.
            if (writer.chunk("x") && writer.end_chunks()) all_sent->set_value();
        });
        Request request = get("/big");
        request.response_body_cap = kCap;
        auto response = send(std::move(request));
        ASSERT_TRUE(response);
        // Nothing may be read before this point. An early read would make room in the buffer, and
        // the pause that this test is about might not happen.
        ASSERT_EQ(sent.wait_for(kHang), std::future_status::ready);
        std::size_t total = 0;
        std::optional<NetError> error;
        if (!c.piece_by_piece) {
            auto body = response->read_to_end();
            if (body)
                total = body->size();
            else
                error = body.error();
        } else {
            // Ends with the first error, or by the break at a regular end, which leaves error
            // empty and fails the check below.
            while (!error) {
                auto piece = response->read_chunk();
                if (!piece)
                    error = piece.error();
                else if (!*piece)
                    break;
                else
                    total += (*piece)->size();
            }
        }
        ASSERT_TRUE(error) << "ended normally after " << total << " bytes";
        EXPECT_EQ(error->kind, NetErrorKind::CapExceeded);
    }
}

TEST_F(HttpClientTest, ReadsStreamPieceByPiece) {
    service.route("GET", "/api/sync/events",
                  answers::event_stream({"event: ping\ndata: 1\n\n", "event: ping\ndata: 2\n\n"},
                                        answers::StreamEnd::Close));
    auto response = send(get("/api/sync/events"));
    ASSERT_TRUE(response);
    EXPECT_EQ(first_header(response->headers(), "content-type"), "text/event-stream");
    // How the stream is divided into pieces is not fixed, so the pieces are joined before they are
    // compared.
    std::string all;
    while (true) {
        auto piece = response->read_chunk();
        ASSERT_TRUE(piece);
        if (!*piece) break;
        all += text_of(**piece);
    }
    EXPECT_EQ(all, "event: ping\ndata: 1\n\nevent: ping\ndata: 2\n\n");
}

TEST_F(HttpClientTest, PullsALargeBodyInBoundedPiecesWithoutLosingBytes) {
    // 8388615 bytes; the odd 7 keep the end from falling on a round buffer boundary. This is far
    // more than the client holds at once, so the transfer has to pause and resume many times.
    constexpr std::size_t kSize = 8 * 1024 * 1024 + 7;
    service.route("GET", "/big", answers::body_of_size(kSize, answers::Framing::ContentLength));
    auto response = send(get("/big"));
    ASSERT_TRUE(response);
    std::size_t total = 0;
    while (true) {
        auto piece = response->read_chunk();
        ASSERT_TRUE(piece);
        if (!*piece) break;
        // The client buffers at most a few hundred KiB for a caller that reads slowly.
        EXPECT_LE((*piece)->size(), 512u * 1024u);
        // The filler is the same byte throughout, so this finds foreign bytes, while the total
        // below finds lost or repeated ones.
        EXPECT_TRUE(std::all_of((*piece)->begin(), (*piece)->end(), [](std::uint8_t b) { return b == 'x'; }));
        total += (*piece)->size();
    }
    EXPECT_EQ(total, kSize);
}

// In both cases the head arrives whole, so send succeeds and the cut shows up only while reading.
// The bytes received so far must not be returned as if they were the complete body. One answer
// falls short of its declared length, the other breaks off before the end of its stream.
TEST_F(HttpClientTest, ConnectionCutMidBodyIsReadError) {
    static const struct {
        const char* name;
        test::Handler handler;
    } cases[] = {{"short content-length", answers::drop_mid_body(1000, 10)},
                 {"broken stream", answers::event_stream({"data: x\n\n"}, answers::StreamEnd::Break)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.route("GET", "/cut", c.handler);
        auto response = send(get("/cut"));
        ASSERT_TRUE(response);
        auto body = response->read_to_end();
        ASSERT_FALSE(body);
        EXPECT_EQ(body.error().kind, NetErrorKind::ReadError);
    }
}

// Control bytes in a value and characters outside the token set in a name are refused before
// anything is sent. A line break would otherwise begin a header of its own, as the "Injected" case
// shows. The tab and the bytes above 0x7F that the earlier test sends remain allowed.
TEST_F(HttpClientTest, RefusesHeadersThatCannotBeSent) {
    static const struct {
        const char* name;
        std::string header_name;
        // A std::string so that it can hold a NUL: that case gives the length 3 explicitly, since
        // a plain literal would end after the "v".
        std::string header_value;
    } cases[] = {{"CR LF in value", "x-a", "v\r\nInjected: 1"},
                 {"LF in value", "x-a", "v\nw"},
                 {"CR in value", "x-a", "v\rw"},
                 {"NUL in value", "x-a", std::string("v\0w", 3)},
                 {"control byte in value", "x-a", "v\x01"},
                 {"DEL in value", "x-a", "v\x7F"},
                 {"empty name", "", "v"},
                 {"space in name", "x a", "v"},
                 {"colon in name", "x:a", "v"},
                 {"LF in name", "x\na", "v"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request = get("/api/trpc/x");
        // A valid header comes first, so the check has to go through the whole list.
        request.headers = {{"accept", "ok"}, {c.header_name, c.header_value}};
        auto response = send(std::move(request));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, NetErrorKind::InvalidRequest);
    }
    // Counted once after all the cases: not one of them may have reached the service.
    EXPECT_TRUE(service.requests().empty());
}

TEST_F(HttpClientTest, ClassifiesConnectionFailures) {
    // Connections to this port succeed, so the wait begins in the TLS handshake. The expected
    // ConnectTimeout shows that the handshake counts towards the connect limit.
    RawPort silent(RawPort::State::Listening);
    RawPort closed(RawPort::State::Closed);
    // An authority that did not sign the service's certificate. A client that trusts only this one
    // must refuse the service although the host name is right.
    test::TestCa other_ca({"localhost", build_config::kServiceHost});

    static const struct {
        const char* name;
        const char* url;  // a path on the service host, or a whole URL
        const RawPort* port;
        bool wrong_ca;
        NetErrorKind expected;
    } cases[] = {
        {"nothing listens", "/", &closed, false, NetErrorKind::ConnectFailed},
        {"TLS never answered", "/", &silent, false, NetErrorKind::ConnectTimeout},
        {"unknown CA", "/", nullptr, true, NetErrorKind::Tls},
        {"name not in certificate", "https://127.0.0.2/", nullptr, false, NetErrorKind::Tls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken afresh for every case, so that a port or a CA set by the case before does not
        // remain.
        config = service.client_config();
        // Replaces the whole list, including the entry that leads to the service, and therefore
        // has to come before the push_back below.
        if (c.port) config.connect_to = {c.port->connect_to()};
        if (c.wrong_ca) config.ca_bundle_path = other_ca.bundle_path();
        // 127.0.0.2 is loopback too, and the certificate names only 127.0.0.1.
        config.connect_to.push_back("127.0.0.2:443:127.0.0.1:" + std::to_string(service.port()));
        // Only the silent port's case ends at a limit, the connect limit, since nothing ever answers
        // there; the others end on their own.
        timeouts = c.port == &silent ? OperationTimeouts{kHang, 300ms} : OperationTimeouts{kHang, kHang};
        Request request = get(c.url);
        // get() has put the origin of the service in front, so a case with a whole URL has to
        // overwrite the result.
        if (std::string_view(c.url).starts_with("https:")) request.url = c.url;
        auto response = send(std::move(request));
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, c.expected) << response.error().detail;
    }
}

// The whole operation's limit running out once the connection stands is a Timeout, before the head
// or in the body. The limit must outlast the connection, however long the machine takes to make it:
// it starts short and doubles until a try got through before it ran out (the request reached the
// service, or the head came), and that try is the one judged.
TEST_F(HttpClientTest, ALimitReachedAfterTheConnectionIsATimeout) {
    service.route("GET", "/slow-head", answers::stall_before_head());
    service.route("GET", "/slow-body", answers::stall_after_head());
    // Tells whether a request with exactly this target has reached the service, which proves that
    // the connection stood before the limit ran out.
    const auto arrived = [&](const std::string& target) {
        const std::vector<RecordedRequest> requests = service.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [&](const RecordedRequest& request) { return request.target == target; });
    };
    static const struct {
        const char* name;
        const char* path;
        bool on_body;
    } cases[] = {{"head never comes", "/slow-head", false}, {"body stalls", "/slow-body", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool judged = false;
        std::string last;
        // The limits tried are 500, 1000, 2000 and so on up to 32000 ms; the next, 64000, is above
        // the 60000 of kHang and ends the loop. On a fast machine the first try is enough.
        for (std::chrono::milliseconds limit = 500ms; !judged && limit <= kHang; limit *= 2) {
            // The connect limit stays at kHang, so the limit for the whole operation is the one
            // that runs out.
            timeouts = {limit, kHang};
            // The limit in the query makes the target unique, so a request from an earlier try
            // that arrives late is not taken for this one. The route matches on the path alone.
            const std::string target = std::string(c.path) + "?limit=" + std::to_string(limit.count());
            auto response = send(get(target));
            if (c.on_body) {
                if (!response) {  // the head came after the limit
                    last = response.error().detail;
                    continue;
                }
                auto body = response->read_to_end();
                ASSERT_FALSE(body);
                EXPECT_EQ(body.error().kind, NetErrorKind::Timeout) << body.error().detail;
            } else {
                // A head that never comes means that send fails in every try. Whether the failure
                // counts depends on how far the request got.
                ASSERT_FALSE(response);
                if (!arrived(target)) {  // the limit ran out before the request was sent
                    last = response.error().detail;
                    continue;
                }
                EXPECT_EQ(response.error().kind, NetErrorKind::Timeout) << response.error().detail;
            }
            judged = true;
        }
        // If every try ended before it got through, nothing has been checked, and that must not
        // pass as a success.
        EXPECT_TRUE(judged) << "no try got through within " << kHang.count() << " ms: " << last;
    }
}

TEST_F(HttpClientTest, KeepsNoCookiesBetweenRequests) {
    service.route("GET", "/api/auth/get-session",
                  answers::text(200, "{}", {{"Set-Cookie", "better-auth.session_token=t; Path=/"}}));
    // Both requests go through this one client, unlike in the tests that use send(). With a new
    // client each time, a cookie kept inside it could never show.
    auto client = HttpClient::create(config, timeouts);
    ASSERT_TRUE(client);
    for (int i = 0; i < 2; ++i) {
        auto response = client->send(get("/api/auth/get-session"));
        ASSERT_TRUE(response);
        ASSERT_TRUE(response->read_to_end());
    }
    ASSERT_EQ(service.requests().size(), 2u);
    EXPECT_FALSE(service.requests()[1].has_header("cookie"));
}

// Stops a request once while it waits for the head and once while it waits for the body, and
// expects both to end as Aborted soon after.
TEST_F(HttpClientTest, StopEndsAWaitPromptly) {
    timeouts = {};  // no limits at all: only the stop can end these waits
    service.route("GET", "/slow-head", answers::stall_before_head());
    service.route("GET", "/slow-body", answers::stall_after_head());
    for (const char* path : {"/slow-head", "/slow-body"}) {
        SCOPED_TRACE(path);
        std::stop_source stop;
        // The service goes on counting over both paths, so the wait below is for one more than
        // before: 1 on the first pass and 2 on the second.
        const std::size_t before = service.requests().size();
        // The same token goes to send and to the read, so the stop works wherever the request is
        // waiting. On the slow body it may still catch send before the head is there, with the
        // same result.
        auto pending = std::async(std::launch::async, [&]() -> NetResult<Bytes> {
            auto response = send(get(path), stop.get_token());
            if (!response) return Err(response.error());
            return response->read_to_end(stop.get_token());
        });
        // The stop must meet a request that is already under way; one made earlier would only show
        // that a stopped token is refused.
        ASSERT_TRUE(service.wait_for_requests(before + 1));
        const auto stopped_at = std::chrono::steady_clock::now();
        stop.request_stop();
        // Waits with a limit before get() is called, since get() itself would block for as long as
        // the request hangs.
        ASSERT_EQ(pending.wait_for(kHang), std::future_status::ready);
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 2s);
        auto result = pending.get();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, NetErrorKind::Aborted);
    }
}

}  // namespace
}  // namespace korvane::net
