// The headless cookie store's browser rules: which cookies a URL gets, in which order, and expiry.
#include <gtest/gtest.h>

#include "fixture.h"
#include "framework/headless/cookie_jar.h"

namespace korvane::headless {
namespace {

using fw::Cookie;
using fw::testing::url_of;

// Checks the headless cookie jar by storing hand-built cookies and comparing the names it returns,
// in order. Each test shares a manual clock with its jar, so time moves only when the test moves
// it and expiry can be checked to the millisecond. Cookies go in through the jar's setter and come
// back either filtered by URL or as a full listing. The helpers build a cookie with a fixed value
// and reduce a result to its names, so a wrong order fails just as a missing cookie does.
Cookie cookie(std::string name, std::string domain, bool host_only, std::string path = "/",
              bool secure = false) {
    Cookie c;
    c.name = std::move(name);
    c.value = "v";
    c.domain = std::move(domain);
    c.host_only = host_only;
    c.path = std::move(path);
    c.secure = secure;
    return c;
}

std::vector<std::string> names(const std::vector<Cookie>& cookies) {
    std::vector<std::string> out;
    for (const auto& c : cookies)
        out.push_back(c.name);
    return out;
}

TEST(CookieJar, MatchesDomainPathAndSecureLikeABrowser) {
    auto clock = std::make_shared<fw::ManualClock>();
    CookieJar jar(clock);
    ASSERT_TRUE(jar.set(cookie("host", "app.example", true)));
    ASSERT_TRUE(jar.set(cookie("domain", ".App.Example", false)));  // leading dot and case are normalised
    ASSERT_TRUE(jar.set(cookie("api", "app.example", true, "/api")));
    ASSERT_TRUE(jar.set(cookie("api-slash", "app.example", true, "/api/")));
    ASSERT_TRUE(jar.set(cookie("secure", "app.example", true, "/", true)));
    // Not host-only, yet it must still match its own address exactly; the next cookie shows that
    // an address gets no suffix matching.
    ASSERT_TRUE(jar.set(cookie("ip", "127.0.0.1", false)));
    ASSERT_TRUE(jar.set(cookie("ip-suffix", "0.0.1", false)));

    // Expected lists put longer paths first, and cookies with equal paths in the order they were
    // set. For "/api/attachments/view" that gives "/api/" (5 characters), "/api" (4), then the "/"
    // cookies.
    static const struct {
        const char* url;
        std::vector<std::string> expected;
    } cases[] = {
        {"https://app.example/", {"host", "domain", "secure"}},
        {"http://app.example/", {"host", "domain"}},  // Secure only over https
        {"https://www.app.example/", {"domain"}},     // host-only does not reach subdomains
        {"https://notapp.example/", {}},              // a suffix that is not a subdomain
        {"https://app.example/api", {"api", "host", "domain", "secure"}},
        {"https://app.example/api/attachments/view", {"api-slash", "api", "host", "domain", "secure"}},
        {"https://app.example/apix", {"host", "domain", "secure"}},  // "/api" does not match "/apix"
        {"https://APP.example/api/", {"api-slash", "api", "host", "domain", "secure"}},
        {"https://127.0.0.1/", {"ip"}},  // "ip-suffix": no domain matching for IP addresses
        {"korvane://localhost/", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(names(jar.for_url(url_of(c.url))), c.expected);
    }
}

TEST(CookieJar, ReplacingKeepsCreationOrderAndExpiryRemoves) {
    auto clock = std::make_shared<fw::ManualClock>();
    CookieJar jar(clock);
    Cookie a = cookie("a", "app.example", true);
    Cookie b = cookie("b", "app.example", true);
    // The odd half second would be lost if the jar stored whole seconds.
    b.expires = fw::to_cookie_time(clock->wall_now()) + std::chrono::milliseconds(1500);
    ASSERT_TRUE(jar.set(a));
    ASSERT_TRUE(jar.set(b));
    a.value = "new";
    // Same name, domain and path, so the value is replaced in place. Removing and appending
    // instead would list "b" before "a".
    ASSERT_TRUE(jar.set(a));
    auto listed = jar.all();
    ASSERT_EQ(names(listed), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(listed[0].value, "new");
    EXPECT_EQ(listed[1].expires, b.expires);  // sub-second precision is kept

    // Same name on another path is another cookie.
    ASSERT_TRUE(jar.set(cookie("a", "app.example", true, "/x")));
    EXPECT_EQ(jar.all().size(), 3u);

    // Lands exactly on the expiry of "b": a cookie is already gone at that instant, not just after
    // it.
    clock->advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(names(jar.for_url(url_of("https://app.example/"))), (std::vector<std::string>{"a"}));

    // A cookie set already expired deletes the stored one.
    Cookie gone = cookie("a", "app.example", true);
    // Only the "a" on path "/" is the target, so the one on "/x" has to survive.
    gone.expires = fw::to_cookie_time(clock->wall_now()) - std::chrono::seconds(1);
    ASSERT_TRUE(jar.set(gone));
    EXPECT_EQ(names(jar.all()), (std::vector<std::string>{"a"}));
    EXPECT_EQ(jar.all()[0].path, "/x");

    jar.remove(cookie("a", "app.example", true, "/x"));
    EXPECT_TRUE(jar.all().empty());
    Cookie no_domain = cookie("c", "", true);
    // The helper always fills the domain in, so it is cleared here to get a cookie that has none,
    // which the jar refuses.
    no_domain.domain.reset();
    EXPECT_FALSE(jar.set(no_domain));
}

// Expiries span what servers write, 1601 to 9999, although the wall clock ends in 2262.
TEST(CookieJar, KeepsExpiriesOutsideTheWallClockRange) {
    using namespace std::chrono;
    // The 2262 and 1677 dates lie just outside what signed 64-bit nanoseconds since 1970 can hold,
    // and the 2038 one is a second past signed 32-bit seconds. A wrapping conversion to
    // nanoseconds would turn the 1677 date into one in 2262 and keep the cookie. The flags assume
    // the clock starts between 1677 and 2038.
    static const struct {
        const char* name;
        fw::CookieTime expires;
        bool kept;
    } cases[] = {
        {"y9999", sys_days{year{9999} / 12 / 31} + hours(23) + minutes(59) + seconds(59), true},
        {"y2262", sys_days{year{2262} / 4 / 12}, true},
        {"y2038", sys_days{year{2038} / 1 / 19} + hours(3) + minutes(14) + seconds(8), true},
        {"y1601", sys_days{year{1601} / 1 / 1}, false},
        {"y1677", sys_days{year{1677} / 9 / 21}, false},
    };
    auto clock = std::make_shared<fw::ManualClock>();
    CookieJar jar(clock);
    std::vector<std::string> kept;
    for (const auto& c : cases) {
        Cookie stored = cookie(c.name, "app.example", true);
        stored.expires = c.expires;
        // Storing succeeds for expired cookies too, so the result does not tell whether the cookie
        // was kept; only the listing does.
        ASSERT_TRUE(jar.set(stored));
        if (c.kept) kept.push_back(c.name);
    }
    const std::vector<Cookie> listed = jar.for_url(url_of("https://app.example/"));
    EXPECT_EQ(names(listed), kept);
    for (const Cookie& listed_cookie : listed) {
        for (const auto& c : cases) {
            if (c.name == listed_cookie.name) {
                EXPECT_EQ(listed_cookie.expires, c.expires) << c.name;
            }
        }
    }
    // Far-future cookies still expire once the clock gets there.
    clock->set_wall(fw::WallTime(sys_days{year{2038} / 1 / 20}));
    // The clock now stands a day past the 2038 expiry, so just the two later cookies remain, in
    // creation order.
    EXPECT_EQ(names(jar.all()), (std::vector<std::string>{"y9999", "y2262"}));
}

}  // namespace
}  // namespace korvane::headless
