// Cookie expiries outside the wall clock's range (1677 to 2262) and host-only cookies, from the
// Set-Cookie header through the prediction to the store: through the bridge's write-back and the
// login session fetch, each store write confirmed by the fingerprint the prediction expects.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "bridge_fixture.h"
#include "korvane/build_config.h"
#include "login_fixture.h"
#include "session/cookie_diagnostics.h"
#include "session/login_fetch.h"
#include "session/login_handover.h"
#include "session/session_cookies.h"

namespace korvane::session::testing {
namespace {

using namespace std::chrono;
namespace answers = test::answers;

// Drives cookie expiries that a 64-bit nanosecond clock can't hold, plus host-only and Domain
// variants of one cookie name, through the code that predicts and writes the store. The first
// tests call make_webview_cookie and merge_response_cookie directly on a parsed Set-Cookie text.
// The bridge and login tests then run the same kExpiries rows end to end: clear the jar, seed a
// session cookie, route a get-session answer, make the request, and compare the stored cookies and
// the fingerprint with the row. Clearing must come first, because the jar is shared by the rows of
// a loop.
constexpr fw::CookieTime at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    // The sum is carried in whole seconds, so year 9999 fits. In 64-bit nanoseconds the count
    // would end on 11 April 2262, one day before the second row of the table below.
    return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s);
}

// Expiries a server writes: the common "never expires", just past the nanosecond clock's end, just
// past the 32-bit clock's end, and the earliest date a cookie date can name.
const struct ExpiryCase {
    // The fixed layout matters: the bridge test takes the year with substr(12, 4), which in "Fri,
    // 31 Dec 9999 23:59:59 GMT" yields "9999".
    const char* expires;
    fw::CookieTime instant;
    // False for an expiry already past: such a cookie must be absent from both the prediction and
    // the store, and any stored cookie it replaces goes too.
    bool kept;
    // Differs from the seeded "T1", so finding it in the store proves that the answer was written
    // and the old cookie didn't simply survive.
    const char* value;  // of the session cookie that carries it
} kExpiries[] = {
    {"Fri, 31 Dec 9999 23:59:59 GMT", at(9999, 12, 31, 23, 59, 59), true, "T9999"},
    {"Sat, 12 Apr 2262 00:00:00 GMT", at(2262, 4, 12), true, "T2262"},
    {"Tue, 19 Jan 2038 03:14:08 GMT", at(2038, 1, 19, 3, 14, 8), true, "T2038"},
    {"Mon, 01 Jan 1601 00:00:00 GMT", at(1601, 1, 1), false, "T1601"},
};

std::string session_cookie_text(const std::string& value) {
    return std::string(kSessionCookieName) + "=" + value;
}

// Builds the input of the prediction from header text. The text must parse, since the result is
// dereferenced at once. A missing Domain or Path is filled with the service host and "/".
// host_only isn't derived from the text, so a caller whose text names a Domain has to pass false.
ResponseCookie response_cookie(const std::string& set_cookie, bool host_only = true) {
    ResponseCookie r;
    r.cookie = *net::parse_set_cookie(set_cookie);
    if (!r.cookie.domain) r.cookie.domain = build_config::kServiceHost;
    if (!r.cookie.path) r.cookie.path = "/";
    r.host_only = host_only;
    r.deletes = r.cookie.deletes();
    return r;
}

TEST(CookieTimes, StoreFormAndPredictionKeepExpiriesOutsideTheWallClock) {
    const Url target = service_url("/api/auth/get-session");
    // One reading of the clock serves both calls below, so conversion and merge judge an expiry
    // against the same instant.
    const auto now = system_clock::now();
    for (const ExpiryCase& c : kExpiries) {
        SCOPED_TRACE(c.expires);
        const ResponseCookie r =
            response_cookie("better-auth.session_token=T; Expires=" + std::string(c.expires));
        // Holds for the 1601 row as well: the conversion keeps a past expiry as written, and it is
        // the merge that drops the cookie.
        EXPECT_EQ(make_webview_cookie(r, now).expires, c.instant);
        CookieList snapshot;
        merge_response_cookie(snapshot, r, target, now);
        // The snapshot starts empty, so a past expiry must add nothing, while a future one adds a
        // single cookie.
        EXPECT_EQ(snapshot.size(), c.kept ? 1u : 0u);
    }
}

TEST(CookieTimes, AHugeMaxAgeEndsAtTheLatestExpiryInsteadOfWrapping) {
    const auto now = system_clock::now();
    static const struct {
        const char* max_age;
        bool latest;
    } cases[] = {
        {"9223372036854775807", true},
        {"99999999999999999999", true},  // clamped while parsed
        {"253402300799", true},          // the latest expiry in seconds since 1970, counted from now
        {"31536000000", false},          // a thousand years
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_age);
        const ResponseCookie r = response_cookie("a=1; Max-Age=" + std::string(c.max_age));
        const std::optional<fw::CookieTime> expires = make_webview_cookie(r, now).expires;
        // Asserted, not expected, because the optional is dereferenced below.
        ASSERT_TRUE(expires.has_value());
        if (c.latest) {
            EXPECT_EQ(*expires, fw::kLatestCookieTime);
        } else {
            // A thousand years of 365 days is 1000 * 365 * 86400 = 31536000000 seconds. As
            // nanoseconds that is about 3.15e19, beyond the 9.22e18 a signed 64-bit count holds,
            // so this row fails if the sum passes through nanoseconds.
            EXPECT_EQ(*expires, fw::to_cookie_time(now) + seconds(31536000000));
        }
        // A sum that wrapped around could land before now, which would turn a very long-lived
        // cookie into an expired one.
        EXPECT_GT(*expires, fw::to_cookie_time(now));
    }
}

// The store keeps a host-only cookie and a Domain cookie of one name, host and path apart; the
// prediction must too.
TEST(CookieTimes, ThePredictionKeepsHostOnlyAndDomainCookiesApart) {
    const Url target = service_url("/api/auth/get-session");
    const std::string host = build_config::kServiceHost;
    fw::Cookie host_only = session_cookie("H");
    fw::Cookie domain = session_cookie("D");
    // Host-only is what session_cookie gives by default; this flag is the one difference that
    // matters between the two cookies.
    domain.host_only = false;

    static const struct {
        const char* name;
        const char* set_cookie;
        bool response_host_only;
        // Order counts. The snapshot starts as {H, D}; a replacement removes its counterpart and
        // appends the new cookie, so a host-only N leaves {D, N} and not {N, D}.
        std::vector<std::string> left;  // values in the snapshot after the merge
    } cases[] = {
        {"host-only replaces host-only", "better-auth.session_token=N; Path=/", true, {"D", "N"}},
        {"Domain replaces Domain", "better-auth.session_token=N; Path=/; Domain=.{host}", false, {"H", "N"}},
        {"host-only delete", "better-auth.session_token=; Path=/; Max-Age=0", true, {"D"}},
        {"Domain delete", "better-auth.session_token=; Path=/; Max-Age=0; Domain={host}", false, {"H"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.set_cookie;
        // The placeholder is six characters long. Rows without it are host-only and pass
        // unchanged; of the two that have it, one writes a dot before the host and must still
        // match the stored Domain cookie.
        if (const auto at_host = text.find("{host}"); at_host != std::string::npos)
            text.replace(at_host, 6, host);
        CookieList snapshot = {host_only, domain};
        merge_response_cookie(snapshot, response_cookie(text, c.response_host_only), target);
        std::vector<std::string> left;
        for (const fw::Cookie& cookie : snapshot)
            left.push_back(cookie.value);
        EXPECT_EQ(left, c.left);
    }
}

class CookieTimesBridgeTest : public BridgeTest {
protected:
    // Filters by name alone, so a host-only and a Domain cookie of that name both show up and a
    // leftover duplicate changes the size.
    std::vector<fw::Cookie> stored_session_cookies() {
        std::vector<fw::Cookie> found;
        for (const fw::Cookie& cookie : jar().all()) {
            if (cookie.name == kSessionCookieName) found.push_back(cookie);
        }
        return found;
    }
    // Called again for successive rows on the same path; the tests count on the latest answer
    // being the one served.
    void answer_get_session(const std::vector<std::string>& set_cookies) {
        m_service.route("GET", "/api/auth/get-session",
                        answers::json_with_cookies(R"({"user":{"id":"u1"}})", set_cookies));
    }
};

TEST_F(CookieTimesBridgeTest, ASessionCookieExpiringOutsideTheWallClockIsKeptAsWritten) {
    m_service.route("GET", "/api/trpc/me", answers::text(200, "{}"));
    for (const ExpiryCase& c : kExpiries) {
        SCOPED_TRACE(c.expires);
        jar().clear();
        // The seed gives the 1601 row something to remove; with an empty jar its empty result
        // would prove nothing.
        ASSERT_TRUE(jar().set(session_cookie("T1")).has_value());
        const std::string value = c.value;
        answer_get_session({"better-auth.session_token=" + value + "; Path=/; Secure; Expires=" + c.expires});
        headless::Answer verified = request(request_json("verify", m_generation, "/api/auth/get-session"));
        ASSERT_TRUE(verified.ok()) << verified.error_text();

        const std::vector<fw::Cookie> stored = stored_session_cookies();
        // Checked before the branch: an answer naming a user verifies the session even when its
        // cookie has expired and the store ends up empty.
        EXPECT_TRUE(qualification().remote_auth_verified);
        if (!c.kept) {
            EXPECT_TRUE(stored.empty());
            // Without session cookies the fingerprint is the hash of the empty text, not an absent
            // value.
            EXPECT_EQ(qualification().session_fingerprint, sha256(""));
            continue;
        }
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].value, value);
        EXPECT_EQ(stored[0].expires, c.instant);
        EXPECT_EQ(qualification().session_fingerprint, sha256(session_cookie_text(value)));
        // The user stays signed in: the next request goes out with the renewed cookie.
        headless::Answer next = request(request_json("next", m_generation, "/api/trpc/me"));
        ASSERT_TRUE(next.ok()) << next.error_text();
        EXPECT_EQ(m_service.requests().back().header("cookie"), session_cookie_text(value));
        // And the diagnostics tell the expiry as written.
        EXPECT_EQ(format_cookie_expiry(*stored[0].expires).substr(0, 4),
                  std::string(c.expires).substr(12, 4));
    }
}

TEST_F(CookieTimesBridgeTest, HostOnlyAndDomainCookiesOfOneNameAreWrittenWithoutAFalseAlarm) {
    const std::string host = build_config::kServiceHost;
    fw::Cookie domain = session_cookie("D");
    domain.host_only = false;
    const struct {
        const char* name;
        bool host_only_stored;  // else the Domain cookie
        std::string set_cookie;
        // Sorted because the fingerprint hashes the joined texts in that order: for {"D", "N"} it
        // is the two name=value texts with ";" between them. Another order gives another hash.
        std::vector<std::string> fingerprinted;  // session cookie texts after the write, sorted
    } cases[] = {
        {"host-only beside a Domain cookie", false, "better-auth.session_token=N; Path=/", {"D", "N"}},
        {"Domain cookie beside a host-only one",
         true,
         "better-auth.session_token=N; Path=/; Domain=" + host,
         {"N", "T1"}},
        {"host-only replacing host-only", true, "better-auth.session_token=N; Path=/", {"N"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        jar().clear();
        // Seeds one variant per row, so the answer either meets its own kind and replaces it, or
        // meets the other kind and must leave it alone.
        ASSERT_TRUE(jar().set(c.host_only_stored ? session_cookie("T1") : domain).has_value());
        answer_get_session({c.set_cookie});
        headless::Answer answer = request(request_json("verify", m_generation, "/api/auth/get-session"));
        ASSERT_TRUE(answer.ok()) << answer.error_text();
        std::string joined;
        for (const std::string& value : c.fingerprinted)
            joined += (joined.empty() ? "" : ";") + session_cookie_text(value);
        EXPECT_EQ(stored_session_cookies().size(), c.fingerprinted.size());
        EXPECT_EQ(qualification().session_fingerprint, sha256(joined));
    }

    // Deleting the host-only cookie leaves the Domain cookie of the same name in the store.
    jar().clear();
    ASSERT_TRUE(jar().set(domain).has_value());
    // Both variants have to be stored before the delete, or the check that just one of them goes
    // would be empty.
    ASSERT_TRUE(jar().set(session_cookie("T1")).has_value());
    // Max-Age=0 without a Domain attribute addresses the host-only cookie, so T1 goes and D stays.
    answer_get_session({"better-auth.session_token=; Path=/; Max-Age=0"});
    headless::Answer deleted = request(request_json("delete", m_generation, "/api/auth/get-session"));
    ASSERT_TRUE(deleted.ok()) << deleted.error_text();
    ASSERT_EQ(stored_session_cookies().size(), 1u);
    EXPECT_EQ(stored_session_cookies()[0].value, "D");
    EXPECT_EQ(qualification().session_fingerprint, sha256(session_cookie_text("D")));
}

using CookieTimesLoginTest = OpenLoginWindowTest;

TEST_F(CookieTimesLoginTest, ASessionCookieExpiringOutsideTheWallClockIsKeptAsWritten) {
    for (const ExpiryCase& c : kExpiries) {
        SCOPED_TRACE(c.expires);
        jar().clear();
        // As in the bridge test, a cookie is present beforehand so that the 1601 row has one to
        // delete.
        set_session_cookie("T1");
        const std::string value = c.value;
        m_service.route(
            "GET", "/api/auth/get-session",
            answers::json_with_cookies(
                answers::session_payload("u1"),
                {answers::session_set_cookie(value, "; Secure; Expires=" + std::string(c.expires))}));
        auto fetched = fetch_login_session(app(), *login_window(), attempt(), service_origin_text());
        ASSERT_TRUE(fetched.has_value()) << fetched.error();
        // The fetch returns a result around an optional: the line above rules out an error, this
        // one an empty answer. Both must hold before the fingerprint is read through two
        // dereferences.
        ASSERT_TRUE(fetched->has_value());

        std::vector<fw::Cookie> stored;
        for (const fw::Cookie& cookie : jar().all()) {
            if (cookie.name == kSessionCookieName) stored.push_back(cookie);
        }
        if (!c.kept) {
            EXPECT_TRUE(stored.empty());
            // A deleted session cookie still makes a successful fetch; the fingerprint then covers
            // no cookies.
            EXPECT_EQ((*fetched)->cookie_fingerprint, sha256(""));
            continue;
        }
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].expires, c.instant);
        EXPECT_EQ((*fetched)->cookie_fingerprint, sha256(session_cookie_text(value)));
    }
}

}  // namespace
}  // namespace korvane::session::testing
