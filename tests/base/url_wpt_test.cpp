// Runs every case of the web-platform-tests URL parsing data (url_testdata.json, copied unchanged
// from web-platform-tests url/resources/urltestdata.json; 3-clause BSD licence, copyright
// web-platform-tests contributors) through Url::parse.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/url.h"
#include "support/files.h"

namespace korvane {
namespace {

// Reads the JSON cases, replacing lone surrogate escapes in the raw text first, then parses each
// input, against its base where one is given. Cases marked as failures only have to be refused;
// the others have their components compared and their href parsed once more. A mismatch is
// recorded and the loop goes on, but a base or an href that fails to parse ends the test. The
// count at the end shows whether cases were lost from the data.
bool is_surrogate_escape(const std::string& text, size_t i, char low, char high) {
    // The bound also covers the look at a possible second half, where i + 6 may already lie at or
    // past the end.
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return false;
    char kind = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 2])));
    char range = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 3])));
    return kind == 'D' && range >= low && range <= high;
}

// The data holds lone surrogates, which JavaScript strings allow and UTF-8 cannot carry. A browser
// turns each into U+FFFD before parsing, so the test does the same before the JSON parser sees them.
std::string replace_lone_surrogates(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += "\\\\";
            i += 2;
        } else if (is_surrogate_escape(text, i, '8', 'B') && is_surrogate_escape(text, i + 6, 'C', 'F')) {
            // A proper pair is copied whole, 6 + 6 characters. It has to be tested before the lone
            // case, which would match its first half too.
            out += text.substr(i, 12);
            i += 12;
        } else if (is_surrogate_escape(text, i, '8', 'F')) {
            out += "\\uFFFD";
            i += 6;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

Json load_cases() {
    std::ifstream file(test::source_path("tests/base/url_testdata.json"));
    std::stringstream text;
    text << file.rdbuf();
    return Json::parse(replace_lone_surrogates(text.str()));
}

TEST(UrlWebPlatformTests, EveryCaseMatches) {
    Json cases = load_cases();
    ASSERT_TRUE(cases.is_array());
    int compared = 0;
    for (const Json& test : cases) {
        if (test.is_string()) continue;  // Section comments.
        const std::string input = test.at("input").get<std::string>();
        const Json& base_text = test.at("base");
        SCOPED_TRACE("input: " + input + "  base: " + base_text.dump());
        Result<Url> url = Err("no base");
        if (base_text.is_null()) {
            url = Url::parse(input);
        } else {
            Result<Url> base = Url::parse(base_text.get<std::string>());
            ASSERT_TRUE(base.has_value());
            url = Url::parse(input, &*base);
        }
        // Counted before the failure branch, so refused cases are part of the total; section
        // comments are not.
        ++compared;
        if (test.value("failure", false)) {
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
            continue;
        }
        if (!url.has_value()) {
            ADD_FAILURE() << "failed to parse: " << url.error();
            continue;
        }
        EXPECT_EQ(url->href(), test.at("href").get<std::string>());
        // The data may leave the origin out, and at() would throw on the missing key.
        if (test.contains("origin")) {
            EXPECT_EQ(url->origin(), test.at("origin").get<std::string>());
        }
        EXPECT_EQ(url->protocol(), test.at("protocol").get<std::string>());
        EXPECT_EQ(url->username(), test.at("username").get<std::string>());
        EXPECT_EQ(url->password(), test.at("password").get<std::string>());
        EXPECT_EQ(url->host(), test.at("host").get<std::string>());
        EXPECT_EQ(url->hostname(), test.at("hostname").get<std::string>());
        EXPECT_EQ(url->port(), test.at("port").get<std::string>());
        EXPECT_EQ(url->pathname(), test.at("pathname").get<std::string>());
        EXPECT_EQ(url->search(), test.at("search").get<std::string>());
        EXPECT_EQ(url->hash(), test.at("hash").get<std::string>());
        // The serialisation must be a fixed point of the parser.
        Result<Url> reparsed = Url::parse(url->href());
        ASSERT_TRUE(reparsed.has_value());
        EXPECT_EQ(reparsed->href(), url->href());
    }
    EXPECT_EQ(compared, 601);
}

}  // namespace
}  // namespace korvane
