/*
 * Tests the reading of versions and of the update manifest, from text alone with no server or
 * file. The version tests come first because the rest builds on them: offers_newer compares the
 * manifest's version with the running one, and update_record reports both. The manifest tests then
 * take a full manifest, one with the required fields alone, and a table of broken ones matched by
 * a part of their error text.
 */
#include "updater/update_manifest.h"

#include <gtest/gtest.h>

namespace korvane::updater {
namespace {

// For texts expected to be valid. GoogleTest's ASSERT macros need a function returning void, so
// this one records the failure and goes on with a default SemVer.
SemVer version(std::string_view text) {
    auto parsed = parse_update_version(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(SemVer{});
}

TEST(SemVerTest, ParsesAndRefuses) {
    // canonical is what to_string must give back for a valid text; it is not looked at for the
    // others.
    struct Case {
        const char* text;
        bool valid;
        const char* canonical;
    };
    // White space around the text, one leading "v" and build metadata are accepted and dropped,
    // while a pre-release part is kept. Leading zeros are refused in the numbers and in a numeric
    // pre-release part such as "01". The twenty nines exceed even an unsigned 64-bit number and
    // must be refused, not wrapped.
    const Case cases[] = {
        {"1.2.3", true, "1.2.3"},
        {"v1.2.3", true, "1.2.3"},
        {"  v0.10.0 \n", true, "0.10.0"},
        {"1.2.3-beta.2", true, "1.2.3-beta.2"},
        {"1.2.3+build.7", true, "1.2.3"},
        {"1.2.3-rc.1+sha.abc", true, "1.2.3-rc.1"},
        {"", false, ""},
        {"v", false, ""},
        {"1.2", false, ""},
        {"1.2.3.4", false, ""},
        {"01.2.3", false, ""},
        {"1.2.3-", false, ""},
        {"1.2.3-01", false, ""},
        {"1.2.3-a..b", false, ""},
        {"1.2.3+", false, ""},
        {"1.-2.3", false, ""},
        {"1.2.x", false, ""},
        {"99999999999999999999.0.0", false, ""},
        {"vv1.2.3", false, ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_update_version(c.text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.text;
        // A text accepted by mistake has already failed above and has no canonical form to compare
        // with.
        if (parsed && c.valid) {
            EXPECT_EQ(parsed->to_string(), c.canonical) << c.text;
        }
    }
}

TEST(SemVerTest, OrdersByPrecedence) {
    // Each is older than the next.
    const char* ordered[] = {"0.9.9",      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",      "1.0.1",        "1.2.0",         "1.10.0",
                             "2.0.0",      "10.0.0"};
    constexpr std::size_t count = sizeof(ordered) / sizeof(ordered[0]);
    // Compares the 14 versions in both directions and with themselves, 196 pairs, and expects
    // exactly -1, 0 or 1. The list holds pairs that a comparison as text would get wrong: beta.2
    // comes before beta.11, and 1.2.0 before 1.10.0.
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < count; ++j) {
            int expected = i < j ? -1 : (i == j ? 0 : 1);
            EXPECT_EQ(compare_semver(version(ordered[i]), version(ordered[j])), expected)
                << ordered[i] << " vs " << ordered[j];
        }
    }
    // Neither build metadata nor the leading "v" takes part in the order.
    EXPECT_EQ(compare_semver(version("v1.2.3+a"), version("1.2.3+b")), 0);
}

// In a raw string the \n stays two characters, which the JSON parser turns into a line break. The
// Linux entry stands second, so taking the first platform would be noticed.
constexpr const char* kManifest = R"({
  "version": "v1.4.0",
  "notes": "Faster sync.\nFixes.",
  "pub_date": "2026-12-01T10:00:00Z",
  "minVersion": "1.2.0",
  "urgency": "normal",
  "platforms": {
    "darwin-aarch64": {"url": "https://example.invalid/mac.zip", "signature": "c2ln"},
    "linux-x86_64": {"url": "https://updates.example.invalid/korvane-1.4.0.zip", "signature": "U0lH"}
  }
})";

TEST(UpdateManifestTest, ParsesTheLinuxEntryAndBuildsTheRecord) {
    auto manifest = parse_update_manifest(kManifest);
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ(manifest->version_text, "1.4.0");
    EXPECT_EQ(manifest->url, "https://updates.example.invalid/korvane-1.4.0.zip");
    EXPECT_EQ(manifest->signature, "U0lH");
    EXPECT_EQ(manifest->min_version, "1.2.0");
    EXPECT_EQ(manifest->urgency, "normal");

    // The offer must be strictly newer. An equal version is none, and 1.4.0+other-build counts as
    // equal to 1.4.0.
    EXPECT_TRUE(offers_newer(*manifest, version("1.3.9")));
    EXPECT_FALSE(offers_newer(*manifest, version("1.4.0")));
    EXPECT_FALSE(offers_newer(*manifest, version("1.5.0")));
    EXPECT_FALSE(offers_newer(*manifest, version("1.4.0+other-build")));

    Json record = update_record(*manifest, version("1.3.9"));
    EXPECT_EQ(record["version"], "1.4.0");
    EXPECT_EQ(record["currentVersion"], "1.3.9");
    EXPECT_EQ(record["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(record["body"], "Faster sync.\nFixes.");
    // The page reads minVersion and urgency from the whole manifest, unchanged.
    EXPECT_EQ(record["rawJson"], Json::parse(kManifest));
}

TEST(UpdateManifestTest, OptionalFieldsMayBeAbsent) {
    auto manifest = parse_update_manifest(
        R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"https://u.invalid/p.zip","signature":"x"}}})");
    ASSERT_TRUE(manifest) << manifest.error();
    Json record = update_record(*manifest, version("1.0.0"));
    // Without notes the record has no "body" key at all, rather than an empty text.
    EXPECT_FALSE(record.contains("body"));
    EXPECT_TRUE(record["date"].is_null());
}

TEST(UpdateManifestTest, RefusesMalformedManifests) {
    // Properly closed brackets, so the depth is the reason for the refusal and not broken syntax.
    const std::string deep = std::string(200, '[') + std::string(200, ']');
    // The notes alone reach the limit and the text around them goes past it. There are no
    // platforms either, so the expected error shows that the size is judged first.
    const std::string huge = R"({"version":"1.0.0","notes":")" + std::string(kMaxManifestBytes, 'a') + "\"}";
    struct Case {
        std::string text;
        const char* error_part;
    };
    // Apart from the first four, the rows are well-formed objects with one field absent or
    // unusable. An entry for another platform does not stand in for the Linux one, and an empty
    // signature is refused like an absent one.
    const Case cases[] = {
        {"", "not valid JSON"},
        {"[1]", "not a JSON object"},
        {deep, "nested too deeply"},
        {huge, "too large"},
        {R"({"platforms":{}})", "\"version\""},
        {R"({"version":"1.0","platforms":{}})", "not a semantic version"},
        {R"({"version":"1.0.0","notes":5,"platforms":{}})", "\"notes\""},
        {R"({"version":"1.0.0"})", "\"platforms\""},
        {R"({"version":"1.0.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "linux-x86_64"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "\"url\""},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":""}}})", "\"signature\""},
    };
    for (const auto& c : cases) {
        auto manifest = parse_update_manifest(c.text);
        // Cut to 80 characters, since one of the texts is larger than the manifest limit.
        ASSERT_FALSE(manifest) << c.text.substr(0, 80);
        EXPECT_NE(manifest.error().find(c.error_part), std::string::npos) << manifest.error();
        // The message must stay short even for the huge and the deeply nested text.
        EXPECT_LT(manifest.error().size(), 2048u);
    }
}

}  // namespace
}  // namespace korvane::updater
