// The stream task against the fake service: the request it sends, status and Content-Type rules,
// events delivered in order, the silent end after reconnect or capacity, parser errors, the body's
// end or a broken connection, an identity change mid-stream, and an abort while it waits.
#include "session/sync_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session/bridge_request.h"
#include "sync_fixture.h"

namespace korvane::session::testing {
namespace {

using test::RecordedRequest;
using test::ResponseWriter;
using test::answers::StreamEnd;
namespace answers = test::answers;

using Messages = std::vector<std::string>;

// The first message expected on each channel whose answer passes the status and Content-Type
// checks; an answer refused there yields its error message alone.
constexpr const char* kOpen = R"({"event":"open"})";

// The tests compare whole strings, so the key order here is part of the expectation.
// "DESKTOP_SYNC_EOF" with false gives {"event":"error","closed":false,"code":"DESKTOP_SYNC_EOF"}.
// Nothing is escaped, so `code` must not contain quotes or backslashes.
std::string error_message(const std::string& code, bool closed) {
    return std::string(R"({"event":"error","closed":)") + (closed ? "true" : "false") + R"(,"code":")" +
           code + "\"}";
}

// A 200 event stream with the given Content-Type header lines, then `frames` and a proper end.
test::Handler stream_with_head(net::HeaderList content_type, std::vector<std::string> frames) {
    // Captured by value, because the handler runs after this function has returned and its
    // parameters are gone.
    return [=](const RecordedRequest&, ResponseWriter& writer) {
        // The captured list is const inside the lambda, so a copy takes the extra header.
        // Appending keeps the caller's Content-Type lines first and in their given order.
        net::HeaderList head = content_type;
        head.emplace_back("Transfer-Encoding", "chunked");
        if (!writer.head(200, head)) return;
        for (const std::string& frame : frames) {
            if (!writer.chunk(frame)) return;
        }
        writer.end_chunks();
    };
}

// Tests either call run_stream, when the stream ends without further help, or subscribe by hand,
// when they must act while it is still open.
class SyncStreamTest : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        // The check is itself a request to the service, so the request log is not empty when a
        // test body begins.
        verify_session();
    }

    // Subscribes on a fresh channel and waits until the stream has ended by itself.
    Messages run_stream(const test::Handler& handler) {
        // Table tests call this once per row, each time putting their own handler on the same
        // route.
        m_service.route("GET", "/api/sync/events", handler);
        // Incremented before use, so the first run gets channel 1 and id "s1". A new number per
        // run keeps one row's messages out of the next row's result.
        const std::uint64_t channel = ++m_channel;
        const std::string id = "s" + std::to_string(channel);
        headless::Answer answer = subscribe(id, channel);
        EXPECT_TRUE(answer.ok()) << answer.error_text();
        // Both waits come before the messages are read, or a late one could be missed. They are
        // EXPECT checks because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(wait_until([&] { return !is_live(id); })) << "the stream did not end";
        EXPECT_TRUE(wait_idle());
        return messages(channel);
    }

    std::uint64_t m_channel = 0;
};

TEST_F(SyncStreamTest, SendsTheIdentitysCookiesAndDeliversEventsInOrder) {
    // Not a session cookie: it goes along without changing the verified session.
    ASSERT_TRUE(jar().set(session_cookie("x", "other")).has_value());
    // The chunks combine a byte order mark, CRLF line ends, a comment line and a field name cut in
    // two ("da" + "ta: 1"). The two data lines join to "1\n2", the unnamed event yields no
    // message, and the last event is lost because no blank line ends it.
    const Messages got =
        run_stream(answers::event_stream({"\xEF\xBB\xBF"
                                          "event: changed\r\ndata: {\"thing\":\"\xE4\xBD\xA0\"}\r\n\r\n",
                                          ": keep-alive\n\nretry: 500\nevent: ping\nda",
                                          "ta: 1\ndata: 2\n\ndata: unnamed\n\nevent: ping\ndata: cut"},
                                         StreamEnd::Close));
    // The raw strings are interrupted for the character's bytes, since \x escapes are not
    // interpreted inside them. The requested retry of 500 is expected as 1000.
    EXPECT_EQ(got, (Messages{kOpen,
                             R"({"event":"changed","data":"{\"thing\":\")"
                             "\xE4\xBD\xA0"
                             R"(\"}"})",
                             R"({"event":"retry","retryMs":1000})", R"({"event":"ping","data":"1\n2"})",
                             error_message("DESKTOP_SYNC_EOF", false)}));

    // Filtered by path because the session check is in the same log.
    std::vector<RecordedRequest> sent;
    for (const auto& request : m_service.requests()) {
        if (request.path == "/api/sync/events") sent.push_back(request);
    }
    // Must stop the test on failure, as the lines below index sent[0].
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/api/sync/events");
    EXPECT_EQ(sent[0].header("cookie"), "better-auth.session_token=T1; other=x");
    EXPECT_EQ(sent[0].header("accept"), "text/event-stream");
    EXPECT_EQ(sent[0].header("origin"), bridge_origin_header());
}

// 201 is grouped with the server errors and may be retried, although it is a success status, while
// 204 and 302 close the stream just as 400 and 404 do.
TEST_F(SyncStreamTest, StatusDecidesTheEnd) {
    static const struct {
        int status;
        const char* code;
        bool closed;
    } cases[] = {
        {204, "DESKTOP_SYNC_CLOSED", true},          {302, "DESKTOP_SYNC_CLOSED", true},
        {400, "DESKTOP_SYNC_CLOSED", true},          {404, "DESKTOP_SYNC_CLOSED", true},
        {201, "DESKTOP_SYNC_UNAVAILABLE", false},    {503, "DESKTOP_SYNC_UNAVAILABLE", false},
        {500, "DESKTOP_SYNC_UNAVAILABLE", false},    {403, "DESKTOP_REMOTE_AUTH_REJECTED", true},
        {401, "DESKTOP_REMOTE_AUTH_REJECTED", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Needed in each round: the 403 row clears the verified flag, and the 401 row after it
        // could not subscribe without a new check.
        verify_session();
        // The Content-Type is valid in each row, so the status alone causes the error.
        EXPECT_EQ(run_stream(answers::text(c.status, "", {{"Content-Type", "text/event-stream"}})),
                  Messages{error_message(c.code, c.closed)});
        const bool rejected = c.status == 401 || c.status == 403;
        // Only 401 and 403 withdraw the verification; after the other statuses the session stays
        // usable.
        EXPECT_EQ(*http_state().data().with_lock(
                      [](HttpStateData& d) { return d.qualification->remote_auth_verified; }),
                  !rejected);
    }
}

// What precedes the first semicolon counts, without surrounding spaces and tabs and with case
// respected: " \ttext/event-stream \t;x" passes, "TEXT/EVENT-STREAM" does not.
TEST_F(SyncStreamTest, ContentTypeMustBeExactlyTheEventStream) {
    static const struct {
        net::HeaderList head;
        bool accepted;
    } cases[] = {
        {{{"Content-Type", "text/event-stream"}}, true},
        {{{"Content-Type", "text/event-stream; charset=utf-8"}}, true},
        {{{"Content-Type", " \ttext/event-stream \t;x"}}, true},
        {{{"Content-Type", "TEXT/EVENT-STREAM"}}, false},
        {{{"Content-Type", "text/plain"}}, false},
        {{{"Content-Type", "text/event-stream\xC3\xA9"}}, false},
        {{{"Content-Type", ""}}, false},
        {{}, false},
        // Only the first value counts.
        {{{"Content-Type", "text/html"}, {"Content-Type", "text/event-stream"}}, false},
    };
    for (const auto& c : cases) {
        // The row without headers has no first element to name.
        SCOPED_TRACE(c.head.empty() ? "(none)" : c.head[0].second);
        // The same complete event is sent in each row, so a refused type also shows that neither
        // the open message nor the event gets out.
        const Messages got = run_stream(stream_with_head(c.head, {"event: ping\ndata: x\n\n"}));
        if (c.accepted) {
            EXPECT_EQ(got, (Messages{kOpen, R"({"event":"ping","data":"x"})",
                                     error_message("DESKTOP_SYNC_EOF", false)}));
        } else {
            EXPECT_EQ(got, Messages{error_message("DESKTOP_SYNC_CONTENT_TYPE_INVALID", true)});
        }
    }
    // Called directly, so that HTTP header parsing cannot alter the value first. In the last case
    // nothing stands before the semicolon, and the type after it does not count.
    EXPECT_TRUE(is_event_stream_content_type("\ttext/event-stream"));
    EXPECT_FALSE(is_event_stream_content_type("text/event-stream\x01"));
    EXPECT_FALSE(is_event_stream_content_type(" ; text/event-stream"));
}

// Rows with StreamEnd::Stall never finish the body, so run_stream returns only if the client ends
// the stream itself. The oversized frame is 12 + 65,531 = 65,543 bytes without a blank line, while
// its second chunk alone stays below 65,536.
TEST_F(SyncStreamTest, EndsByTheStreamsContent) {
    // Two complete events that would be delivered on their own; the UTF-8 row puts the bad byte in
    // the same chunk to show that they are lost with it.
    const std::string two_events = "event: ping\ndata: a\n\nevent: changed\ndata: b\n\n";
    static const struct {
        const char* name;
        std::vector<std::string> frames;
        StreamEnd end;
        Messages after_open;
    } cases[] = {
        {"reconnect ends silently",
         {"event: ping\ndata: a\n\nevent: reconnect\ndata: r\n\nevent: ping\ndata: b\n\n"},
         StreamEnd::Stall,
         {R"({"event":"ping","data":"a"})", R"({"event":"reconnect","data":"r"})"}},
        {"capacity ends silently",
         {"event: capacity\ndata: full\n\n", "event: ping\ndata: b\n\n"},
         StreamEnd::Stall,
         {R"({"event":"capacity","data":"full"})"}},
        {"invalid UTF-8 drops the chunk's events",
         {two_events + "data: \xFF\n"},
         StreamEnd::Stall,
         {error_message("DESKTOP_SYNC_INVALID_UTF8", true)}},
        {"oversized frame",
         {"event: ping\n", std::string(65'530, ':') + "\n"},
         StreamEnd::Stall,
         {error_message("DESKTOP_SYNC_FRAME_TOO_LARGE", true)}},
        {"broken connection",
         {"event: ping\ndata: a\n\n"},
         StreamEnd::Break,
         {R"({"event":"ping","data":"a"})", error_message("DESKTOP_NETWORK_FAILED", false)}},
        {"end of body drops the unfinished event",
         {"event: ping\ndata: a\n"},
         StreamEnd::Close,
         {error_message("DESKTOP_SYNC_EOF", false)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Messages expected{kOpen};
        expected.insert(expected.end(), c.after_open.begin(), c.after_open.end());
        EXPECT_EQ(run_stream(answers::event_stream(c.frames, c.end)), expected);
    }
}

TEST_F(SyncStreamTest, IdentityChangeStopsDeliveryAtTheNextChunk) {
    m_service.route("GET", "/api/sync/events", [](const RecordedRequest&, ResponseWriter& writer) {
        if (!writer.head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}}))
            return;
        if (!writer.chunk("event: ping\ndata: a\n\n")) return;
        // Holds the second event back until the test has changed the cookie and calls release().
        if (!writer.stall()) return;
        writer.chunk("event: ping\ndata: b\n\n");
        writer.stall();
    });
    ASSERT_TRUE(subscribe("s", 1).ok());
    // Open and the first ping must have arrived before the cookie changes, or the change could
    // already stop the first event.
    wait_for_messages(1, 2);
    // The session was verified with T1, so the running stream's identity no longer matches the
    // jar.
    ASSERT_TRUE(jar().set(session_cookie("T2")).has_value());
    m_service.release();
    ASSERT_TRUE(wait_until([&] { return !is_live("s"); }));
    ASSERT_TRUE(wait_idle());
    // Event b was sent but is not delivered; the identity error takes its place.
    EXPECT_EQ(messages(1), (Messages{kOpen, R"({"event":"ping","data":"a"})",
                                     error_message("DESKTOP_REMOTE_AUTH_REQUIRED", true)}));
}

TEST_F(SyncStreamTest, AbortWhileWaitingSendsNothingMore) {
    // `before` counts the messages due before the abort: none while the head is held back, two
    // (open and ping) once a chunk has come.
    static const struct {
        const char* name;
        test::Handler handler;
        std::size_t before;
    } cases[] = {
        {"waiting for the head", answers::stall_before_head(), 0},
        {"waiting for a chunk", answers::event_stream({"event: ping\ndata: a\n\n"}, StreamEnd::Stall), 2},
    };
    std::uint64_t channel = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_service.route("GET", "/api/sync/events", c.handler);
        // The log keeps growing across rows, so the wait below is relative to this count. It makes
        // sure that the request is already out when the abort comes.
        const std::size_t requests = m_service.requests().size();
        ASSERT_TRUE(subscribe("s", ++channel).ok());
        ASSERT_TRUE(m_service.wait_for_requests(requests + 1));
        wait_for_messages(channel, c.before);
        ASSERT_TRUE(unsubscribe("s").ok());
        // The task ends promptly although the service still holds the connection open.
        ASSERT_TRUE(wait_idle());
        // An aborted stream reports no error, so the count must not have grown.
        EXPECT_EQ(messages(channel).size(), c.before);
        // The id was live, so unsubscribe stops the stream and leaves no tombstone.
        EXPECT_EQ(tombstone_count(), 0u);
    }
}

// Calls run_sync_stream directly, because the identity is made up here and does not come from a
// subscribe.
TEST_F(SyncStreamTest, UnusableOriginEndsBeforeAnyRequest) {
    const fw::WindowHandle main = *app().get_webview_window("main");
    // A channel made by hand for the main window; its number 77 is the one messages() is asked for
    // below.
    Result<fw::Channel> channel =
        fw::Channel::from_json(Json::object({{"__CHANNEL__", 77}}), fw::Webview(main.core()));
    ASSERT_TRUE(channel.has_value()) << channel.error();
    RemoteIdentity identity;
    identity.owner_id = kOwner;
    identity.service_origin = "not an origin";
    identity.generation = m_generation;
    run_sync_stream(app(), main, identity, "s", *channel, m_generation, fw::AbortHandle());
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(messages(77), Messages{error_message("DESKTOP_INVALID_ORIGIN", true)});
    EXPECT_EQ(m_service.requests().size(), 1u) << "only the session check was sent";
}

TEST_F(SyncStreamTest, PageThatWentAwayEndsTheStream) {
    m_service.route("GET", "/api/sync/events", [](const RecordedRequest&, ResponseWriter& writer) {
        if (!writer.head(200, {{"Content-Type", "text/event-stream"}, {"Transfer-Encoding", "chunked"}}))
            return;
        if (!writer.chunk("event: ping\ndata: a\n\n")) return;
        if (!writer.stall()) return;
        writer.chunk("event: ping\ndata: b\n\n");
        writer.stall();
    });
    ASSERT_TRUE(subscribe("s", 1).ok());
    // Both messages must reach the old page before the navigation, since the final comparison
    // expects them.
    wait_for_messages(1, 2);
    // Another page of the app in the same window: the caller checks pass, the old page's channel
    // is gone.
    ASSERT_TRUE(backend().trigger_navigation("main", local_page("/elsewhere")).has_value());
    // Only now is the second event sent, so its delivery is sure to meet the closed channel.
    m_service.release();
    // The delivery fails with the channel closed; its error message has nowhere to go either.
    ASSERT_TRUE(wait_until([&] { return !is_live("s"); }));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(messages(1), (Messages{kOpen, R"({"event":"ping","data":"a"})"}));
}

// This answer matches the `closed` flag in the error messages above: false for DESKTOP_SYNC_EOF,
// true for DESKTOP_SYNC_FRAME_TOO_LARGE.
TEST(SyncStreamCodes, OnlyTransientFailuresInviteAResubscribe) {
    for (const char* code : {"DESKTOP_SYNC_EOF", "DESKTOP_SYNC_UNAVAILABLE", "DESKTOP_NETWORK_FAILED"}) {
        EXPECT_FALSE(sync_code_closes_stream(code)) << code;
    }
    for (const char* code :
         {"DESKTOP_INVALID_ORIGIN", "DESKTOP_HTTP_UNAVAILABLE", "DESKTOP_SYNC_CHANNEL_CLOSED",
          "DESKTOP_ATTACHMENT_IDENTITY_CHANGED", "DESKTOP_SYNC_FRAME_TOO_LARGE"}) {
        EXPECT_TRUE(sync_code_closes_stream(code)) << code;
    }
}

}  // namespace
}  // namespace korvane::session::testing
