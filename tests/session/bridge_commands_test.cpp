// The request and cancel commands: request ids, admission limits, cancels that arrive before their
// request, owners, and the sweeps that end every running request.
#include "session/bridge_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "bridge_fixture.h"
#include "session/cookie_diagnostics.h"

namespace korvane::session::testing {
namespace {

namespace answers = test::answers;
using test::RecordedRequest;
using test::ResponseWriter;

// Runs the request and cancel commands through a headless app against a test service and checks
// the answers, the requests that reached the service and the bookkeeping in the shared HTTP state.
// SetUp verifies a session, then adds two routes: one answers at once, the other holds back its
// head so that a request stays running until a cancel or a sweep ends it. Tests that cancel or
// sweep running requests first wait until the service has seen them, as a cancel sent too early
// could be taken for one that precedes its request.
class BridgeCommandsTest : public BridgeTest {
protected:
    void SetUp() override {
        BridgeTest::SetUp();
        verify_session();
        m_service.route("GET", "/api/trpc/fast", answers::text(200, "ok"));
        m_service.route("GET", "/api/trpc/slow", answers::stall_before_head());
    }
    std::size_t sent_to(const std::string& path) {
        std::size_t count = 0;
        for (const auto& request : m_service.requests())
            count += request.path == path;
        return count;
    }
    // Reads the size under the state's lock. The result is dereferenced unchecked, so call this
    // only while the state is available, not after poison.
    std::size_t cancelled_count() {
        return *http_state().data().with_lock([](HttpStateData& data) { return data.cancelled.size(); });
    }
    static void expect_error(std::future<headless::Answer>& pending, const std::string& error) {
        auto answer = headless::wait_for(pending, 10s);
        ASSERT_TRUE(answer.has_value()) << "unanswered";
        EXPECT_EQ(answer->error_text(), error);
    }
};

TEST_F(BridgeCommandsTest, RequestIdsAreOneToOneHundredBytes) {
    // 34 characters of three bytes make 102 bytes: within the limit if characters were counted,
    // over it in bytes.
    std::string three_byte_chars;
    for (int i = 0; i < 34; ++i)
        three_byte_chars += "\xe4\xbd\xa0";
    static const struct {
        std::string id;
        bool admitted;
    } cases[] = {
        {"x", true}, {std::string(100, 'a'), true}, {std::string(101, 'a'), false},
        {"", false}, {three_byte_chars, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.size());
        headless::Answer answer = request(request_json(c.id, m_generation, "/api/trpc/fast"));
        if (c.admitted) {
            EXPECT_TRUE(answer.ok()) << answer.error_text();
        } else {
            EXPECT_EQ(answer.error_text(), "DESKTOP_REQUEST_ID_INVALID");
        }
    }
}

TEST_F(BridgeCommandsTest, CallerAndStateChecksComeFirst) {
    open_window("developer-settings", local_page());
    EXPECT_EQ(request(request_json("a", m_generation, "/api/trpc/fast"), "developer-settings").error_text(),
              "DESKTOP_CALLER_DENIED");
    // Both the id and the generation are wrong here, and the answer names the generation, so that
    // check runs before the id check.
    EXPECT_EQ(request(request_json("", m_generation + 1, "/api/trpc/fast")).error_text(),
              "DESKTOP_GENERATION_CHANGED");
    EXPECT_EQ(cancel("a", m_generation + 1).error_text(), "DESKTOP_GENERATION_CHANGED");
    // A missing record is the argument layer's refusal; nothing runs.
    headless::Answer missing = m_harness->call("main", local_page(), "desktop_http_request", "{}");
    EXPECT_FALSE(missing.ok());
    EXPECT_NE(missing.error_text().find("request"), std::string::npos);

    // Comes last, because from here on both commands answer only with this error.
    poison(http_state().data());
    EXPECT_EQ(request(request_json("a", m_generation, "/api/trpc/fast")).error_text(),
              "DESKTOP_STATE_UNAVAILABLE");
    EXPECT_EQ(cancel("a", m_generation).error_text(), "DESKTOP_STATE_UNAVAILABLE");
}

TEST_F(BridgeCommandsTest, ACancelBeforeItsRequestIsRememberedAndConsumed) {
    ASSERT_TRUE(cancel("r1", m_generation).ok());
    // The cancel found no running r1 and was kept, so this request is aborted without being sent.
    // That uses the cancel up, and the same id runs on the next try.
    EXPECT_EQ(request(request_json("r1", m_generation, "/api/trpc/fast")).error_text(),
              "DESKTOP_REQUEST_ABORTED");
    EXPECT_EQ(sent_to("/api/trpc/fast"), 0u);
    EXPECT_TRUE(request(request_json("r1", m_generation, "/api/trpc/fast")).ok());

    // Remembered for another owner: refused once, then forgotten.
    ASSERT_TRUE(cancel("r2", m_generation, "tray").ok());
    EXPECT_EQ(request(request_json("r2", m_generation, "/api/trpc/fast")).error_text(),
              "DESKTOP_REQUEST_OWNER_MISMATCH");
    EXPECT_EQ(cancelled_count(), 0u);
    EXPECT_EQ(sent_to("/api/trpc/fast"), 1u);
}

TEST_F(BridgeCommandsTest, OnlyTheOwnerCancelsARunningRequest) {
    auto pending = invoke_request(request_json("q", m_generation, "/api/trpc/slow"), "quick-add");
    // Session setup has already sent one request, so a count of 2 means the slow one has arrived.
    ASSERT_TRUE(m_service.wait_for_requests(2));
    EXPECT_EQ(cancel("q", m_generation, "main").error_text(), "DESKTOP_REQUEST_OWNER_MISMATCH");
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    // The id is taken across owners: tray cannot use q while quick-add's request runs.
    EXPECT_EQ(request(request_json("q", m_generation, "/api/trpc/fast"), "tray").error_text(),
              "DESKTOP_REQUEST_BUSY");
    ASSERT_TRUE(cancel("q", m_generation, "quick-add").ok());
    expect_error(pending, "DESKTOP_REQUEST_ABORTED");
    // A cancel that ends a running request is not remembered as well, or a later request q would
    // be aborted.
    EXPECT_EQ(cancelled_count(), 0u);
}

TEST_F(BridgeCommandsTest, AtMostOneHundredTwentyEightCancelsAreRemembered) {
    ASSERT_TRUE(cancel("", m_generation).ok());  // an empty id takes a place too
    for (int i = 1; i < 128; ++i)
        ASSERT_TRUE(cancel("c" + std::to_string(i), m_generation).ok()) << i;
    EXPECT_EQ(cancel("c129", m_generation).error_text(), "DESKTOP_CANCEL_BUSY");
    // c5 is already remembered, yet a full list refuses it too.
    EXPECT_EQ(cancel("c5", m_generation).error_text(), "DESKTOP_CANCEL_BUSY");
    // A running request can still be cancelled.
    auto pending = invoke_request(request_json("run", m_generation, "/api/trpc/slow"));
    ASSERT_TRUE(m_service.wait_for_requests(2));
    EXPECT_TRUE(cancel("run", m_generation).ok());
    expect_error(pending, "DESKTOP_REQUEST_ABORTED");
    // Qualifying anew forgets them all.
    m_generation = *qualify_http_state(app(), kOwner, service_origin_text());
    EXPECT_EQ(cancelled_count(), 0u);
}

TEST_F(BridgeCommandsTest, SixtyFourRequestsRunAtOnceAndASweepAbortsThemAll) {
    std::vector<std::future<headless::Answer>> pending;
    for (int i = 0; i < 64; ++i) {
        pending.push_back(
            invoke_request(request_json("s" + std::to_string(i), m_generation, "/api/trpc/slow")));
    }
    // 64 slow requests and the one from session setup. All must be running before the next is
    // tried, or a place could still be free.
    ASSERT_TRUE(m_service.wait_for_requests(65, 30s));
    EXPECT_EQ(in_flight_count(), 64u);
    // s64 is a new id, so it is the number running that makes this busy, not a duplicate.
    EXPECT_EQ(request(request_json("s64", m_generation, "/api/trpc/fast")).error_text(),
              "DESKTOP_REQUEST_BUSY");

    reset_http_state(app());
    for (auto& future : pending)
        expect_error(future, "DESKTOP_REQUEST_ABORTED");
    EXPECT_EQ(in_flight_count(), 0u);
    EXPECT_EQ(sent_to("/api/trpc/fast"), 0u);
}

TEST_F(BridgeCommandsTest, QualifyingAnewAbortsWaitingRequestsAndCancelsStayQuick) {
    auto first = invoke_request(request_json("a", m_generation, "/api/trpc/slow"));
    auto second = invoke_request(request_json("b", m_generation, "/api/trpc/slow"), "tray");
    ASSERT_TRUE(m_service.wait_for_requests(3));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(qualify_http_state(app(), kOwner, service_origin_text()).has_value());
    expect_error(first, "DESKTOP_REQUEST_ABORTED");
    expect_error(second, "DESKTOP_REQUEST_ABORTED");
    // The transfers stop at once instead of waiting for the service or the time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(BridgeCommandsTest, AnEndingRequestRemovesOnlyItsOwnEntry) {
    auto first = invoke_request(request_json("same", m_generation, "/api/trpc/slow"));
    ASSERT_TRUE(m_service.wait_for_requests(2));
    ASSERT_TRUE(cancel("same", m_generation).ok());
    // A newer request reuses the id at once, possibly before the first one's command has woken.
    auto second = invoke_request(request_json("same", m_generation, "/api/trpc/slow"));
    ASSERT_TRUE(m_service.wait_for_requests(3));
    expect_error(first, "DESKTOP_REQUEST_ABORTED");
    // The first command has ended and one entry is left, the second's. Removal by id alone could
    // take it away, and the cancel below would then be remembered instead of ending the second
    // request.
    EXPECT_EQ(in_flight_count(), 1u);
    ASSERT_TRUE(cancel("same", m_generation).ok());
    expect_error(second, "DESKTOP_REQUEST_ABORTED");
    EXPECT_EQ(in_flight_count(), 0u);
}

TEST_F(BridgeCommandsTest, NothingReachesTheStoreAfterAnAbortedRequestEnded) {
    m_service.route("GET", "/api/trpc/cookie", [](const RecordedRequest&, ResponseWriter& writer) {
        // Holds the answer until release, so the cookie can come only after the abort.
        if (writer.stall()) writer.send(200, "late", {{"Set-Cookie", "theme=late"}});
    });
    auto pending = invoke_request(request_json("c", m_generation, "/api/trpc/cookie"));
    ASSERT_TRUE(m_service.wait_for_requests(2));
    ASSERT_TRUE(cancel("c", m_generation).ok());
    expect_error(pending, "DESKTOP_REQUEST_ABORTED");
    m_service.release();
    // Without this wait the jar could be read before leftover work had a chance to write the late
    // cookie.
    ASSERT_TRUE(app().runtime().wait_idle(10s));
    for (const fw::Cookie& cookie : jar().all())
        EXPECT_NE(cookie.name, "theme");
}

TEST_F(BridgeCommandsTest, SessionCookieDiagnosticsReportTheMainWindowsStore) {
    auto diagnostics = [&] {
        headless::Answer answer =
            m_harness->call("tray", std::nullopt, "get_session_cookie_diagnostics", "{}");
        EXPECT_TRUE(answer.ok());
        return answer.result;
    };
    jar().clear();
    EXPECT_EQ(diagnostics(), R"({"present":false,"secure":null,"expiresAt":null,"storeError":null})");

    fw::Cookie foreign = session_cookie("x");
    // The right name on another domain does not count as the session cookie.
    foreign.domain = "other.example";
    ASSERT_TRUE(jar().set(foreign).has_value());
    EXPECT_EQ(diagnostics(), R"({"present":false,"secure":null,"expiresAt":null,"storeError":null})");

    fw::Cookie session = session_cookie("v");
    // 8:00 UTC on 5 July 2126; the expected text writes the hour without a leading zero and adds a
    // fraction and an offset.
    session.expires = std::chrono::sys_days{std::chrono::year{2126} / 7 / 5} + std::chrono::hours(8);
    ASSERT_TRUE(jar().set(session).has_value());
    EXPECT_EQ(
        diagnostics(),
        R"({"present":true,"secure":true,"expiresAt":"2126-07-05 8:00:00.0 +00:00:00","storeError":null})");

    // The session cookie was stored just above, but a failed read reports it as not present; only
    // storeError tells this apart from a jar without one.
    backend().fail(headless::Op::Cookies, "broken", std::nullopt, 1);
    EXPECT_EQ(
        diagnostics(),
        R"({"present":false,"secure":null,"expiresAt":null,"storeError":"DESKTOP_COOKIE_READ_FAILED"})");

    ASSERT_TRUE(window("main").destroy().has_value());
    // An empty job makes the test wait for a turn of the loop after destroy, before the last
    // query.
    ASSERT_TRUE(backend().run_on_loop([] {}));
    EXPECT_EQ(diagnostics(),
              R"({"present":false,"secure":null,"expiresAt":null,"storeError":"main webview unavailable"})");
}

}  // namespace
}  // namespace korvane::session::testing
