// The bridge's request and answer rules: which paths, methods and headers may leave, and what of the
// answer comes back.
#include "session/bridge_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace korvane::session {
namespace {

// Tables of inputs and expected results pin down the bridge's rules, without an application or a
// service. On the way out, a path is resolved against this origin and judged, the method is
// checked against the path, and the page's headers are converted or refused as a whole. On the way
// back, headers are filtered one by one and the answer is written as JSON. The calls share no
// state, so each case stands alone; refusals are compared by their exact error codes, which the
// bridge hands on to the page.
constexpr const char* kOrigin = "https://korvane.example";

TEST(BuildApiUrl, AcceptsOnlyTheAllowedPathsAfterResolution) {
    // The raw text is checked first, then the resolved path. In "/api/trpc/%2E%2e/%2e./admin" the
    // first encoded pair climbs to /api/, the second to /, and /admin is refused.
    // "/api/billing/orders/1/detail/.." starts as an allowed path but resolves to
    // "/api/billing/orders/1/", which is not. Backslashes are refused early because a URL parser
    // reads them as slashes. Sign-out must match exactly, so a trailing slash is denied there
    // though /api/trpc/ accepts one.
    static const struct {
        const char* path;
        const char* expected;  // href, or the error
    } cases[] = {
        {"/api/trpc/things.list?input=%7B%7D", "https://korvane.example/api/trpc/things.list?input=%7B%7D"},
        {"/api/trpc", "https://korvane.example/api/trpc"},
        {"/api/trpc/", "https://korvane.example/api/trpc/"},
        {"/api/auth/get-session?disableCookieCache=true",
         "https://korvane.example/api/auth/get-session?disableCookieCache=true"},
        {"/api/auth/sign-out", "https://korvane.example/api/auth/sign-out"},
        {"/api/attachments/view?key=a%2Fb", "https://korvane.example/api/attachments/view?key=a%2Fb"},
        {"/api/billing/orders/ab-C_9/detail", "https://korvane.example/api/billing/orders/ab-C_9/detail"},
        {"/api/billing/catalog", "https://korvane.example/api/billing/catalog"},
        // Dot segments, plain or percent-encoded, are judged by where they lead.
        {"/api/trpc/../auth/sign-out", "https://korvane.example/api/auth/sign-out"},
        {"/api/trpc/%2e%2e/auth/get-session", "https://korvane.example/api/auth/get-session"},
        {"/api/trpc/%2E%2e/%2e./admin", "DESKTOP_PATH_DENIED"},
        {"/api/%2e%2e/secret", "DESKTOP_PATH_DENIED"},
        {"/api/trpc/.%2E/.%2e/.%2e/etc", "DESKTOP_PATH_DENIED"},
        {"/api/billing/orders/1/detail/..", "DESKTOP_PATH_DENIED"},
        // Raw-text refusals before any parsing.
        {"/api", "DESKTOP_PATH_DENIED"},
        {"/api/", "DESKTOP_PATH_DENIED"},
        {"", "DESKTOP_PATH_DENIED"},
        {"/API/trpc/x", "DESKTOP_PATH_DENIED"},
        {"/api/trpc/x#frag", "DESKTOP_PATH_DENIED"},
        {"/api/trpc\\x", "DESKTOP_PATH_DENIED"},
        {"/api/trpc/x\\..\\..", "DESKTOP_PATH_DENIED"},
        // Leaving the origin or adding credentials.
        {"/api//evil.example/api/trpc/x", "DESKTOP_PATH_DENIED"},
        {"/api/billing/orders/a.b/detail", "DESKTOP_PATH_DENIED"},
        {"/api/billing/orders/%41/detail", "DESKTOP_PATH_DENIED"},
        {"/api/billing/orders//detail", "DESKTOP_PATH_DENIED"},
        {"/api/auth/sign-out/", "DESKTOP_PATH_DENIED"},
        {"/api/auth/get-session/x", "DESKTOP_PATH_DENIED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Result<Url> url = build_api_url(kOrigin, c.path);
        // The href and the error share one column, so a path accepted by mistake shows up in the
        // failure as the URL it would have led to.
        EXPECT_EQ(url ? url->href() : url.error(), c.expected);
    }
}

TEST(BuildApiUrl, RefusesAnOriginThatIsNoUrl) {
    // The path is an allowed one, so the origin alone is at fault.
    EXPECT_EQ(build_api_url("not a url", "/api/trpc/x").error(), "DESKTOP_INVALID_ORIGIN");
    // The path is judged first.
    EXPECT_EQ(build_api_url("not a url", "/x").error(), "DESKTOP_PATH_DENIED");
}

// 8080 is not the default port of http, so it has to survive in the href; if it were lost,
// requests to a local service would go to port 80.
TEST(BuildApiUrl, KeepsANonDefaultPortOfTheOrigin) {
    Result<Url> url = build_api_url("http://localhost:8080", "/api/trpc/a");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), "http://localhost:8080/api/trpc/a");
}

// An order id may hold letters, digits, "-" and "_", as in "x-Y_1". A dot, a percent escape or a
// further slash ends the match, and the id may not be missing. The comparison is case-sensitive,
// and escapes are not decoded first.
TEST(IsBillingPath, MatchesTheFourShapes) {
    static const struct {
        const char* path;
        bool billing;
    } cases[] = {
        {"/api/billing/orders", true},
        {"/api/billing/catalog", true},
        {"/api/billing/membership", true},
        {"/api/billing/orders/x-Y_1/detail", true},
        {"/api/billing/orders/", false},
        {"/api/billing/orders//detail", false},
        {"/api/billing/orders/a.b/detail", false},
        {"/api/billing/orders/a%20b/detail", false},
        {"/api/billing/orders/a/b/detail", false},
        {"/api/billing/Orders", false},
        {"/api/billing/orders/detail", false},
        {"/api/billing", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(is_billing_path(c.path), c.billing);
    }
}

TEST(CheckBridgeMethod, AllowsEachPathItsMethods) {
    // Billing paths are read with GET alone, get-session takes GET and sign-out POST, while trpc
    // paths take GET, POST and HEAD. Methods are compared as written, so "get" is refused, and so
    // is "GET" followed by a line break, which would otherwise end up in the request line. An
    // unknown path is refused here as well, with the method's error.
    static const struct {
        const char* method;
        const char* path;
        bool allowed;
    } cases[] = {
        {"GET", "/api/billing/catalog", true},
        {"HEAD", "/api/billing/catalog", false},
        {"POST", "/api/billing/orders", false},
        {"GET", "/api/auth/get-session", true},
        {"POST", "/api/auth/get-session", false},
        {"POST", "/api/auth/sign-out", true},
        {"GET", "/api/auth/sign-out", false},
        {"GET", "/api/trpc/a", true},
        {"POST", "/api/trpc/a", true},
        {"HEAD", "/api/trpc/a", true},
        {"HEAD", "/api/attachments/view", true},
        {"POST", "/api/trpc", true},
        {"get", "/api/trpc/a", false},
        {"PUT", "/api/trpc/a", false},
        {"DELETE", "/api/trpc/a", false},
        {"OPTIONS", "/api/trpc/a", false},
        {"", "/api/trpc/a", false},
        {"GE T", "/api/trpc/a", false},
        {"GET\r\n", "/api/trpc/a", false},
        {"G(T", "/api/trpc/a", false},
        {"GET", "/api/other", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        Result<BridgeMethod> method = check_bridge_method(c.method, c.path);
        EXPECT_EQ(method.has_value(), c.allowed);
        // The error may be read only when there is no value, so allowed cases skip the comparison.
        if (!method) {
            EXPECT_EQ(method.error(), "DESKTOP_METHOD_DENIED");
        }
    }
}

// Eight headers carry seven names, because accept is given twice and both entries stay in place.
// Tabs and characters outside ASCII are let through in request values, whereas in answers the
// latter are dropped.
TEST(ConvertRequestHeaders, KeepsTheSevenNamesLowerCasedWithRepeats) {
    Result<net::HeaderList> headers = convert_request_headers({{"Content-Type", "application/json"},
                                                               {"accept", ""},
                                                               {"X-TRPC-Source", "a\tb"},
                                                               {"accept", "é"},
                                                               {"Cache-Control", "no-cache"},
                                                               {"trpc-accept", "x"},
                                                               {"x-request-id", "1"},
                                                               {"accept-language", "zh"}});
    ASSERT_TRUE(headers.has_value()) << headers.error();
    const net::HeaderList expected = {{"content-type", "application/json"},
                                      {"accept", ""},
                                      {"x-trpc-source", "a\tb"},
                                      {"accept", "é"},
                                      {"cache-control", "no-cache"},
                                      {"trpc-accept", "x"},
                                      {"x-request-id", "1"},
                                      {"accept-language", "zh"}};
    EXPECT_EQ(*headers, expected);
}

TEST(ConvertRequestHeaders, RefusesOtherNamesAndControlBytes) {
    static const struct {
        const char* name;
        // A std::string with an explicit length is needed for the value with a zero byte: as a
        // plain literal it would end after "a".
        std::string value;
    } cases[] = {
        {"", "x"},
        {"cookie", "a=b"},
        {"Origin", "https://evil.example"},
        {"authorization", "Bearer x"},
        {"content-type ", "x"},
        {"content-type", "a\nb"},
        {"content-type", "a\r\nX-Evil: 1"},
        {"accept", std::string("a\0b", 3)},
        {"accept", "a\x7f"},
        {"accept", "\x1f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A valid header stands in front, so the case also shows that one bad entry refuses the
        // whole list instead of being skipped. Names are not trimmed: "content-type " with its
        // trailing space is a different name.
        Result<net::HeaderList> headers = convert_request_headers({{"accept", "ok"}, {c.name, c.value}});
        ASSERT_FALSE(headers.has_value());
        EXPECT_EQ(headers.error(), "DESKTOP_HEADER_DENIED");
    }
}

TEST(CollectResponseHeaders, FiltersNamesAndValuesAndGroupsByFirstAppearance) {
    // Content-type appears twice, first with bytes outside ASCII and later with a usable value.
    // The first is dropped by itself and does not take the second with it.
    const net::HeaderList answer = {
        {"cache-control", "no-store"},
        {"set-cookie", "a=b"},
        {"content-type", "text/plain\xc3\xa9"},
        {"retry-after", "5"},
        {"content-length", "12"},
        {"cache-control", "private"},
        {"location", "https://x/"},
        {"content-type", "application/json"},
        {"x-other", "1"},
    };
    // The second cache-control moves up beside the first. Content-type stands before retry-after
    // although its accepted value came later, since the name had already appeared ahead of it.
    const HeaderPairs expected = {{"cache-control", "no-store"},
                                  {"cache-control", "private"},
                                  {"content-type", "application/json"},
                                  {"retry-after", "5"}};
    EXPECT_EQ(collect_response_headers(answer), expected);
    EXPECT_FALSE(filter_response_header("content-type", "a\x01").has_value());
    // A tab is the control character that a header value may hold; the byte 1 above is refused.
    EXPECT_TRUE(filter_response_header("retry-after", "a\tb").has_value());
}

TEST(SerializeBridgeResponse, WritesCompactJsonInKeyOrder) {
    // Empty headers and an empty body are written as empty arrays, not left out, so the page finds
    // the same three keys in every answer.
    EXPECT_EQ(serialize_bridge_response({204, {}, {}}), R"({"status":204,"headers":[],"body":[]})");
    // The quote inside a value is escaped, and bytes are written as unsigned numbers: 255 stays
    // 255 and does not turn into -1.
    EXPECT_EQ(
        serialize_bridge_response({200, {{"content-type", "a\"b"}, {"cache-control", "x"}}, {0, 7, 255}}),
        R"({"status":200,"headers":[["content-type","a\"b"],["cache-control","x"]],"body":[0,7,255]})");
}

}  // namespace
}  // namespace korvane::session
