/*
 * Checks how page addresses are sorted into the service's web pages, loopback services and the
 * app's own pages. Each address is parsed once and the result is put to the different checks, so a
 * row shows side by side where they agree and where they part. The service's hosts and the local
 * scheme come from the build configuration, so the cases follow the build they are compiled into.
 */
#include "desktop/page_urls.h"

#include <gtest/gtest.h>

#include <string>

#include "korvane/build_config.h"

namespace korvane::desktop {
namespace {

// Joins the parts as plain text without checking them, so a host argument can also carry a port,
// credentials or a deliberate near miss.
std::string on(std::string_view scheme, std::string_view host, std::string_view rest = "/today") {
    return std::string(scheme) + "://" + std::string(host) + std::string(rest);
}

// Held as std::string so that the cases can add ports, prefixes and suffixes with +.
const std::string kLocal = build_config::kLocalScheme;
const std::string kService = build_config::kServiceHost;

struct PageCase {
    std::string url;
    bool web;              // is_service_web_url, loopback denied
    bool web_or_loopback;  // is_service_web_url, loopback allowed
    bool trusted;          // is_trusted_page_url
    bool trusted_or_loopback;
};

TEST(PageUrls, ClassifiesPagesAsTheCallerChecksNeedThem) {
    // In these rows the trusted column is true for the service's web pages and for the app's own
    // pages, and the last column adds the loopback services. The row in capitals is fixed text, so
    // its expectation depends on whether the build's service host is korvane.example; where it is,
    // scheme and host must match regardless of case.
    const PageCase cases[] = {
        // The four web hosts, at the default and the explicit https port.
        {on("https", kService), true, true, true, true},
        {on("https", build_config::kServiceWwwHost), true, true, true, true},
        {on("https", build_config::kSecondWebDomain), true, true, true, true},
        {on("https", build_config::kSecondWebWwwHost), true, true, true, true},
        {on("https", kService + ":443", "/x?q#f"), true, true, true, true},
        {on("HTTPS", "KORVANE.EXAMPLE"), kService == "korvane.example", kService == "korvane.example",
         kService == "korvane.example", kService == "korvane.example"},
        // Wrong port or scheme fails, loopback or not.
        {on("https", kService + ":8443"), false, false, false, false},
        {on("http", kService), false, false, false, false},
        // Credentials fail whatever else the URL holds.
        {on("https", "user@" + kService), false, false, false, false},
        {on("https", ":secret@" + kService), false, false, false, false},
        {on("https", "user:secret@" + kService), false, false, false, false},
        // Near misses of the host names.
        {on("https", "evil." + kService), false, false, false, false},
        {on("https", kService + "."), false, false, false, false},
        {on("https", kService + ".evil.test"), false, false, false, false},
        // Loopback services pass only where loopback is allowed.
        {on("http", "localhost:9000"), false, true, false, true},
        {on("http", "127.0.0.1"), false, true, false, true},
        {on("https", "[::1]:3000"), false, true, false, true},
        {on("HTTP", "LOCALHOST:9000"), false, true, false, true},
        {on("http", "localhost:0"), false, false, false, false},
        {on("ws", "localhost:9000"), false, false, false, false},
        {on("http", "127.0.0.2"), false, false, false, false},
        {on("http", "user@localhost"), false, false, false, false},
        {on("http", "localhost."), false, false, false, false},
        // The app's own pages: port, credentials and path are not looked at.
        {on(kLocal, "localhost"), false, false, true, true},
        {on(kLocal, "localhost:8080", "/x"), false, false, true, true},
        {on(kLocal, "user:pw@localhost"), false, false, true, true},
        {on("korvane-start", "localhost"), false, false, true, true},
        {on("korvane-start", "localhost:1"), false, false, true, true},
        {on(kLocal, "other"), false, false, false, false},
        {on("korvane-start", "127.0.0.1"), false, false, false, false},
        {on("korvane-settings", "localhost"), false, false, false, false},
        {"about:blank", false, false, false, false},
        {"data:text/html,hi", false, false, false, false},
        {"file:///etc/passwd", false, false, false, false},
    };
    for (const PageCase& c : cases) {
        SCOPED_TRACE(c.url);
        Result<Url> url = Url::parse(c.url);
        // Every address must parse, odd ones such as about:blank included, so that a false below
        // is the verdict of a check and not a parse failure.
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(is_service_web_url(*url, LoopbackHosts::Denied), c.web);
        EXPECT_EQ(is_service_web_url(*url, LoopbackHosts::Allowed), c.web_or_loopback);
        EXPECT_EQ(is_trusted_page_url(*url), c.trusted);
        EXPECT_EQ(is_trusted_page_url_or_loopback(*url), c.trusted_or_loopback);
    }
}

TEST(PageUrls, LoopbackHostIsExactlyOneOfThreeNames) {
    static const struct {
        const char* url;
        bool loopback;
    } cases[] = {
        {"http://localhost/", true},  {"http://127.0.0.1:5/", true},    {"http://[::1]/", true},
        {"http://[0:0::1]/", true},   {"http://127.1/", true},          {"http://localhost./", false},
        {"http://127.0.0.2/", false}, {"http://sub.localhost/", false}, {"mailto:a@b", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Result<Url> url = Url::parse(c.url);
        ASSERT_TRUE(url.has_value()) << url.error();
        EXPECT_EQ(is_loopback_host(*url), c.loopback);
    }
}

TEST(PageUrls, LocalOriginAndLocalPages) {
    EXPECT_EQ(local_origin(), kLocal + "://localhost");
    EXPECT_TRUE(is_local_app_page(*Url::parse(local_origin() + "/today")));
    // The start page counts as trusted in the table above but is not a local app page: this check
    // takes the app's own scheme, so the two are not interchangeable.
    EXPECT_FALSE(is_local_app_page(*Url::parse("korvane-start://localhost/")));
}

}  // namespace
}  // namespace korvane::desktop
