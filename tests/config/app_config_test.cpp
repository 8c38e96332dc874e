// The compiled configuration: product identity, the main window's template, the plugin settings,
// the version parsed as a semantic version at start.
#include <gtest/gtest.h>

#include "base/semver.h"
#include "config/app_config.h"
#include "korvane/build_config.h"

namespace korvane::config {
namespace {

TEST(AppConfig, IdentityAndMainWindowTemplate) {
    const fw::AppConfig config = compiled_app_config();
    EXPECT_EQ(config.product_name, "Korvane");
    EXPECT_EQ(config.version, "0.6.0");
    EXPECT_EQ(config.identifier, "com.korvane.app");
    // ASSERT ends the test when the list is empty, because calling front() on an empty vector is
    // undefined.
    ASSERT_EQ(config.windows.size(), 1u);
    const fw::WindowConfig& main = config.windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.title, "Korvane");
    EXPECT_EQ(main.width, 1280);
    EXPECT_EQ(main.height, 960);
    EXPECT_TRUE(main.resizable);
    EXPECT_TRUE(main.decorations);
    EXPECT_FALSE(main.center);
    EXPECT_FALSE(main.fullscreen);
    EXPECT_FALSE(main.create);
    EXPECT_EQ(capability_references(),
              (std::vector<std::string>{"default", "offline-migration", "desktop-login"}));
    EXPECT_FALSE(content_security_policy().has_value());
}

TEST(AppConfig, PluginSettingsHoldOnlyTheUpdater) {
    const Json settings = plugin_settings();
    // Checking the counts as well as the members makes an extra plugin or an extra updater setting
    // fail the test too.
    ASSERT_EQ(settings.size(), 1u);
    const Json& updater = settings.at("updater");
    ASSERT_EQ(updater.size(), 2u);
    ASSERT_EQ(updater.at("endpoints").size(), 1u);
    EXPECT_EQ(updater.at("endpoints")[0], build_config::kUpdaterEndpoint);
    EXPECT_EQ(updater.at("pubkey"), build_config::kUpdaterPublicKey);
    EXPECT_EQ(updater.begin().key(), "endpoints");  // in this order
}

TEST(AppConfig, ContextFailsOnAVersionThatIsNotSemantic) {
    fw::AppConfig config = compiled_app_config();
    EXPECT_TRUE(build_app_context(config));
    config.version = "0.6";
    EXPECT_EQ(build_app_context(config).error(), "invalid version `0.6`");
    // Starting again from the compiled values leaves the empty window list as the one reason to
    // refuse; with "0.6" still in place the call would fail on the version and say nothing about
    // windows.
    config = compiled_app_config();
    config.windows.clear();
    EXPECT_FALSE(build_app_context(config));
}

TEST(SemVer, ParsesStrictlyAndOrdersByPrecedence) {
    // Each text must come back unchanged from to_string, so pre-release and build parts are kept.
    // "0A" may start with a zero because the ban on leading zeros covers purely numeric
    // identifiers.
    for (const char* good :
         {"0.6.0", "1.2.3-alpha.1", "1.2.3+build.7", "10.20.30-rc.1+x", "1.0.0-0A.is.legal"}) {
        auto version = parse_semver(good);
        ASSERT_TRUE(version) << good;
        EXPECT_EQ(version->to_string(), good);
    }
    // Among these, "1.2.3-01" has a leading zero in a numeric identifier, "1.2.3-a..b" an empty
    // identifier, and the twenty nines exceed what 64 bits hold.
    for (const char* bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b",
          "1.2.3+", "1.2.-3", " 1.2.3", "1.2.3-é", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_semver(bad)) << bad;
    }
    // The precedence chain of semantic versioning's own example.
    const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                           "1.0.0-beta",  "1.0.0-beta.2",  "1.0.0-beta.11",
                           "1.0.0-rc.1",  "1.0.0",         "1.0.1",
                           "1.1.0",       "2.0.0"};
    // Eleven entries give ten neighbouring pairs, each compared both ways. "beta.2" comes before
    // "beta.11" because numeric identifiers compare as numbers; as text the order would be
    // reversed.
    for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
        EXPECT_LT(compare_semver(*parse_semver(chain[i]), *parse_semver(chain[i + 1])), 0) << chain[i];
        EXPECT_GT(compare_semver(*parse_semver(chain[i + 1]), *parse_semver(chain[i])), 0) << chain[i];
    }
    // Build metadata takes no part in precedence, so two different texts compare as equal.
    EXPECT_EQ(compare_semver(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b")), 0);
}

}  // namespace
}  // namespace korvane::config
