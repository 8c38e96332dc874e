// Set-Cookie parsing: what the session layer gets to see of each header value.
#include "net/set_cookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane::net {
namespace {

using namespace std::chrono;

// Checks how a Set-Cookie header value becomes a cookie or an error, how a cookie date becomes a
// UTC second or nothing, and how pairs are joined into a request header. The two tables run their
// rows in a loop, each under a trace of its input, so a failure names the row. Expected times come
// from utc, which adds up calendar parts and so stays independent of the date parser being
// checked.
sys_seconds utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) + minutes(mi) + seconds(s);
}

TEST(SetCookie, ParsesNameValueAndAttributes) {
    // Only semicolons part the attributes, so the comma inside Expires does no harm, and the
    // unknown attribute at the end is passed over. The value splits off at the first equals sign:
    // its own trailing one stays, and %2B is not decoded.
    auto cookie = parse_set_cookie(
        "better-auth.session_token=abc.DEF%2B=; Path=/; HttpOnly; SameSite=Lax; Max-Age=604800; "
        "Domain=.Korvane.example; Secure; Expires=Wed, 21 Oct 2026 07:28:00 GMT; Partitioned; Unknown=1");
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->name, "better-auth.session_token");
    EXPECT_EQ(cookie->value, "abc.DEF%2B=");
    EXPECT_EQ(cookie->path, "/");
    EXPECT_EQ(cookie->domain, ".Korvane.example");
    EXPECT_EQ(cookie->max_age, 604800);
    EXPECT_EQ(cookie->expires, utc(2026, 10, 21, 7, 28, 0));
    EXPECT_TRUE(cookie->http_only);
    EXPECT_TRUE(cookie->secure);
    EXPECT_TRUE(cookie->partitioned);
    EXPECT_EQ(cookie->same_site, SameSite::Lax);
    EXPECT_FALSE(cookie->deletes());
}

TEST(SetCookie, AbsentAttributesStayAbsent) {
    auto cookie = parse_set_cookie("a=b");
    ASSERT_TRUE(cookie);
    EXPECT_FALSE(cookie->domain || cookie->path || cookie->max_age || cookie->expires || cookie->same_site);
    EXPECT_FALSE(cookie->secure || cookie->http_only || cookie->partitioned);
}

TEST(SetCookie, Table) {
    static const struct {
        const char* input;
        bool ok;
        const char* name;
        const char* value;
        std::optional<std::string> domain;
        std::optional<std::string> path;
        // A bad Max-Age leaves an earlier good one standing: 3600 then junk gives 3600. Path and
        // SameSite go the other way, and a later bad value clears the earlier one, as /a then x
        // gives none. Too many digits clamp to INT64_MAX, or to -INT64_MAX rather than INT64_MIN.
        std::optional<std::int64_t> max_age;
        // Follows Max-Age alone: 0 and -1 delete, while an Expires of 1970 without Max-Age does
        // not.
        bool deletes;
        std::optional<SameSite> same_site;
    } cases[] = {
        // name and value
        {"  a = b c  ; Path=/x", true, "a", "b c", {}, "/x", {}, false, {}},
        {"a=\"quoted\"", true, "a", "\"quoted\"", {}, {}, {}, false, {}},
        {"a=", true, "a", "", {}, {}, {}, false, {}},
        {"a==b=", true, "a", "=b=", {}, {}, {}, false, {}},
        {"a=b;", true, "a", "b", {}, {}, {}, false, {}},
        {"noequals", false, "", "", {}, {}, {}, false, {}},
        {"noequals; a=b", false, "", "", {}, {}, {}, false, {}},
        {"=value", false, "", "", {}, {}, {}, false, {}},
        {" \t=value", false, "", "", {}, {}, {}, false, {}},
        {"", false, "", "", {}, {}, {}, false, {}},
        {"a=caf\xC3\xA9", false, "", "", {}, {}, {}, false, {}},
        {"a=b\x01", false, "", "", {}, {}, {}, false, {}},
        {"a=b\x7F", false, "", "", {}, {}, {}, false, {}},
        {"a=b\tc", true, "a", "b\tc", {}, {}, {}, false, {}},
        // Domain: kept as written; empty means absent; last one wins
        {"a=b; Domain=..korvane.example", true, "a", "b", "..korvane.example", {}, {}, false, {}},
        {"a=b; domain=", true, "a", "b", {}, {}, {}, false, {}},
        {"a=b; Domain=one.example; DOMAIN=two.example", true, "a", "b", "two.example", {}, {}, false, {}},
        // Path: only values starting with "/"
        {"a=b; Path=relative", true, "a", "b", {}, {}, {}, false, {}},
        {"a=b; Path=", true, "a", "b", {}, {}, {}, false, {}},
        {"a=b; Path=/a; Path=x", true, "a", "b", {}, {}, {}, false, {}},
        // Max-Age: signed digits only, clamped, zero or less deletes
        {"a=b; Max-Age=0", true, "a", "b", {}, {}, 0, true, {}},
        {"a=b; max-age=-1", true, "a", "b", {}, {}, -1, true, {}},
        {"a=b; Max-Age=+5", true, "a", "b", {}, {}, {}, false, {}},
        {"a=b; Max-Age=5s", true, "a", "b", {}, {}, {}, false, {}},
        {"a=b; Max-Age=-", true, "a", "b", {}, {}, {}, false, {}},
        {"a=b; Max-Age=", true, "a", "b", {}, {}, {}, false, {}},
        {"a=b; Max-Age=1e3", true, "a", "b", {}, {}, {}, false, {}},
        {"a=b; Max-Age=3600; Max-Age=junk", true, "a", "b", {}, {}, 3600, false, {}},
        {"a=b; Max-Age=99999999999999999999999", true, "a", "b", {}, {}, INT64_MAX, false, {}},
        {"a=b; Max-Age=-99999999999999999999999", true, "a", "b", {}, {}, -INT64_MAX, true, {}},
        {"a=b; Expires=Thu, 01 Jan 1970 00:00:00 GMT", true, "a", "b", {}, {}, {}, false, {}},
        // SameSite
        {"a=b; SameSite=strict", true, "a", "b", {}, {}, {}, false, SameSite::Strict},
        {"a=b; samesite=NONE", true, "a", "b", {}, {}, {}, false, SameSite::None},
        {"a=b; SameSite=Lax; SameSite=Other", true, "a", "b", {}, {}, {}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto cookie = parse_set_cookie(c.input);
        // An ASSERT, because the code below reads the cookie or the error, and each exists only in
        // its own case. A mismatch ends the test, so later rows are not run.
        ASSERT_EQ(cookie.has_value(), c.ok);
        if (!c.ok) {
            // One error text covers the refusals in the table, from a missing equals sign to a
            // control character. The name and value in such a row are fillers and are not
            // compared.
            EXPECT_EQ(cookie.error(), "DESKTOP_COOKIE_WRITE_FAILED");
            continue;
        }
        EXPECT_EQ(cookie->name, c.name);
        EXPECT_EQ(cookie->value, c.value);
        // Optional is compared with optional, so a parser that gave an empty string for "domain="
        // would fail against {}.
        EXPECT_EQ(cookie->domain, c.domain);
        EXPECT_EQ(cookie->path, c.path);
        EXPECT_EQ(cookie->max_age, c.max_age);
        EXPECT_EQ(cookie->deletes(), c.deletes);
        EXPECT_EQ(cookie->same_site, c.same_site);
    }
}

// The weekday may be missing, and the zone text shifts nothing: midnight marked +0800 is still
// expected as midnight UTC. Digit counts matter, so 7:8:9 passes but day 021 and year 20260 do
// not. The day is checked against its month and year: 29 Feb passes in 2028 and fails in 2027.
TEST(CookieDate, AcceptsTheFormsBrowsersAccept) {
    static const struct {
        const char* input;
        std::optional<sys_seconds> expected;
    } cases[] = {
        {"Wed, 21 Oct 2026 07:28:00 GMT", utc(2026, 10, 21, 7, 28, 0)},
        {"Wednesday, 21-Oct-26 07:28:00 GMT", utc(2026, 10, 21, 7, 28, 0)},
        {"Wed Oct 21 07:28:00 2026", utc(2026, 10, 21, 7, 28, 0)},
        {"21 october 2026 7:8:9", utc(2026, 10, 21, 7, 8, 9)},
        // Two-digit years: 70 to 99 are the 1900s, 0 to 69 the 2000s.
        {"Thu, 01-Jan-70 00:00:01 GMT", utc(1970, 1, 1, 0, 0, 1)},
        {"Tue, 31-Dec-69 23:59:59 GMT", utc(2069, 12, 31, 23, 59, 59)},
        {"Fri, 31-Dec-99 23:59:59 GMT", utc(1999, 12, 31, 23, 59, 59)},
        {"Sat, 01-Jan-00 00:00:00 GMT", utc(2000, 1, 1, 0, 0, 0)},
        {"Sat, 01 Jan 2000 00:00:00 +0800", utc(2000, 1, 1, 0, 0, 0)},
        {"Tue, 29 Feb 2028 23:59:59 GMT", utc(2028, 2, 29, 23, 59, 59)},
        {"01 Jan 1601 00:00:00", utc(1601, 1, 1, 0, 0, 0)},
        {"Fri, 31 Dec 9999 23:59:59 GMT", utc(9999, 12, 31, 23, 59, 59)},
        {"2026 Oct 21 07:28:00", utc(2026, 10, 21, 7, 28, 0)},  // parts in any order
        {"Wed, 21 Oct 2026 GMT", std::nullopt},
        {"Wed, 21 Foo 2026 07:28:00 GMT", std::nullopt},
        {"Wed, 32 Oct 2026 07:28:00 GMT", std::nullopt},
        {"Wed, 29 Feb 2027 07:28:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2026 24:00:00 GMT", std::nullopt},
        {"Wed, 21 Oct 2026 07:60:00 GMT", std::nullopt},
        {"Wed, 21 Oct 1600 07:28:00 GMT", std::nullopt},
        {"Wed, 21 Oct 20260 07:28:00 GMT", std::nullopt},
        {"Wed, 021 Oct 2026 07:28:00 GMT", std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parse_cookie_date(c.input), c.expected);
    }
}

TEST(CookieHeader, JoinsNameValuePairsInOrder) {
    // A type local to this test can reach build_cookie_header only through a template, so what
    // counts is the name and value members.
    struct Cookie {
        std::string name;
        std::string value;
    };
    EXPECT_EQ(build_cookie_header(std::vector<Cookie>{}), "");
    // Both b pairs stay, in the order given, and an empty value keeps its equals sign.
    EXPECT_EQ(build_cookie_header(std::vector<Cookie>{{"b", "2"}, {"a", ""}, {"b", "1"}}), "b=2; a=; b=1");
}

}  // namespace
}  // namespace korvane::net
