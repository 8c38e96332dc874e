/*
 * Drives fetch_login_session against a loopback fake service and checks three things: the answer,
 * the request that went out and the cookies left in the jar. The base fixture has already opened
 * the login window, so an attempt is current when a test begins. A test routes a handler for the
 * session request, calls the fetch and then reads the service's request log and the jar. The outer
 * result carries an error code, while an empty inner optional means that nobody is signed in.
 * Routes, cookies and the request log persist within a test, so the rows of a table follow on from
 * one another.
 */
#include "session/login_fetch.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "desktop/missing_state.h"
#include "korvane/build_config.h"
#include "login_fixture.h"
#include "session/bridge_request.h"
#include "session/bridge_rules.h"
#include "session/cookie_write_back.h"
#include "session/login_handover.h"
#include "session/session_cookies.h"
#include "support/fake_service.h"

namespace korvane::session {
namespace {

using namespace testing;
using desktop::StartupPhase;
namespace answers = test::answers;

class LoginFetchTest : public OpenLoginWindowTest {
protected:
    // Routing again replaces the earlier handler, which the table-driven tests use to change the
    // answer between two fetches.
    void route_session(test::Handler handler) { m_service.route("GET", std::string(kSessionRoute), handler); }

    // Without a number the current attempt is read at call time, which takes the login state's
    // lock and throws once that state is poisoned. Tests that poison it or ask for an older
    // attempt pass a number they read beforehand.
    Result<std::optional<ConfirmedLoginSession>> fetch(
        std::optional<std::uint64_t> attempt_number = std::nullopt,
        const std::string& origin = service_origin_text()) {
        return fetch_login_session(app(), *login_window(), attempt_number ? *attempt_number : attempt(),
                                   origin);
    }

    // The session cookie values the jar holds for the service, in its order.
    std::vector<std::string> stored_session_values() {
        std::vector<std::string> values;
        for (const fw::Cookie& cookie : jar().all()) {
            if (cookie.name == kSessionCookieName) values.push_back(cookie.value);
        }
        return values;
    }
    bool jar_has(const std::string& name) {
        for (const fw::Cookie& cookie : jar().all()) {
            if (cookie.name == name) return true;
        }
        return false;
    }

    static std::string host() { return build_config::kServiceHost; }
};

// Covers the plain success path: which cookies and headers go out, and which members of the answer
// survive into the recorded session.
TEST_F(LoginFetchTest, SendsTheLoginWindowsCookiesAndKeepsOnlyTheAllowedSessionFields) {
    set_session_cookie("T1");
    ASSERT_TRUE(jar().set(theme_cookie()).has_value());
    // The payload comes out the same whatever order the service wrote its members in.
    for (answers::KeyOrder order : {answers::KeyOrder::Service, answers::KeyOrder::Reversed}) {
        route_session(answers::json_with_cookies(answers::session_payload("u1", order)));
        auto fetched = fetch();
        ASSERT_TRUE(fetched.has_value()) << fetched.error();
        ASSERT_TRUE(fetched->has_value());
        const ConfirmedLoginSession& session = **fetched;
        EXPECT_EQ(session.owner_id, "u1");
        // The comparison is on text, so member order counts: user comes before session, and both
        // passes must give this same string although the second answer lists its members in
        // reverse.
        EXPECT_EQ(
            session.session.dump(),
            R"({"user":{"id":"u1","name":"User u1","email":"u1@mail.example","emailVerified":true,)"
            R"("image":null,"createdAt":"2025-06-01T00:00:00.000Z","updatedAt":"2025-06-02T00:00:00.000Z"},)"
            R"("session":{"id":"s-u1","userId":"u1","expiresAt":"2030-01-01T00:00:00.000Z",)"
            R"("createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-02T00:00:00.000Z"}})");
        // Without cookies in the answer the store's first fingerprint is the session's.
        EXPECT_EQ(session.cookie_fingerprint, sha256("better-auth.session_token=T1"));
    }

    const std::vector<test::RecordedRequest> requests = m_service.requests();
    // One request per pass of the loop; the first stands for both in the checks below.
    ASSERT_EQ(requests.size(), 2u);
    const test::RecordedRequest& sent = requests.front();
    EXPECT_EQ(sent.method, "GET");
    // The query parameter tells better-auth to look the session up rather than answer from its
    // cookie cache.
    EXPECT_EQ(sent.target, "/api/auth/get-session?disableCookieCache=true");
    // Both cookies travel, in the jar's order, yet the fingerprint checked above is taken over the
    // session cookie's name=value pair alone.
    EXPECT_EQ(sent.header("cookie"), "better-auth.session_token=T1; theme=dark");
    EXPECT_EQ(sent.header("origin"), service_origin_text());
    EXPECT_FALSE(sent.has_header("accept"));
    EXPECT_FALSE(sent.has_header("content-type"));
}

// Separates three meanings of an answer: nobody signed in (401, 403, null, or a user that is
// absent or null), a status that is rejected, and a body that cannot be used.
TEST_F(LoginFetchTest, ServiceAnswersThatMeanNobodyOrNothingUsable) {
    // A user object is present here but its id is empty, so this counts as an invalid answer and
    // not as "no session".
    const std::string no_user_id = R"({"user":{"id":""},"session":{"userId":"","expiresAt":""}})";
    struct Case {
        const char* name;
        test::Handler handler;
        std::optional<std::string> error;  // none: the answer is "no session"
    };
    // Most rows try to set this cookie. The jar staying empty shows that an answer's cookies are
    // written only once the answer has been accepted.
    const std::string renewal = answers::session_set_cookie("NEW");
    // The 500 row carries a payload that would pass with status 200, so the status alone has to
    // reject it.
    const std::vector<Case> cases = {
        {"401", answers::text(401, "{}", {{"Set-Cookie", renewal}}), std::nullopt},
        {"403", answers::text(403, "", {{"Set-Cookie", renewal}}), std::nullopt},
        {"302 is not followed", answers::redirect(302, service_origin_text() + "/api/auth/get-session"),
         kLoginSessionRejected},
        {"500", answers::text(500, answers::session_payload("u1")), kLoginSessionRejected},
        {"null", answers::json_with_cookies("null", {renewal}), std::nullopt},
        {"no user", answers::json_with_cookies(R"({"session":{"userId":"u1"}})", {renewal}), std::nullopt},
        {"null user", answers::json_with_cookies(R"({"user":null,"session":null})", {renewal}), std::nullopt},
        {"not JSON", answers::json_with_cookies("<html>", {renewal}), kLoginSessionInvalid},
        {"empty body", answers::json_with_cookies("", {renewal}), kLoginSessionInvalid},
        {"204", answers::text(204, ""), kLoginSessionInvalid},
        {"empty user id", answers::json_with_cookies(no_user_id, {renewal}), kLoginSessionInvalid},
    };
    std::size_t sent = 0;
    for (const Case& row : cases) {
        route_session(row.handler);
        auto fetched = fetch();
        if (row.error) {
            ASSERT_FALSE(fetched.has_value()) << row.name;
            EXPECT_EQ(fetched.error(), *row.error) << row.name;
        } else {
            ASSERT_TRUE(fetched.has_value()) << row.name << ": " << fetched.error();
            EXPECT_FALSE(fetched->has_value()) << row.name;
        }
        // The log grows over the whole table, so row n expects n requests. If the 302 in the third
        // row were followed, a fourth request would show up here.
        EXPECT_EQ(m_service.requests().size(), ++sent) << row.name;
        // None of these answers reaches the store.
        EXPECT_TRUE(stored_session_values().empty()) << row.name;
    }
    // Even with no cookie at all the header goes out, empty.
    EXPECT_EQ(m_service.requests().front().header("cookie"), "");
}

// The limit is inclusive: a body of exactly kMaxLoginSessionBody bytes passes and one byte more is
// refused, whether or not its size is announced.
TEST_F(LoginFetchTest, RefusesABodyOverOneMebibyteFromItsLengthOrWhileReading) {
    const std::size_t limit = kMaxLoginSessionBody;
    std::string exact = answers::session_payload("u1");
    exact.resize(limit, ' ');  // trailing blanks keep it one JSON value

    route_session(answers::text(200, exact, {{"Content-Type", "application/json"}}));
    auto with_length = fetch();
    ASSERT_TRUE(with_length.has_value()) << with_length.error();
    EXPECT_TRUE(with_length->has_value());

    // A chunked answer announces no length, so the size can be found only by counting the bytes as
    // they arrive.
    route_session(answers::chunked_text(200, exact));
    auto chunked = fetch();
    ASSERT_TRUE(chunked.has_value()) << chunked.error();
    EXPECT_TRUE(chunked->has_value());

    route_session(answers::chunked_text(200, exact + " "));
    EXPECT_EQ(fetch().error(), kLoginSessionTooLarge);

    // Refused from the head alone: the body never comes, and the fetch does not wait for it.
    route_session([&](const test::RecordedRequest&, test::ResponseWriter& writer) {
        if (writer.head(200, {{"Content-Length", std::to_string(limit + 1)}})) writer.stall();
    });
    EXPECT_EQ(fetch().error(), kLoginSessionTooLarge);
    // Lets go of the handler that is still held in stall().
    m_service.release();
}

TEST_F(LoginFetchTest, WritesTheAnswersCookiesAndAnswersTheFingerprintTheStoreConfirms) {
    set_session_cookie("T1");
    route_session(answers::json_with_cookies(answers::session_payload("u1"),
                                             {"a=1; Path=/", answers::session_set_cookie("T2")}));
    auto renewed = fetch();
    ASSERT_TRUE(renewed.has_value()) << renewed.error();
    ASSERT_TRUE(renewed->has_value());
    EXPECT_EQ((*renewed)->cookie_fingerprint, sha256("better-auth.session_token=T2"));
    // Exactly one value remains: the renewed cookie took the place of T1 instead of being stored
    // beside it.
    EXPECT_EQ(stored_session_values(), std::vector<std::string>{"T2"});
    EXPECT_TRUE(jar_has("a"));

    // Max-Age=0 deletes, and the fingerprint follows.
    route_session(answers::json_with_cookies(answers::session_payload("u1"),
                                             {answers::session_set_cookie("T2", "; Max-Age=0")}));
    auto deleted = fetch();
    ASSERT_TRUE(deleted.has_value()) << deleted.error();
    ASSERT_TRUE(deleted->has_value());
    // With no session cookie left the fingerprint is the digest of an empty text; the fetch still
    // succeeds with a session.
    EXPECT_EQ((*deleted)->cookie_fingerprint, sha256(""));
    EXPECT_TRUE(stored_session_values().empty());
}

TEST_F(LoginFetchTest, AcceptsOnlyTheServiceHostAsCookieDomainAndWritesNothingOtherwise) {
    struct Case {
        std::string attributes;
        std::optional<std::string> error;
    };
    // The domain must equal the service host, with at most a leading dot. A bare suffix, a
    // different letter case and a subdomain are all refused.
    const std::vector<Case> cases = {
        {"; Domain=" + host(), std::nullopt},
        {"; Domain=." + host(), std::nullopt},
        {"; Domain=example", kCookieDomainDenied},
        {"; Domain=KORVANE.example", kCookieDomainDenied},
        {"; Domain=www." + host(), kCookieDomainDenied},
        {"; Domain=other.example", kCookieDomainDenied},
    };
    // A session cookie with a Domain is another cookie than the host-only one a store may already
    // hold, so the store starts without one here.
    for (const Case& row : cases) {
        jar().clear();
        // The harmless cookie is listed ahead of the session cookie, so its absence after a
        // refusal shows that the domains are checked before the first write.
        route_session(answers::json_with_cookies(
            answers::session_payload("u1"), {"first=1", answers::session_set_cookie("T2", row.attributes)}));
        auto fetched = fetch();
        if (row.error) {
            ASSERT_FALSE(fetched.has_value()) << row.attributes;
            EXPECT_EQ(fetched.error(), *row.error) << row.attributes;
            // The cookie listed before the refused one is not written either.
            EXPECT_FALSE(jar_has("first")) << row.attributes;
            EXPECT_TRUE(stored_session_values().empty()) << row.attributes;
        } else {
            ASSERT_TRUE(fetched.has_value()) << row.attributes << ": " << fetched.error();
            ASSERT_TRUE(fetched->has_value());
            EXPECT_EQ((*fetched)->cookie_fingerprint, sha256("better-auth.session_token=T2"));
            EXPECT_TRUE(jar_has("first")) << row.attributes;
        }
    }
}

// The two answers fail at different moments: the first before anything is written, the second
// after the writes, when the store is read back. They must run in this order, since the second
// leaves "first" in the jar.
TEST_F(LoginFetchTest, RefusesAnswersWhoseCookiesCannotBeWrittenAsPredicted) {
    set_session_cookie("T1");
    // A byte outside visible ASCII: nothing of the answer is written.
    route_session(answers::json_with_cookies(answers::session_payload("u1"),
                                             {"first=1", answers::session_set_cookie("T\xC3\xA9")}));
    EXPECT_EQ(fetch().error(), kCookieWriteFailed);
    EXPECT_FALSE(jar_has("first"));

    // The store keeps a session cookie with another path away from the session URL, so it never
    // shows the predicted session; the cookie written before stays.
    route_session(answers::json_with_cookies(
        answers::session_payload("u1"), {"first=1", answers::session_set_cookie("T2", "; Path=/elsewhere")}));
    EXPECT_EQ(fetch().error(), kAuthChanged);
    EXPECT_TRUE(jar_has("first"));
}

TEST_F(LoginFetchTest, ReloadUnlessTheStoredQualificationNamesTheSameOwnerOutsideIdentityLock) {
    struct Case {
        const char* name;
        std::optional<std::string> qualified_owner;
        StartupPhase phase;
        bool reload;
    };
    // A reload is spared in one case only: the stored owner matches and the phase is not
    // IdentityLocked. The last row has the right owner and still needs one.
    const std::vector<Case> cases = {
        {"no qualification", std::nullopt, StartupPhase::LocalEntry, true},
        {"another owner", "u2", StartupPhase::LocalEntry, true},
        {"same owner", "u1", StartupPhase::LocalEntry, false},
        {"same owner, identity locked", "u1", StartupPhase::IdentityLocked, true},
    };
    route_session(answers::json_with_cookies(answers::session_payload("u1")));
    for (const Case& row : cases) {
        // Drops the file of the previous row, so that a row without an owner would find none
        // wherever it stood in the table.
        std::filesystem::remove(migration_root() / "qualification.json");
        if (row.qualified_owner) write_qualification(*row.qualified_owner);
        set_phase(row.phase);
        auto fetched = fetch();
        ASSERT_TRUE(fetched.has_value()) << row.name << ": " << fetched.error();
        ASSERT_TRUE(fetched->has_value()) << row.name;
        EXPECT_EQ((*fetched)->reload, row.reload) << row.name;
    }
}

TEST_F(LoginFetchTest, ClosingTheLoginWindowDuringTheRequestStopsTheFetchBeforeAnyWrite) {
    set_session_cookie("T1");
    const test::Handler answer =
        answers::json_with_cookies(answers::session_payload("u1"), {answers::session_set_cookie("T2")});
    // The handler runs while the fetch waits for its answer, so the window is gone before the
    // response, with its T2 cookie, is handed over.
    route_session([&](const test::RecordedRequest& request, test::ResponseWriter& writer) {
        backend().trigger_close(std::string(kLoginWindowLabel));
        answer(request, writer);
    });
    // Handle and number are taken while the window is still open; the number is compared again at
    // the end.
    const fw::WindowHandle login = *login_window();
    const std::uint64_t number = attempt();
    auto fetched = fetch_login_session(app(), login, number, service_origin_text());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), kCallerDenied);
    EXPECT_EQ(stored_session_values(), std::vector<std::string>{"T1"});
    // The window's destruction ended the attempt.
    EXPECT_EQ(attempt(), number + 1);
}

// The rows follow the order in which the fetch makes its checks, and they share one application,
// so a row inherits what earlier rows left behind.
TEST_F(LoginFetchTest, AnswersTheErrorOfTheFirstFailingStep) {
    set_session_cookie("T1");
    const std::string login = std::string(kLoginWindowLabel);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<Result<std::optional<ConfirmedLoginSession>>()> run;
        std::string error;
        std::size_t requests_sent;
    };
    // Read before the last row poisons the login state, after which attempt() would throw.
    const std::uint64_t current = attempt();
    auto plain = [this, current] { return fetch(current); };
    const std::vector<Case> cases = {
        {"origin that does not form a URL", [] {},
         [this, current] { return fetch(current, "not an origin"); }, kInvalidOrigin, 0},
        {"an earlier attempt", [] {}, [this, current] { return fetch(current - 1); }, kLoginStale, 0},
        {"another origin than the service's", [] {},
         [this, current] { return fetch(current, test::FakeService::origin_of("localhost")); }, kLoginStale,
         0},
        {"cookie store unreadable",
         [this] { backend().fail(headless::Op::Cookies, "store gone", std::nullopt, 1); }, plain,
         kCookieReadFailed, 0},
        {"login page left for the provider",
         [this, login] { backend().set_page_url(login, url_of("https://accounts.provider.example/signin")); },
         plain, kCallerDenied, 0},
        {"connection cut before the head",
         [this, login] {
             // Undoes the previous row's page change; otherwise this row would end in
             // kCallerDenied as well and send nothing.
             backend().set_page_url(login, login_page());
             route_session([](const test::RecordedRequest&, test::ResponseWriter& writer) { writer.drop(); });
         },
         plain, kNetworkFailed, 1},
        {"connection cut in the body", [this] { route_session(answers::drop_mid_body(5000, 100)); }, plain,
         kResponseReadFailed, 2},
        {"login state poisoned", [this] { poison_login_state(); }, plain, desktop::kDesktopStateUnavailable,
         2},
    };
    // The poisoning row has to stay last, because nothing here restores the login state
    // afterwards.
    for (const Case& row : cases) {
        row.arrange();
        auto fetched = row.run();
        ASSERT_FALSE(fetched.has_value()) << row.name;
        EXPECT_EQ(fetched.error(), row.error) << row.name;
        // A running total, not a count per row: it stays 0 for the checks made before sending,
        // rises to 1 and 2 with the two cut connections, and stays 2 when the poisoned state stops
        // the fetch before its request.
        EXPECT_EQ(m_service.requests().size(), row.requests_sent) << row.name;
    }
}

}  // namespace
}  // namespace korvane::session
