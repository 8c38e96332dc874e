// The session cookies' fingerprint, the snapshot prediction of a cookie write, the URL test, the
// diagnostics record's session-cookie test and expiry text, and the line a refused write leaves.
#include "session/session_cookies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/diagnostics.h"
#include "base/json_text.h"
#include "framework/headless/headless_app.h"
#include "korvane/build_config.h"
#include "session/cookie_diagnostics.h"
#include "session/cookie_write_back.h"

namespace korvane::session {
namespace {

using namespace std::chrono;

// Checks the session cookie functions mostly on values built in memory; the last test starts a
// headless app and sends writes to its cookie store. The helpers cookie, response and url supply
// the inputs, with korvane.example and "/" as defaults, so a test spells out only what differs. A
// snapshot is a plain CookieList that remove_same_cookie and merge_response_cookie change in
// place, so in those tests each expectation depends on the calls before it. Where expiry matters,
// the clock is read once and handed to the function, so expected and computed times start from the
// same instant.
fw::Cookie cookie(std::string name, std::string value, std::optional<std::string> domain = "korvane.example",
                  std::string path = "/") {
    fw::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(domain);
    c.path = std::move(path);
    return c;
}

// Leaves host_only, deletes, Max-Age and Expires at their defaults, and a test sets what it needs
// afterwards. Nothing is worked out from the arguments here, whereas collect_response_cookies
// fills in those flags from the header.
ResponseCookie response(std::string name, std::string value, std::string domain = "korvane.example",
                        std::string path = "/") {
    ResponseCookie r;
    r.cookie.name = std::move(name);
    r.cookie.value = std::move(value);
    r.cookie.domain = std::move(domain);
    r.cookie.path = std::move(path);
    return r;
}

// The parse result is dereferenced without a check, so the text has to be a URL that parses.
Url url(const char* text) {
    return *Url::parse(text);
}

TEST(SessionCookieFingerprint, CoversOnlySessionCookiesInSortedOrder) {
    // The digest of zero bytes is the fingerprint when no session cookie is present, whether the
    // list is empty or holds only other cookies.
    const Sha256Digest empty = sha256(std::string_view());
    EXPECT_EQ(session_cookie_fingerprint({}), empty);
    // Names compare by exact case, so "Better-Auth.session_token" does not count as a session
    // cookie.
    EXPECT_EQ(session_cookie_fingerprint({cookie("other", "1"), cookie("Better-Auth.session_token", "x")}),
              empty);

    const CookieList forward = {cookie("better-auth.session_token", "A"),
                                cookie("__Secure-better-auth.session_token", "B"), cookie("theme", "dark")};
    // The same three cookies reversed: the order in which a store lists its cookies must not
    // change the fingerprint.
    const CookieList backward = {forward[2], forward[1], forward[0]};
    // Entries are "name=value", sorted and joined with ";" and no separator at the end. "_" sorts
    // before "b" in ASCII, so the __Secure- entry comes first although it is second in the list;
    // theme is left out.
    const Sha256Digest expected =
        sha256(std::string_view("__Secure-better-auth.session_token=B;better-auth.session_token=A"));
    EXPECT_EQ(session_cookie_fingerprint(forward), expected);
    EXPECT_EQ(session_cookie_fingerprint(backward), expected);

    // Two cookies of one name on different domains both count.
    const CookieList twice = {cookie("better-auth.session_token", "A"),
                              cookie("better-auth.session_token", "C", "sub.korvane.example")};
    // The domain is not part of an entry, so these two differ only by their values A and C.
    EXPECT_EQ(collect_session_cookies(twice),
              (std::vector<std::string>{"better-auth.session_token=A", "better-auth.session_token=C"}));
    EXPECT_EQ(session_cookie_fingerprint(twice),
              sha256(std::string_view("better-auth.session_token=A;better-auth.session_token=C")));
}

TEST(RemoveSameCookie, ComparesNameDomainWithoutOneDotAndPath) {
    // Cookies a Domain attribute wrote, on both sides.
    CookieList snapshot = {cookie("s", "1", "korvane.example"), cookie("s", "2", ".korvane.example", "/a"),
                           cookie("s", "3", "..korvane.example"), cookie("t", "4")};
    for (fw::Cookie& stored : snapshot)
        stored.host_only = false;
    // Takes optionals, unlike response(), so that a cookie can lack its domain or path altogether.
    const auto same = [](std::string name, std::optional<std::string> domain,
                         std::optional<std::string> path) {
        ResponseCookie r;
        r.cookie.name = std::move(name);
        r.cookie.domain = std::move(domain);
        r.cookie.path = std::move(path);
        return r;
    };
    // Both sides lose at most one leading dot: ".korvane.example" becomes "korvane.example" and
    // removes value 1. Value 2 stays because its path is /a, and value 3 because
    // "..korvane.example" still keeps a dot.
    remove_same_cookie(snapshot, same("s", ".korvane.example", "/"));
    ASSERT_EQ(snapshot.size(), 3u);
    EXPECT_EQ(snapshot[0].value, "2");
    EXPECT_EQ(snapshot[1].value, "3");  // of two leading dots the second stays
    // Here the dot is on the stored side only, and value 2 goes. That leaves value 3 and the
    // cookie "t" for the checks below.
    remove_same_cookie(snapshot, same("s", "korvane.example", "/a"));
    EXPECT_EQ(snapshot.size(), 2u);
    // A Path on one side only is not the same cookie.
    remove_same_cookie(snapshot, same("t", "korvane.example", std::nullopt));
    EXPECT_EQ(snapshot.size(), 2u);
    // The same holds for the domain: an absent one does not equal the stored korvane.example, even
    // with equal name and path.
    remove_same_cookie(snapshot, same("t", std::nullopt, "/"));
    EXPECT_EQ(snapshot.size(), 2u);
}

// A given domain must equal the URL's host once a leading dot is dropped. There is no suffix
// matching, so korvane.example does not cover sub.korvane.example.
TEST(CookieMatchesUrl, DomainAndSecureRules) {
    static const struct {
        std::optional<std::string> domain;
        bool secure;
        const char* url;
        bool matches;
    } cases[] = {
        {"korvane.example", false, "https://korvane.example/api/x", true},
        {".korvane.example", true, "https://korvane.example/", true},
        {"korvane.example", false, "https://sub.korvane.example/", false},
        {"korvane.example", true, "http://korvane.example/", false},
        {"localhost", true, "http://localhost:8080/", true},
        {"127.0.0.1", false, "http://127.0.0.1/", false},
        {std::nullopt, false, "http://127.0.0.1/", true},
        {std::nullopt, true, "http://127.0.0.2/", true},
        {std::nullopt, true, "http://10.0.0.1/", false},
        {std::nullopt, false, "https://korvane.example/", false},
        {std::nullopt, false, "http://[::1]/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.domain.value_or("(none)"));
        EXPECT_EQ(cookie_matches_url(c.domain, c.secure, url(c.url)), c.matches);
    }
}

TEST(MergeResponseCookie, PredictsWritesDeletesAndExpiry) {
    const Url target = url("https://korvane.example/api/auth/get-session");
    const auto now = system_clock::now();

    CookieList snapshot = {cookie("better-auth.session_token", "old"), cookie("theme", "dark")};
    snapshot[0].host_only = false;  // a Domain cookie, which the Domain cookie below replaces
    // The old cookie is removed and the new one appended, so theme moves up to index 0 and the new
    // value lands at index 1. The leading dot does not keep the two apart.
    merge_response_cookie(snapshot, response("better-auth.session_token", "new", ".korvane.example"), target,
                          now);
    ASSERT_EQ(snapshot.size(), 2u);
    EXPECT_EQ(snapshot[0].name, "theme");
    EXPECT_EQ(snapshot[1].value, "new");

    // A delete only removes.
    ResponseCookie deletion = response("better-auth.session_token", "", "korvane.example");
    // Set by hand together with Max-Age 0, since response() derives neither from the other.
    deletion.deletes = true;
    deletion.cookie.max_age = 0;
    // The empty value is not stored as a cookie of its own: the count falls from 2 to 1 and theme
    // remains.
    merge_response_cookie(snapshot, deletion, target, now);
    EXPECT_EQ(snapshot.size(), 1u);

    // Max-Age wins over an Expires in the past; without Max-Age an Expires of now is expired.
    ResponseCookie lasting = response("a", "1");
    lasting.cookie.max_age = 3600;
    // Expires lies an hour back while Max-Age reaches an hour ahead. The cookie is kept, so the
    // count rises from 1 to 2.
    lasting.cookie.expires = floor<seconds>(now) - hours(1);
    merge_response_cookie(snapshot, lasting, target, now);
    EXPECT_EQ(snapshot.size(), 2u);
    ResponseCookie expired = response("b", "1");
    expired.cookie.expires = floor<seconds>(now);
    // The floored instant is passed as the current time too, so it equals Expires exactly. With
    // the unfloored one, Expires could lie a fraction of a second earlier and the boundary would
    // go untested.
    merge_response_cookie(snapshot, expired, target, floor<seconds>(now));
    EXPECT_EQ(snapshot.size(), 2u);

    // A Secure cookie for plain http on another host is not kept; for https it is.
    ResponseCookie secure = response("c", "1", "example.test");
    secure.cookie.secure = true;
    merge_response_cookie(snapshot, secure, url("http://example.test/"), now);
    EXPECT_EQ(snapshot.size(), 2u);
    // Cookie and host are the same as in the call above; only the scheme differs, and the count
    // goes from 2 to 3.
    merge_response_cookie(snapshot, secure, url("https://example.test/"), now);
    EXPECT_EQ(snapshot.size(), 3u);

    // Path "/" does not replace a snapshot cookie of the same name on another path.
    CookieList paths = {cookie("p", "1", "korvane.example", "/api")};
    merge_response_cookie(paths, response("p", "2"), target, now);
    EXPECT_EQ(paths.size(), 2u);
}

TEST(MakeWebviewCookie, CarriesAttributesAndTurnsMaxAgeIntoAnInstant) {
    const auto now = system_clock::now();
    ResponseCookie r = response("better-auth.session_token", "v", ".korvane.example", "/api");
    r.cookie.secure = true;
    r.cookie.http_only = true;
    r.cookie.same_site = net::SameSite::Lax;
    r.cookie.max_age = 60;
    fw::Cookie c = make_webview_cookie(r, now);
    // The domain is handed on as written, with its leading dot.
    EXPECT_EQ(c.domain, ".korvane.example");
    EXPECT_FALSE(c.host_only);
    EXPECT_EQ(c.path, "/api");
    EXPECT_EQ(c.secure, true);
    EXPECT_TRUE(c.http_only);
    EXPECT_EQ(c.same_site, fw::SameSite::Lax);
    // The expected instant goes through the framework's own to_cookie_time, so both sides have the
    // same precision; Max-Age 60 then adds sixty seconds.
    EXPECT_EQ(c.expires, fw::to_cookie_time(now) + seconds(60));
    r.cookie.max_age.reset();
    // With neither Max-Age nor Expires there is no instant to carry, and expires stays unset
    // instead of becoming the current time.
    EXPECT_FALSE(make_webview_cookie(r, now).expires.has_value());
}

TEST(SessionCookieDiagnostics, RecognisesTheServiceSessionCookie) {
    // Taken from the build configuration, so the cases hold for whichever service host the build
    // names.
    const std::string host = build_config::kServiceHost;
    // Up to two leading dots before the host are accepted and a third is not, which is looser than
    // the single dot remove_same_cookie drops. Subdomains, other hosts and a missing domain are
    // refused, and "__secure-" fails because the prefix is case-sensitive.
    static const struct {
        const char* name;
        std::optional<std::string> domain;
        bool session;
    } cases[] = {
        {"better-auth.session_token", host, true},
        {"better-auth.session_token", "." + host, true},
        {"better-auth.session_token", ".." + host, true},
        {"better-auth.session_token", "..." + host, false},
        {"__Secure-better-auth.session_token", host, true},
        {"__Secure-better-auth.session_token", "sub." + host, false},
        {"__secure-better-auth.session_token", host, false},
        {"better-auth.session_token", "example.test", false},
        {"better-auth.session_token", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.domain.value_or("(none)"));
        EXPECT_EQ(is_session_cookie(cookie(c.name, "v", c.domain)), c.session);
    }
}

TEST(SessionCookieDiagnostics, WritesTheExpiryText) {
    // The hour has no leading zero, while minutes and seconds have two digits. The fraction drops
    // its trailing zeros but keeps at least one digit: 250 ms gives ".25", a whole second ".0" and
    // 1 ns ".000000001".
    static const struct {
        sys_time<nanoseconds> at;
        const char* text;
    } cases[] = {
        {sys_days{2026y / 7 / 5} + 8h, "2026-07-05 8:00:00.0 +00:00:00"},
        {sys_days{2026y / 3 / 1} + 9h + 5min + 7s, "2026-03-01 9:05:07.0 +00:00:00"},
        {sys_days{2026y / 3 / 1} + 19h + 5min + 7s + 250ms, "2026-03-01 19:05:07.25 +00:00:00"},
        {sys_days{2026y / 5 / 1}, "2026-05-01 0:00:00.0 +00:00:00"},
        {sys_days{2030y / 12 / 31} + 23h + 59min + 59s + 1ns, "2030-12-31 23:59:59.000000001 +00:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_cookie_expiry(c.at), c.text);
    }
    // Unset members are written as null, not left out, so a reader finds the same keys in every
    // record.
    EXPECT_EQ(to_compact_text(to_json(SessionCookieDiagnostics{})),
              R"({"present":false,"secure":null,"expiresAt":null,"storeError":null})");
}

TEST(CollectResponseCookies, CompletesDomainPathAndTheDeleteFlag) {
    const net::HeaderList headers = {{"set-cookie", "a=1"},
                                     {"content-type", "text/plain"},
                                     {"set-cookie", "b=2; Domain=.korvane.example; Path=/api; Max-Age=-5"},
                                     {"set-cookie", "c=3; Expires=Wed, 21 Oct 2015 07:28:00 GMT"}};
    Result<std::vector<ResponseCookie>> cookies =
        collect_response_cookies(headers, url("https://korvane.example/x"));
    ASSERT_TRUE(cookies.has_value()) << cookies.error();
    ASSERT_EQ(cookies->size(), 3u);
    // Without a Domain attribute the target's host is filled in and host_only records that it was
    // not given. The path falls back to "/".
    EXPECT_EQ((*cookies)[0].cookie.domain, "korvane.example");
    EXPECT_TRUE((*cookies)[0].host_only);
    EXPECT_EQ((*cookies)[0].cookie.path, "/");
    EXPECT_EQ((*cookies)[1].cookie.domain, ".korvane.example");
    EXPECT_FALSE((*cookies)[1].host_only);
    // A negative Max-Age such as -5 marks a deletion.
    EXPECT_TRUE((*cookies)[1].deletes);
    EXPECT_FALSE((*cookies)[2].deletes);  // an Expires in the past alone never deletes
    // A target without a host cannot take cookies.
    EXPECT_EQ(collect_response_cookies({{"set-cookie", "a=1"}}, url("korvane:opaque")).error(),
              "DESKTOP_INVALID_ORIGIN");
    // The host is needed only once there is a cookie to complete, so the same URL with no headers
    // answers an empty list, not an error.
    EXPECT_TRUE(collect_response_cookies({}, url("korvane:opaque"))->empty());
}

TEST(WriteWebviewCookie, AWriteTheStoreRefusesLeavesOneLineWithoutTheValue) {
    auto harness = headless::HeadlessApp::start(fw::Builder());
    ASSERT_TRUE(harness.has_value()) << harness.error();
    auto window = fw::WindowBuilder((*harness)->app(), "main",
                                    fw::WebviewUrl::external(url("https://korvane.example/today")))
                      .build();
    ASSERT_TRUE(window.has_value()) << window.error();
    (*harness)->backend().fail(headless::Op::SetCookie, "store broken", std::nullopt, 1);
    (*harness)->backend().fail(headless::Op::DeleteCookie, "store gone", std::nullopt, 1);
    // The value is a distinctive text, so it would stand out if it reached the captured lines.
    const fw::Cookie session = cookie("better-auth.session_token", "s3cr3t-session-value");

    ScopedDiagCapture capture;
    // Every write is handed over and succeeds at once; the store's refusals come later, and the read
    // behind the writes returns only after the store has answered them.
    Result<CookieList> stored = std::async(std::launch::async, [&] {
                                    // Meets the "store broken" failure and still returns true,
                                    // because the result only says that the write was handed over.
                                    EXPECT_TRUE(write_webview_cookie(CookieWrite::Set, *window, session));
                                    // The same cookie again: the failure was set up for one call,
                                    // so this write is stored.
                                    EXPECT_TRUE(write_webview_cookie(CookieWrite::Set, *window, session));
                                    EXPECT_TRUE(write_webview_cookie(CookieWrite::Delete, *window, session));
                                    return read_webview_cookies(*window, url("https://korvane.example/"));
                                }).get();
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(stored->size(), 1u);  // the second write stands, the deletion was refused
    // The whole list is compared, so the write that succeeded must leave no line, and the refusals
    // must appear in the order of the writes.
    EXPECT_EQ(
        capture.lines(),
        (std::vector<std::string>{
            "[cookies] cannot write cookie better-auth.session_token of korvane.example: store broken",
            "[cookies] cannot delete cookie better-auth.session_token of korvane.example: store gone"}));
}

}  // namespace
}  // namespace korvane::session
