// Url's own API beyond the standard getters (checked by url_wpt_test.cpp and
// url_differential_test.cpp), and the application/x-www-form-urlencoded codec.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/url.h"

namespace korvane {
namespace {

// Feeds literal URLs to Url::parse and compares parts of the result with expected values, from the
// failure text through ports and origins to internationalised hosts. The tests share no state;
// their tables mark a missing base or an expected failure with a null pointer or an empty
// hostname. Accepted rows of the two host tables have their href parsed again, which sends the
// ASCII form through the parser as well. The last tests cover the form codec in both directions
// and join them in one round trip.
TEST(Url, FailureCarriesShortText) {
    static const struct {
        const char* input;
        const char* base;
    } cases[] = {
        {"", nullptr},
        {"relative/path", nullptr},
        {"https://", nullptr},
        {"http://[::1", nullptr},
        {"http://example.com:65536/", nullptr},
        {"x", "not a url"},
        {"x", "mailto:a@b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Result<Url> url = c.base ? Url::parse(c.input, std::string_view(c.base)) : Url::parse(c.input);
        ASSERT_FALSE(url.has_value());
        // One text covers both kinds of failure: a bad input and, in the last two rows, a base
        // that is invalid or has an opaque path.
        EXPECT_EQ(url.error(), "invalid URL");
    }
}

TEST(Url, ComponentsWithoutDecoration) {
    // Scheme and host come out in lower case while the credentials keep theirs, and "/a/../b"
    // collapses to "/b". 8443 is not the https default, so it stays in the href and the origin.
    Result<Url> url = Url::parse("HTTPS://User:Pw@Example.COM:8443/a/../b?q=1#frag");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_TRUE(url->is_special());
    EXPECT_TRUE(url->has_host());
    EXPECT_EQ(url->host_serialized(), "example.com");
    EXPECT_EQ(url->port_number(), 8443);
    EXPECT_EQ(url->port_or_known_default(), 8443);
    EXPECT_TRUE(url->has_credentials());
    EXPECT_FALSE(url->has_opaque_path());
    EXPECT_EQ(url->query(), "q=1");
    EXPECT_EQ(url->fragment(), "frag");
    EXPECT_EQ(url->without_fragment(), "https://User:Pw@example.com:8443/b?q=1");
    EXPECT_EQ(url->origin(), "https://example.com:8443");
}

// An empty query or fragment is kept apart from an absent one: the getters hide the difference,
// the raw components and the href do not.
TEST(Url, EmptyQueryAndFragmentDifferFromAbsentOnes) {
    Result<Url> empty = Url::parse("korvane://localhost/x?#");
    Result<Url> absent = Url::parse("korvane://localhost/x");
    ASSERT_TRUE(empty.has_value() && absent.has_value());
    EXPECT_EQ(empty->search(), "");
    EXPECT_EQ(empty->hash(), "");
    EXPECT_EQ(empty->query(), "");
    EXPECT_EQ(empty->fragment(), "");
    EXPECT_FALSE(absent->query().has_value());
    EXPECT_FALSE(absent->fragment().has_value());
    // Only the fragment goes, with its #; the bare ? stays because the query is present though
    // empty.
    EXPECT_EQ(empty->without_fragment(), "korvane://localhost/x?");
    EXPECT_FALSE(*empty == *absent);
}

TEST(Url, DefaultPortsAndOpaqueUrls) {
    // port is empty when the URL names none or names its scheme's default, so https with :443
    // gives no port but 443 as the known default. korvane has no known default, so its :80 is
    // kept. A blob URL takes its origin from the URL inside it but has no port of its own.
    static const struct {
        const char* input;
        std::optional<uint16_t> port;
        std::optional<uint16_t> port_or_default;
        const char* origin;
    } cases[] = {
        {"http://a/", std::nullopt, 80, "http://a"},
        {"https://a:443/", std::nullopt, 443, "https://a"},
        {"ws://a:81/", 81, 81, "ws://a:81"},
        {"wss://a/", std::nullopt, 443, "wss://a"},
        {"ftp://a/", std::nullopt, 21, "ftp://a"},
        {"file:///etc/hosts", std::nullopt, std::nullopt, "null"},
        {"korvane://localhost/", std::nullopt, std::nullopt, "null"},
        {"korvane://localhost:80/", 80, 80, "null"},
        {"blob:https://a:443/id", std::nullopt, std::nullopt, "https://a"},
        {"blob:korvane://localhost/id", std::nullopt, std::nullopt, "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Result<Url> url = Url::parse(c.input);
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->port_number(), c.port);
        EXPECT_EQ(url->port_or_known_default(), c.port_or_default);
        EXPECT_EQ(url->origin(), c.origin);
    }
    Result<Url> mailto = Url::parse("mailto:a@b.example");
    ASSERT_TRUE(mailto.has_value());
    EXPECT_TRUE(mailto->has_opaque_path());
    EXPECT_FALSE(mailto->has_host());
    EXPECT_EQ(mailto->pathname(), "a@b.example");
}

TEST(Url, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    Result<Url> url = Url::parse(std::string("https://a/\xFF\xC3?\x80"));
    ASSERT_TRUE(url.has_value());
    // FF can never start a sequence and C3 lacks its continuation byte before the ?, so each
    // becomes one U+FFFD, as does the lone 80 in the query.
    EXPECT_EQ(url->href(), "https://a/%EF%BF%BD%EF%BF%BD?%EF%BF%BD");
    // U+FFFD is not allowed in a host, so here the replacement makes the parse fail.
    EXPECT_FALSE(Url::parse(std::string("https://\xFF/")).has_value());
}

// Hosts that libidn2 alone refuses but URLs accept: symbols that only IDNA2008 forbids, hyphens at
// the label's ends, and A-labels with non-LDH basic code points; and NULs, which libidn2 cannot
// see (the last two found by fuzz_url).
// Each href must parse back to itself.
TEST(Url, IdnHostsOutsideLibidn2sRulesRoundTrip) {
    // The joiner row splits its literal because the b of "b.com" would otherwise be read as part
    // of the hex escape before it.
    static const struct {
        const char* input;
        const char* hostname;  // nullptr: failure
    } cases[] = {
        {"http://\xE2\x98\x83.net/", "xn--n3h.net"},
        {"http://XN--N3H.net/", "xn--n3h.net"},
        {"http://-\xC3\xA4-.com/", "xn-----via.com"},
        {"http://\xC3\xA4--c.com/", "xn----c-pla.com"},
        {"http://e\xE2\x8C\x84,xamptle/", "xn--e,xamptle-ve6e"},
        {"http://xn--e,xamptle-ve6e/", "xn--e,xamptle-ve6e"},
        {"http://Fa\xC3\x9F"
         ".DE/",
         "xn--fa-hia.de"},
        {"http://xn--a.com/", nullptr},
        {"http://xn--%00%00/x", nullptr},
        {"http://\xC3\xA4%00.com/", nullptr},
        {"http://\xEF\xBF\xBD.com/", nullptr},
        {"http://a\xE2\x80\x8D"
         "b.com/",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        Result<Url> url = Url::parse(c.input);
        if (!c.hostname) {
            EXPECT_FALSE(url.has_value());
            continue;
        }
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->hostname(), c.hostname);
        // The href holds the xn-- form, so this second parse takes the A-label path even when the
        // input was Unicode.
        Result<Url> again = Url::parse(url->href());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->href(), url->href());
    }
}

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// URLs set no DNS length limit on a label or a domain, so a label whose ASCII form exceeds 63
// octets parses, from its Unicode form and from its A-label alike; the other rules still hold.
TEST(Url, IdnLabelsLongerThanDnsAllowsRoundTrip) {
    const std::string u_umlaut = "\xC3\xBC";
    // 4 + 40 + 40 + 6 = 90 octets. The ASCII letters come first; the part after the last hyphen
    // encodes U+2304 and its place between the two runs.
    const std::string arrowhead_label = "xn--" + std::string(40, 'a') + std::string(40, 'b') + "-gk89c";
    // The A-label of 64 times ü: "tda" encodes the first and each a after it one more, giving 7 +
    // 63 = 70 octets.
    const std::string umlaut_label = "xn--tda" + std::string(63, 'a');
    // Rows that share an expected label reach it from Unicode, from the A-label, from an
    // upper-case prefix or from capital Ü. The row of four labels and "com" comes to 4 * 71 + 3 =
    // 287 octets, so the whole name exceeds the DNS limit too.
    const struct {
        std::string host;
        std::string hostname;  // empty: failure
    } cases[] = {
        {std::string(40, 'a') + "\xE2\x8C\x84" + std::string(40, 'b'), arrowhead_label},
        {arrowhead_label, arrowhead_label},
        {"XN--" + arrowhead_label.substr(4), arrowhead_label},
        {repeated("\xC3\x9C", 64), umlaut_label},
        {umlaut_label, umlaut_label},
        {repeated(u_umlaut, 20) + "-" + repeated("\xE4\xB8\xAD\xE6\x96\x87", 15),
         "xn----dhaaaaaaaaaaaaaaaaaaaa75854baaaaaaaaaaaaaa6822tbabbbbbbbbbbbbb"},
        {repeated(repeated(u_umlaut, 64) + ".", 4) + "com", repeated(umlaut_label + ".", 4) + "com"},
        // A leading combining mark, a right-to-left letter in a left-to-right label.
        {"\xCC\x81" + repeated(u_umlaut, 64), ""},
        {umlaut_label + "5564a", ""},
        {"a\xD7\x90" + repeated(u_umlaut, 64), ""},
    };
    for (const auto& c : cases) {
        const std::string input = "http://" + c.host + "/";
        SCOPED_TRACE(input);
        Result<Url> url = Url::parse(input);
        if (c.hostname.empty()) {
            EXPECT_FALSE(url.has_value()) << url->href();
            continue;
        }
        ASSERT_TRUE(url.has_value());
        EXPECT_EQ(url->hostname(), c.hostname);
        Result<Url> again = Url::parse(url->href());
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->href(), url->href());
    }
}

// Pairs are split at &, with empty pieces dropped, then at the first = only. A + turns into a
// space before percent-decoding, so %2B survives as a plus. Malformed escapes stay as written,
// bytes that are not UTF-8 become U+FFFD, and repeated names are kept in order.
TEST(FormUrlencoded, ParsesAsUrlSearchParams) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    static const struct {
        const char* input;
        Pairs expected;
    } cases[] = {
        {"", {}},
        {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
        {"&&a&=x&b=", {{"a", ""}, {"", "x"}, {"b", ""}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"q+r=s+t%2Bu", {{"q r", "s t+u"}}},
        {"k=%E4%BD%A0%e5%a5%bd", {{"k", "\xE4\xBD\xA0\xE5\xA5\xBD"}}},
        {"bad=%zz%4%", {{"bad", "%zz%4%"}}},
        {"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
        {"q-signature=abc&q-signature=", {{"q-signature", "abc"}, {"q-signature", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(parse_form_urlencoded(c.input), c.expected);
    }
}

TEST(FormUrlencoded, SerializesAsUrlSearchParams) {
    EXPECT_EQ(serialize_form_urlencoded({{"key", "things/u1/a.png"}}), "key=things%2Fu1%2Fa.png");
    // Of the punctuation here only * - . and _ pass unescaped; the space becomes + and an empty
    // pair still leaves its =.
    EXPECT_EQ(serialize_form_urlencoded({{"a b", "*-._~!'()"}, {"", ""}}), "a+b=*-._%7E%21%27%28%29&=");
    EXPECT_EQ(serialize_form_urlencoded({{"x", "+&=%#?/\xE2\x82\xAC"}}), "x=%2B%26%3D%25%23%3F%2F%E2%82%AC");
    EXPECT_EQ(serialize_form_urlencoded({}), "");
    const std::vector<std::pair<std::string, std::string>> pairs = {{"na me", "v&al=ue+"}, {"\xC3\xA4", ""}};
    // The & and = inside the value must be escaped on the way out, or parsing would split the pair
    // in the wrong places.
    EXPECT_EQ(parse_form_urlencoded(serialize_form_urlencoded(pairs)), pairs);
}

}  // namespace
}  // namespace korvane
