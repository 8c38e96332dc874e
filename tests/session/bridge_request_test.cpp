// Bridge requests against the loopback fake service: what goes on the wire, how answers come back,
// how the remote authentication follows get-session, 401/403 and sign-out, how the answer's cookies
// are written back, and how network faults, limits and changed sessions end a request.
#include "session/bridge_request.h"

#include "desktop/startup_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "bridge_fixture.h"
#include "session/session_cookies.h"

namespace korvane::session::testing {
namespace {

namespace answers = test::answers;
using test::RecordedRequest;
using test::ResponseWriter;

// Each test gives the loopback service its routes, sends bridge requests and checks the answer,
// the recorded requests, the cookie store and the qualification. A request travels either through
// the page command, with `request` or `invoke_request`, or straight into `run_bridge_request`,
// with `run(direct(...))` on the test's own thread. Both ways share one application, one store and
// one generation. Apart from get-session and sign-out, a path is refused until the remote
// authentication is verified, so tests of other paths call `verify_session` first; that costs one
// recorded request, which later counts include.
class BridgeRequestTest : public BridgeTest {
protected:
    // Builds a request for the current generation without page headers. A missing body and an
    // empty vector are different inputs: the first sends no body, the second a body of length
    // zero.
    DesktopHttpRequest direct(const std::string& path, const std::string& method = "GET",
                              std::optional<std::vector<std::uint8_t>> body = std::nullopt) {
        return DesktopHttpRequest{"direct", m_generation, path, method, {}, std::move(body)};
    }
    // The execution alone, without the command around it, on this (non-main) thread.
    BridgeOutcome run(const DesktopHttpRequest& request, const std::string& label = "main") {
        // The handle is local and nothing here triggers it, so a run ends by its answer, an error
        // or the time limit. Aborting is covered through the command instead, where a sign-out
        // ends another window's request.
        fw::AbortHandle abort;
        return run_bridge_request(app(), window(label), request, abort);
    }
    // A success is turned into text too, so a test that expected an error code prints what came
    // back. A 200 with a two-byte body reads "answered 200 with 2 bytes", which matches no code.
    static std::string error_of(const BridgeOutcome& outcome) {
        if (outcome)
            return "answered " + std::to_string(outcome->status) + " with " +
                   std::to_string(outcome->body.size()) + " bytes";
        return outcome.error();
    }
    // An unexpected success is recorded as a failure together with its result, and the test goes
    // on to compare the error text.
    std::string error_of(const headless::Answer& answer) {
        EXPECT_FALSE(answer.ok()) << answer.result;
        return answer.error_text();
    }
    // Matches by name alone, ignoring domain and path, and takes the first hit. nullopt means that
    // no such cookie exists, which is not the same as a cookie with an empty value.
    std::optional<std::string> jar_value(const std::string& name) {
        for (const fw::Cookie& cookie : jar().all()) {
            if (cookie.name == name) return cookie.value;
        }
        return std::nullopt;
    }
};

// `verify_session` is left out on purpose: the state under test is the one right after local
// entry.
TEST_F(BridgeRequestTest, BeforeVerificationOnlyGetSessionAndSignOutGoOut) {
    m_service.route("GET", "/api/trpc/things.list", answers::text(200, "[]"));
    EXPECT_EQ(error_of(request(request_json("a", m_generation, "/api/trpc/things.list"))),
              "DESKTOP_REMOTE_AUTH_REQUIRED");
    // The route exists, so an empty record proves that the refusal came before anything was sent.
    EXPECT_TRUE(m_service.requests().empty());

    // With an empty store no Cookie header is sent; the Origin is the app's own.
    m_service.route("GET", "/api/auth/get-session", answers::text(200, "null"));
    headless::Answer answer = request(request_json("b", m_generation, "/api/auth/get-session?x=1"));
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    // The body crosses to the page as an array of byte values: 110, 117, 108, 108 spells "null".
    EXPECT_EQ(answer.result, R"({"status":200,"headers":[],"body":[110,117,108,108]})");
    ASSERT_EQ(m_service.requests().size(), 1u);
    const RecordedRequest sent = m_service.requests()[0];
    EXPECT_EQ(sent.target, "/api/auth/get-session?x=1");
    EXPECT_FALSE(sent.has_header("cookie"));
    EXPECT_EQ(sent.header("origin"), "korvane://localhost");
    // An answer of null names no user, so a get-session that succeeds with 200 still verifies
    // nothing.
    EXPECT_FALSE(qualification().remote_auth_verified);
}

TEST_F(BridgeRequestTest, SendsThePageHeadersCookiesOriginAndBodyAndNothingElse) {
    verify_session("T1");
    ASSERT_TRUE(jar().set(session_cookie("dark", "theme")).has_value());
    m_service.route("POST", "/api/trpc/things.add", answers::echo());
    // The repeated accept shows that equal names are sent as separate lines in their order, not
    // merged or overwritten. The mixed case of Content-Type shows that the page may write names as
    // it likes.
    Json headers = Json::array({Json::array({"Content-Type", "application/json"}),
                                Json::array({"accept", "a"}), Json::array({"accept", "b"})});
    headless::Answer answer = request(request_json("p", m_generation, "/api/trpc/things.add?batch=1", "POST",
                                                   headers, Json::array({123, 125})));
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    // 123 and 125 are the bytes of "{}", the two characters the service records below.
    EXPECT_EQ(answer.value()["body"], Json::array({123, 125}));

    const RecordedRequest sent = m_service.requests().back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, "/api/trpc/things.add?batch=1");
    EXPECT_EQ(sent.body, "{}");
    std::vector<std::string> names;
    for (const auto& header : sent.headers) {
        std::string name = header.first;
        // Header names are case-insensitive on the wire, so they are lowered before the
        // comparison.
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        names.push_back(name);
    }
    // Only what the page gave, the cookie and origin, and the transport's own lines; curl's order.
    std::sort(names.begin(), names.end());
    // The comparison is exact, so a header added by the transport, such as user-agent or
    // accept-encoding, would fail here. Content-length is there because the request has a two-byte
    // body.
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "accept", "content-length", "content-type", "cookie",
                                               "host", "origin"}));
    EXPECT_EQ(sent.header_values("accept"), (std::vector<std::string>{"a", "b"}));
    // The whole store goes out as one header, its pairs joined by "; ". The page has no part in
    // it.
    EXPECT_EQ(sent.header("cookie"), "better-auth.session_token=T1; theme=dark");
}

// The page's `[]` and a missing body field must stay distinct all the way to the wire, which the
// framing headers reveal.
TEST_F(BridgeRequestTest, AnEmptyBodyArraySendsAnEmptyBodyAndNoneSendsNone) {
    verify_session();
    m_service.route("POST", "/api/trpc/a", answers::echo());
    ASSERT_TRUE(
        request(request_json("1", m_generation, "/api/trpc/a", "POST", Json::array(), Json::array())).ok());
    EXPECT_EQ(m_service.requests().back().header("content-length"), "0");
    ASSERT_TRUE(request(request_json("2", m_generation, "/api/trpc/a", "POST")).ok());
    EXPECT_FALSE(m_service.requests().back().has_header("content-length"));
    // A POST of unknown length could be sent chunked, so the missing content-length alone would
    // not prove that there is no body.
    EXPECT_FALSE(m_service.requests().back().has_header("transfer-encoding"));
}

TEST_F(BridgeRequestTest, GetSessionStripsTheTokensAndVerifiesTheOwner) {
    // The cookie is put into the store without a verification, so the verified state at the end
    // can come from this one answer alone.
    ASSERT_TRUE(jar().set(session_cookie("T1")).has_value());
    m_service.route(
        "GET", "/api/auth/get-session",
        answers::text(
            200,
            R"({"session":{"id":"s1","token":"T","userId":"u1","expiresAt":"2026-09-01"},"user":{"id":"u1","name":"A"},"token":"T","extra":1})"));
    headless::Answer answer = request(request_json("g", m_generation, "/api/auth/get-session"));
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    const Json body = answer.value()["body"];
    std::string text;
    // Turns the array of byte values back into text, so that the comparison shows readable JSON.
    for (const Json& byte : body)
        text.push_back(static_cast<char>(byte.get<int>()));
    // Both tokens are gone, the one in the session and the one at the top level, while unknown
    // fields such as extra stay. The last key takes the place of a removed one: id, token, userId,
    // expiresAt becomes id, expiresAt, userId. The comparison is of text, so this order matters.
    EXPECT_EQ(
        text,
        R"({"session":{"id":"s1","expiresAt":"2026-09-01","userId":"u1"},"user":{"id":"u1","name":"A"},"extra":1})");
    EXPECT_TRUE(qualification().remote_auth_verified);
    // The fingerprint is the hash of the session cookie's "name=value" text, which ties the
    // verification to this very session.
    EXPECT_EQ(qualification().session_fingerprint, sha256(std::string_view("better-auth.session_token=T1")));
}

TEST_F(BridgeRequestTest, GetSessionWithoutAUserLeavesTheSessionUnverified) {
    // A numeric id such as 5 does not count as a user. The delivered text is written anew from the
    // parsed JSON, which is why "{ }" arrives as "{}", and the token is removed even when no user
    // is found.
    static const struct {
        const char* body;
        const char* delivered;
    } cases[] = {
        {"null", "null"},
        {"{ }", "{}"},
        {R"({"user":{"id":5},"token":"x"})", R"({"user":{"id":5}})"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Each round starts from a verified session; otherwise the checks below would hold without
        // the answer having cleared anything.
        verify_session();
        m_service.route("GET", "/api/auth/get-session", answers::text(200, c.body));
        Result<BridgeResponse> response = run(direct("/api/auth/get-session"));
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(std::string(response->body.begin(), response->body.end()), c.delivered);
        EXPECT_FALSE(qualification().remote_auth_verified);
        // The fingerprint goes together with the flag, so no hash of an earlier session is left
        // behind.
        EXPECT_FALSE(qualification().session_fingerprint.has_value());
    }
    // Text that does not parse is an error, unlike valid JSON without a user, which is still
    // delivered.
    m_service.route("GET", "/api/auth/get-session", answers::text(200, "{not json"));
    EXPECT_EQ(error_of(run(direct("/api/auth/get-session"))), "DESKTOP_AUTH_RESPONSE_INVALID");
}

TEST_F(BridgeRequestTest, GetSessionNamingAnotherUserIsRefusedAndWritesNoCookie) {
    verify_session("T1");
    // The answer carries both a foreign user and a new session cookie. The owner has to be judged
    // before the cookies are written, or the other user's session would land in the store.
    m_service.route("GET", "/api/auth/get-session",
                    answers::text(200, R"({"user":{"id":"u2"}})",
                                  {{"Set-Cookie", "better-auth.session_token=OTHER; Path=/; HttpOnly"}}));
    EXPECT_EQ(error_of(run(direct("/api/auth/get-session"))), "DESKTOP_OWNER_MISMATCH");
    EXPECT_FALSE(qualification().remote_auth_verified);
    EXPECT_EQ(jar_value("better-auth.session_token"), "T1");
}

TEST_F(BridgeRequestTest, RejectedAnswersAreDeliveredAndClearTheVerification) {
    for (int status : {401, 403}) {
        SCOPED_TRACE(status);
        // The previous round cleared the verification, so without this call the second status
        // would be refused locally and never reach the service.
        verify_session();
        m_service.route("GET", "/api/trpc/me", answers::text(status, "no", {{"Content-Type", "text/plain"}}));
        Result<BridgeResponse> response = run(direct("/api/trpc/me"));
        ASSERT_TRUE(response.has_value()) << response.error();
        EXPECT_EQ(response->status, status);
        EXPECT_FALSE(qualification().remote_auth_verified);
        // The rejected answer itself reaches the page; its effect shows on the next request, which
        // is refused for lack of verification.
        EXPECT_EQ(error_of(run(direct("/api/trpc/me"))), "DESKTOP_REMOTE_AUTH_REQUIRED");
    }
}

TEST_F(BridgeRequestTest, AnswersByStatus) {
    verify_session();
    m_service.route("GET", "/api/trpc/found", answers::redirect(302, "https://elsewhere.example/"));
    m_service.route("GET", "/api/trpc/cached", answers::text(304, ""));
    m_service.route("GET", "/api/trpc/empty", answers::text(204, ""));
    m_service.route("GET", "/api/trpc/broken", answers::text(503, "down", {{"Retry-After", "5"}}));
    // A HEAD answer may announce a length, here 100, without any body following. The bridge must
    // neither wait for those bytes nor report a failed read.
    m_service.route("HEAD", "/api/trpc/head", [](const RecordedRequest&, ResponseWriter& writer) {
        writer.head(200, {{"Content-Type", "text/plain"}, {"Content-Length", "100"}});
    });
    EXPECT_EQ(error_of(run(direct("/api/trpc/found"))), "DESKTOP_REDIRECT_REQUIRES_DOWNLOAD_BRIDGE");
    // A 304 gets the same error as a 302, although it leads nowhere: the page receives neither.
    EXPECT_EQ(error_of(run(direct("/api/trpc/cached"))), "DESKTOP_REDIRECT_REQUIRES_DOWNLOAD_BRIDGE");
    Result<BridgeResponse> empty = run(direct("/api/trpc/empty"));
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(serialize_bridge_response(*empty), R"({"status":204,"headers":[],"body":[]})");
    Result<BridgeResponse> broken = run(direct("/api/trpc/broken"));
    ASSERT_TRUE(broken.has_value());
    // The header name comes back in lower case, and 100, 111, 119, 110 spells "down". A server
    // error is an ordinary answer.
    EXPECT_EQ(serialize_bridge_response(*broken),
              R"({"status":503,"headers":[["retry-after","5"]],"body":[100,111,119,110]})");
    Result<BridgeResponse> head = run(direct("/api/trpc/head", "HEAD"));
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_TRUE(head->body.empty());
    // None of these statuses touches the verification; of the failing answers tested here, 401 and
    // 403 do.
    EXPECT_TRUE(qualification().remote_auth_verified);
}

TEST_F(BridgeRequestTest, OnlyTheAllowedResponseHeadersComeBack) {
    verify_session();
    m_service.route("GET", "/api/billing/catalog",
                    answers::text(200, "ok",
                                  {{"Cache-Control", "no-store"},
                                   {"Content-Type", "text/plain; charset=\xc3\xa9"},
                                   {"Location", "https://korvane.example/x"},
                                   {"Set-Cookie", "theme=light; Path=/"},
                                   {"Cache-Control", "private"}}));
    Result<BridgeResponse> response = run(direct("/api/billing/catalog"));
    ASSERT_TRUE(response.has_value()) << response.error();
    // Repeated cache-control values stay separate and in order. Content-type is an allowed name,
    // but its value holds bytes outside ASCII and is dropped without failing the answer.
    EXPECT_EQ(response->headers, (HeaderPairs{{"cache-control", "no-store"}, {"cache-control", "private"}}));
    // Set-Cookie is hidden from the page, yet it still takes effect in the store.
    EXPECT_EQ(jar_value("theme"), "light");
}

TEST_F(BridgeRequestTest, SignOutEndsTheLocalIdentity) {
    verify_session();
    // Another window's request is waiting for the service when the sign-out completes.
    m_service.route("GET", "/api/trpc/slow", answers::stall_before_head());
    auto waiting = invoke_request(request_json("slow", m_generation, "/api/trpc/slow"), "quick-add");
    // The two requests are the verification and the slow one. Waiting for both makes sure that the
    // slow request is really in flight when the sign-out runs.
    ASSERT_TRUE(m_service.wait_for_requests(2));
    ASSERT_TRUE(cancel("early", m_generation).ok());  // a remembered cancel, forgotten by the sign-out

    m_service.route("POST", "/api/auth/sign-out",
                    answers::text(200, R"({"success":true,"extra":1})",
                                  {{"Set-Cookie", "better-auth.session_token=; Max-Age=0; Path=/"}}));
    // The sign-out comes from the main window while the request it ends belongs to quick-add, so
    // the abort reaches across windows.
    headless::Answer answer = request(request_json("out", m_generation, "/api/auth/sign-out", "POST",
                                                   Json::array(), Json::array({123, 125})));
    ASSERT_TRUE(answer.ok()) << answer.error_text();
    // The bytes spell {"success":true}: the service's extra field is left out of what the page
    // gets.
    EXPECT_EQ(
        answer.result,
        R"({"status":200,"headers":[["content-type","application/json"]],"body":[123,34,115,117,99,99,101,115,115,34,58,116,114,117,101,125]})");

    // The abort has to end the wait by itself, since the service is never released here. The
    // bridge's own limit is 90 s, so an answer within 10 s cannot be a timeout.
    auto aborted = headless::wait_for(waiting, 10s);
    ASSERT_TRUE(aborted.has_value());
    EXPECT_EQ(aborted->error_text(), "DESKTOP_REQUEST_ABORTED");
    // The login attempt ends, the local identity is revoked (which locks the phase), and the
    // transfers' sweeps run.
    EXPECT_EQ(*app().state<DesktopLoginState>()->data().with_lock(
                  [](LoginStateData& data) { return data.attempt; }),
              1u);
    EXPECT_EQ(desktop::startup_phase(app()), desktop::StartupPhase::IdentityLocked);
    EXPECT_EQ(link_calls(), (std::vector<std::string>{"cancel_all_downloads", "cancel_all_uploads",
                                                      "cancel_all_local_exports"}));
    // The service's cookie deletion is not applied, and the bridge holds no identity any more.
    EXPECT_EQ(jar_value("better-auth.session_token"), "T1");
    EXPECT_EQ(error_of(request(request_json("after", m_generation, "/api/auth/get-session"))),
              "DESKTOP_NOT_QUALIFIED");
    // The outer dereference unwraps the lock's result, which is empty for a poisoned state; the
    // value inside says whether the remembered cancel is gone.
    EXPECT_TRUE(*http_state().data().with_lock([](HttpStateData& data) { return data.cancelled.empty(); }));
}

TEST_F(BridgeRequestTest, SignOutRunsItsSweepsEvenWhenTheRevocationFails) {
    // Starts a second application in place of the one from SetUp. No verification follows, because
    // a sign-out is let through without one.
    start(90s, /*with_migration=*/false);
    m_service.route("POST", "/api/auth/sign-out", answers::text(204, ""));
    // The failed revocation is reported although the service accepted the sign-out with 204.
    EXPECT_EQ(error_of(run(direct("/api/auth/sign-out", "POST"))), "MIGRATION_STATE_UNAVAILABLE");
    // All three sweeps ran, the last one included, so an early return on the failed revocation
    // would show here as missing calls.
    EXPECT_EQ(link_calls().size(), 3u);
    EXPECT_EQ(link_calls().back(), "cancel_all_local_exports");
}

TEST_F(BridgeRequestTest, ARefusedSignOutIsAnOrdinaryAnswer) {
    verify_session();
    m_service.route("POST", "/api/auth/sign-out", answers::text(401, "no"));
    Result<BridgeResponse> response = run(direct("/api/auth/sign-out", "POST"));
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->status, 401);
    // The local identity ends only after the service accepts the sign-out. On a 401 no sweep runs,
    // though the remote verification is cleared as for any other path.
    EXPECT_TRUE(link_calls().empty());
    EXPECT_FALSE(qualification().remote_auth_verified);
}

TEST_F(BridgeRequestTest, AdmissionRefusalsSendNothing) {
    // With a verified session, the refusals below cannot be due to missing authentication.
    verify_session();
    // One case for each kind of refusal: the path, the method for that path, a header name the
    // page may not set, and an allowed name whose value holds a line break.
    static const struct {
        const char* path;
        const char* method;
        Json headers;
        const char* error;
    } cases[] = {
        {"/api/other", "GET", Json::array(), "DESKTOP_PATH_DENIED"},
        {"/api/billing/catalog", "HEAD", Json::array(), "DESKTOP_METHOD_DENIED"},
        {"/api/trpc/a", "GET", Json::array({Json::array({"Cookie", "x=y"})}), "DESKTOP_HEADER_DENIED"},
        {"/api/trpc/a", "GET", Json::array({Json::array({"accept", "a\nb"})}), "DESKTOP_HEADER_DENIED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(error_of(request(request_json("r", m_generation, c.path, c.method, c.headers))), c.error);
    }
    EXPECT_EQ(m_service.requests().size(), 1u);  // the verification only
}

TEST_F(BridgeRequestTest, RequestBodyLimitIsInclusive) {
    verify_session();
    // The service answers with the size it received instead of the body, which proves that the
    // full body arrived and keeps the answer small.
    m_service.route("POST", "/api/trpc/upload", [](const RecordedRequest& request, ResponseWriter& writer) {
        writer.send(200, std::to_string(request.body.size()));
    });
    Result<BridgeResponse> exact =
        run(direct("/api/trpc/upload", "POST", std::vector<std::uint8_t>(kMaxRequestBody, 'a')));
    ASSERT_TRUE(exact.has_value()) << exact.error();
    // 33554432 is 32 × 1024 × 1024, so exactly 32 MiB passes and one byte more is refused.
    EXPECT_EQ(std::string(exact->body.begin(), exact->body.end()), "33554432");
    EXPECT_EQ(error_of(run(
                  direct("/api/trpc/upload", "POST", std::vector<std::uint8_t>(kMaxRequestBody + 1, 'a')))),
              "DESKTOP_REQUEST_TOO_LARGE");
}

// An announced length can be judged from the head, but a chunked body or one that ends with the
// connection has to be counted while it is read. All three must end in the same error.
TEST_F(BridgeRequestTest, ResponseBodyLimitHoldsWithAndWithoutAnAnnouncedLength) {
    verify_session();
    m_service.route("GET", "/api/trpc/exact",
                    answers::body_of_size(kMaxResponseBody, answers::Framing::ContentLength));
    m_service.route("GET", "/api/trpc/announced",
                    answers::body_of_size(kMaxResponseBody + 1, answers::Framing::ContentLength));
    m_service.route("GET", "/api/trpc/chunked",
                    answers::body_of_size(kMaxResponseBody + 1, answers::Framing::Chunked));
    m_service.route("GET", "/api/trpc/unframed",
                    answers::body_of_size(kMaxResponseBody + 1, answers::Framing::UntilClose));
    // The limit itself is still allowed; the other routes exceed it by a single byte.
    Result<BridgeResponse> exact = run(direct("/api/trpc/exact"));
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->body.size(), kMaxResponseBody);
    for (const char* path : {"/api/trpc/announced", "/api/trpc/chunked", "/api/trpc/unframed"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(error_of(run(direct(path))), "DESKTOP_RESPONSE_TOO_LARGE");
    }
}

TEST_F(BridgeRequestTest, NetworkFaultsEndTheRequest) {
    // The two stalled routes end only by the time limit, so 700 ms keeps them short where the
    // default would take 90 s each. The restart comes before the verification because the new
    // application needs its own.
    start(std::chrono::milliseconds(700));
    verify_session();
    m_service.route("GET", "/api/trpc/dropped", answers::drop_mid_body(1000, 10));
    m_service.route("GET", "/api/trpc/no-head", answers::stall_before_head());
    m_service.route("GET", "/api/trpc/no-body", answers::stall_after_head());
    // The error depends on how far the answer got: without a head it is a network failure, after
    // the head a failed read. A timeout follows the same split as a dropped connection.
    EXPECT_EQ(error_of(run(direct("/api/trpc/dropped"))), "DESKTOP_RESPONSE_READ_FAILED");
    EXPECT_EQ(error_of(run(direct("/api/trpc/no-head"))), "DESKTOP_NETWORK_FAILED");
    EXPECT_EQ(error_of(run(direct("/api/trpc/no-body"))), "DESKTOP_RESPONSE_READ_FAILED");
    // Lets the stalled handlers of the service go on, now that no request waits for them.
    m_service.release();
}

// Here the default limit of 90 s applies, so the failure comes from the cut itself and not from a
// timeout.
TEST_F(BridgeRequestTest, AConnectionCutBeforeTheHeadIsANetworkFailure) {
    verify_session();
    m_service.route("GET", "/api/trpc/cut",
                    [](const RecordedRequest&, ResponseWriter& writer) { writer.drop(); });
    EXPECT_EQ(error_of(run(direct("/api/trpc/cut"))), "DESKTOP_NETWORK_FAILED");
}

TEST_F(BridgeRequestTest, WritesTheAnswersCookiesBackAndFollowsARenewedSession) {
    ASSERT_TRUE(jar().set(session_cookie("T1")).has_value());
    // The three cookies cover a renewed session with full attributes, a plain cookie without any,
    // and a deletion through Max-Age=0.
    m_service.route(
        "GET", "/api/auth/get-session",
        answers::text(200, R"({"user":{"id":"u1"}})",
                      {{"Set-Cookie", "better-auth.session_token=T2; Path=/; Secure; HttpOnly; Max-Age=600"},
                       {"Set-Cookie", "theme=dark"},
                       {"Set-Cookie", "gone=; Max-Age=0"}}));
    // The cookie must exist beforehand, or its absence afterwards would say nothing about the
    // deletion.
    ASSERT_TRUE(jar().set(session_cookie("x", "gone")).has_value());
    Result<BridgeResponse> response = run(direct("/api/auth/get-session"));
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(jar_value("better-auth.session_token"), "T2");
    EXPECT_EQ(jar_value("theme"), "dark");
    EXPECT_FALSE(jar_value("gone").has_value());
    // The verified session is the renewed one, as the store confirmed it.
    EXPECT_EQ(qualification().session_fingerprint, sha256(std::string_view("better-auth.session_token=T2")));
    // The probe passes for the same generation with T2 in the store, so the renewal does not count
    // as a changed session.
    ASSERT_TRUE(probe_remote_identity(app(), window("main"), m_generation).has_value());
}

TEST_F(BridgeRequestTest, UnacceptableCookiesFailTheWholeAnswer) {
    // The Domain cases are a sibling, the parent and a subdomain of the API host: none of them is
    // the host itself. The last two have a value outside ASCII and a line without an equals sign.
    static const struct {
        const char* set_cookie;
        const char* error;
    } cases[] = {
        {"a=1; Domain=sibling.example", "DESKTOP_COOKIE_DOMAIN_DENIED"},
        {"a=1; Domain=example", "DESKTOP_COOKIE_DOMAIN_DENIED"},
        {"a=1; Domain=sub.korvane.example", "DESKTOP_COOKIE_DOMAIN_DENIED"},
        {"a=\xc3\xa9", "DESKTOP_COOKIE_WRITE_FAILED"},
        {"novalue", "DESKTOP_COOKIE_WRITE_FAILED"},
    };
    // One verification serves all rounds, since a refused cookie does not clear it.
    verify_session();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set_cookie);
        // An acceptable cookie stands before the bad one. Were cookies written as they are read,
        // first would already be in the store when the second fails.
        m_service.route("GET", "/api/trpc/c",
                        answers::text(200, "", {{"Set-Cookie", "first=1"}, {"Set-Cookie", c.set_cookie}}));
        EXPECT_EQ(error_of(run(direct("/api/trpc/c"))), c.error);
        EXPECT_FALSE(jar_value("first").has_value());
    }
    // Leading dots before the API host are fine.
    m_service.route("GET", "/api/trpc/c",
                    answers::text(200, "", {{"Set-Cookie", "first=1; Domain=..korvane.example"}}));
    EXPECT_TRUE(run(direct("/api/trpc/c")).has_value());
}

TEST_F(BridgeRequestTest, ASessionChangedWhileWaitingFailsTheRequestAndWritesNothing) {
    verify_session("T1");
    // The handler holds the answer back until `release`, which gives the test time to change the
    // store in between.
    m_service.route("GET", "/api/trpc/slow", [](const RecordedRequest&, ResponseWriter& writer) {
        if (writer.stall()) writer.send(200, "late", {{"Set-Cookie", "theme=late"}});
    });
    auto pending = invoke_request(request_json("slow", m_generation, "/api/trpc/slow"));
    // The request must have left with T1 before the store changes; otherwise it would simply be
    // sent with T9 and nothing would have changed while it waited.
    ASSERT_TRUE(m_service.wait_for_requests(2));
    ASSERT_TRUE(jar().set(session_cookie("T9")).has_value());
    m_service.release();
    auto answer = headless::wait_for(pending, 10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error_text(), "DESKTOP_AUTH_CHANGED_DURING_REQUEST");
    // The session is compared before the answer's cookies are written, so the late theme never
    // reaches the store.
    EXPECT_FALSE(jar_value("theme").has_value());
}

TEST_F(BridgeRequestTest, AWriteTheStoreDidNotCarryOutFailsTheRequest) {
    verify_session("T1");
    // The store drops the write after it was handed over: it still shows the old session.
    backend().fail(headless::Op::SetCookie, "store refused");
    m_service.route("GET", "/api/trpc/renew",
                    answers::text(200, "", {{"Set-Cookie", "better-auth.session_token=T2; Path=/"}}));
    // A write is not taken on trust: the store still shows T1 where the answer set T2, and the
    // mismatch is reported as a changed session.
    EXPECT_EQ(error_of(run(direct("/api/trpc/renew"))), "DESKTOP_AUTH_CHANGED_DURING_REQUEST");
    EXPECT_EQ(jar_value("better-auth.session_token"), "T1");
}

TEST_F(BridgeRequestTest, StoreAndCallerFailuresAreReported) {
    verify_session();
    m_service.route("GET", "/api/trpc/a", answers::text(200, "ok"));
    // The failure is used up by this run: the next one reads the store and gets as far as judging
    // a cookie's value.
    backend().fail(headless::Op::Cookies, "store broken", std::nullopt, 1);
    EXPECT_EQ(error_of(run(direct("/api/trpc/a"))), "DESKTOP_COOKIE_READ_FAILED");

    // A control byte may not go into a Cookie header, so one bad cookie stops the request, even
    // though it is not the session's.
    ASSERT_TRUE(jar().set(session_cookie("bad\x01value", "theme")).has_value());
    EXPECT_EQ(error_of(run(direct("/api/trpc/a"))), "DESKTOP_COOKIE_INVALID");
    // Without this removal the slow request below would fail on the same cookie before being sent.
    jar().remove(session_cookie("", "theme"));

    // The page leaves the app's origin while the request waits for the service.
    m_service.route("GET", "/api/trpc/slow", [](const RecordedRequest&, ResponseWriter& writer) {
        if (writer.stall()) writer.send(200, "late");
    });
    auto pending = invoke_request(request_json("slow", m_generation, "/api/trpc/slow"));
    // The count of two is the verification and the slow request; the two failed runs sent nothing.
    ASSERT_TRUE(m_service.wait_for_requests(2));
    // The new page belongs to the service itself, and even that is not the app's origin. The
    // caller is therefore checked again once the answer is there, not just when the command
    // arrives.
    ASSERT_TRUE(backend().set_page_url("main", service_url("/today")));
    m_service.release();
    auto answer = headless::wait_for(pending, 10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->error_text(), "DESKTOP_CALLER_DENIED");
}

TEST_F(BridgeRequestTest, PoisonedStateEndsTheRequest) {
    verify_session();
    // The verification comes first because it needs a working state. No route is registered, as
    // the request should end before the service is asked.
    poison(http_state().data());
    EXPECT_EQ(error_of(run(direct("/api/trpc/a"))), "DESKTOP_STATE_UNAVAILABLE");
}

}  // namespace
}  // namespace korvane::session::testing
