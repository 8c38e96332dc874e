// Differential test: every case of url_corpus.txt is parsed here and by Node's URL class
// (url_node_reference.js); both must agree on the components a page can see, or both must fail.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/url.h"
#include "base/url_encoding.h"
#include "support/files.h"

namespace korvane {
namespace {

// Loads pairs of input and optional base from the corpus, expands their tokens, and hands the
// whole list to a Node process as a JSON array in a temporary file. Node's answers come back as a
// JSON array on its standard output, and the test parses the same pairs with Url::parse. Only the
// position in the array ties an answer to its case, so the sizes must match before the comparison
// starts. Without a node executable the test is skipped before the corpus is read.
struct CorpusCase {
    std::string input;
    std::optional<std::string> base;
    int line;
};

// Expands {TAB}, {LF}, {CR}, {SP}, {NUL} and {U+XXXX}; every other character stays as written.
std::string expand_tokens(std::string_view text) {
    static const struct {
        std::string_view token;
        char32_t code_point;
    } kNamed[] = {{"{TAB}", U'\t'}, {"{LF}", U'\n'}, {"{CR}", U'\r'}, {"{SP}", U' '}, {"{NUL}", 0}};
    std::string out;
    for (size_t i = 0; i < text.size();) {
        bool expanded = false;
        for (const auto& named : kNamed) {
            // Near the end of the text substr returns fewer characters, so a cut-off token such as
            // "{TA" fails to match and is copied as it stands.
            if (text.substr(i, named.token.size()) == named.token) {
                append_utf8(out, named.code_point);
                i += named.token.size();
                expanded = true;
                break;
            }
        }
        if (!expanded && text.substr(i, 3) == "{U+") {
            size_t close = text.find('}', i);
            if (close != std::string_view::npos) {
                // For "{U+00E9}" at i = 0 the brace is at 7, so 7 - 0 - 3 = 4 digits are taken.
                // std::stoul throws when they do not start a hex number.
                std::string hex(text.substr(i + 3, close - i - 3));
                append_utf8(out, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
                i = close + 1;
                expanded = true;
            }
        }
        if (!expanded) out.push_back(text[i++]);
    }
    return out;
}

std::vector<CorpusCase> load_corpus() {
    std::ifstream file(test::source_path("tests/base/url_corpus.txt"));
    std::vector<CorpusCase> cases;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        // An empty input can still be given by starting the line with the tab.
        if (line.empty() || line[0] == '#') continue;
        size_t tab = line.find('\t');
        // The line is split before expansion, so a {TAB} inside an input becomes data and not a
        // separator. With no tab, npos makes substr take the whole line.
        CorpusCase c{expand_tokens(line.substr(0, tab)), std::nullopt, number};
        if (tab != std::string::npos) c.base = expand_tokens(line.substr(tab + 1));
        cases.push_back(std::move(c));
    }
    return cases;
}

std::optional<std::string> find_node() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/usr/local/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/node";
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string run_and_capture(const std::string& command) {
    // pclose runs when the pointer goes out of scope and its status is dropped, so a failed
    // command shows up only through its output.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    if (!pipe) return out;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0)
        out.append(chunk, n);
    return out;
}

TEST(UrlDifferential, AgreesWithNodeOnCorpus) {
    std::optional<std::string> node = find_node();
    if (!node) GTEST_SKIP() << "node is not installed";
    std::vector<CorpusCase> cases = load_corpus();
    // A missing corpus file yields no cases; this bound keeps the test from passing without
    // comparing anything.
    ASSERT_GE(cases.size(), 300u);

    Json request = Json::array();
    for (const CorpusCase& c : cases)
        request.push_back(Json::array({c.input, c.base ? Json(*c.base) : Json()}));
    std::filesystem::path input_file = std::filesystem::temp_directory_path() /
                                       ("korvane_url_corpus_" + std::to_string(::getpid()) + ".json");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Node starts.
    std::ofstream(input_file) << request.dump();
    const auto quoted = [](const std::string& text) { return "'" + text + "'"; };
    std::string output =
        run_and_capture(quoted(*node) + " " + quoted(test::source_path("tests/base/url_node_reference.js")) +
                        " " + quoted(input_file.string()));
    // Removed before the assertions, since a failing ASSERT returns from the test at once.
    std::filesystem::remove(input_file);
    // Malformed output gives a discarded value, not an exception, so the next check can show what
    // was printed.
    Json expected = Json::parse(output, nullptr, /*allow_exceptions=*/false);
    ASSERT_TRUE(expected.is_array()) << "node printed: " << output.substr(0, 200);
    ASSERT_EQ(expected.size(), cases.size());

    for (size_t i = 0; i < cases.size(); ++i) {
        const CorpusCase& c = cases[i];
        const Json& want = expected[i];
        SCOPED_TRACE("url_corpus.txt line " + std::to_string(c.line) + ": " + Json(c.input).dump() +
                     (c.base ? " against " + Json(*c.base).dump() : ""));
        Result<Url> url = c.base ? Url::parse(c.input, *c.base) : Url::parse(c.input);
        if (want.is_null()) {
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
            continue;
        }
        if (!url.has_value()) {
            ADD_FAILURE() << "failed to parse; node gives " << want.at("href").get<std::string>();
            continue;
        }
        EXPECT_EQ(url->href(), want.at("href").get<std::string>());
        EXPECT_EQ(url->origin(), want.at("origin").get<std::string>());
        EXPECT_EQ(url->host(), want.at("host").get<std::string>());
        EXPECT_EQ(url->hostname(), want.at("hostname").get<std::string>());
        EXPECT_EQ(url->port(), want.at("port").get<std::string>());
        EXPECT_EQ(url->pathname(), want.at("pathname").get<std::string>());
        EXPECT_EQ(url->search(), want.at("search").get<std::string>());
        EXPECT_EQ(url->hash(), want.at("hash").get<std::string>());
    }
    std::printf("[ url ] compared %zu corpus cases with node\n", cases.size());
}

}  // namespace
}  // namespace korvane
