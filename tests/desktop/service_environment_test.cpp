/*
 * Checks the service environment a page is told about and the reading of its stored configuration.
 * A configuration is a name and a local URL; the snapshot made from it carries the URL over but
 * reports the production name and origin whatever name was stored. The reader takes parsed JSON,
 * as an object or as a pair, and returns an error for other shapes.
 */
#include "desktop/service_environment.h"

#include <gtest/gtest.h>

#include "base/strict_json.h"
#include "korvane/build_config.h"

namespace korvane::desktop {
namespace {

TEST(ServiceEnvironment, SnapshotIsAlwaysProductionWithDeveloperModeOff) {
    const std::string origin = std::string("https://") + build_config::kServiceHost;
    EXPECT_EQ(production_service_origin(), origin);

    const EnvironmentSnapshot from_default = environment_snapshot(default_environment_config());
    // Comparing the dumped text pins the order of the members as well as their values.
    EXPECT_EQ(environment_snapshot_to_json(from_default).dump(),
              R"({"environment":"production","localUrl":"http://localhost:9000","effectiveUrl":")" + origin +
                  R"(","developerMode":false})");

    // A stored configuration with another name changes nothing but the carried local URL.
    const EnvironmentSnapshot other = environment_snapshot({"development", "http://localhost:3000"});
    EXPECT_EQ(other.environment, "production");
    EXPECT_EQ(other.local_url, "http://localhost:3000");
    EXPECT_EQ(other.effective_url, origin);
    EXPECT_FALSE(other.developer_mode);
}

TEST(ServiceEnvironment, ConfigJsonKeepsMemberOrder) {
    EXPECT_EQ(environment_config_to_json({"a", "b"}).dump(), R"({"environment":"a","localUrl":"b"})");
}

TEST(ServiceEnvironment, ReadsConfigFromObjectOrPair) {
    // Object members may come in either order and unknown ones are ignored. A pair goes by
    // position and must have exactly two strings.
    static const struct {
        const char* text;
        bool reads;
    } cases[] = {
        {R"({"environment":"production","localUrl":"http://localhost:9000"})", true},
        {R"({"localUrl":"http://localhost:9000","environment":"production"})", true},
        {R"({"environment":"production","localUrl":"http://localhost:9000","extra":{"deep":[1,{}]}})", true},
        {R"(["production","http://localhost:9000"])", true},
        {R"({"environment":"production"})", false},
        {R"({"environment":"production","localUrl":9000})", false},
        {R"({"environment":"x","environment":"production","localUrl":"http://localhost:9000"})", false},
        {R"({"environment":null,"localUrl":"http://localhost:9000"})", false},
        {R"(["production"])", false},
        {R"(["production","http://localhost:9000","x"])", false},
        {R"([1,"http://localhost:9000"])", false},
        {R"("production")", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Repeated keys are marked and not refused by the parser, so the row with "environment"
        // twice parses, and it is the configuration reader that must turn it down.
        Result<Json> parsed = parse_strict_json(c.text, RepeatedKeys::Marked, Deep::Discarded);
        ASSERT_TRUE(parsed.has_value()) << parsed.error();
        Result<EnvironmentConfig> config = environment_config_from_json(*parsed);
        EXPECT_EQ(config.has_value(), c.reads);
        // The rows that read all hold the default name and URL, so one comparison serves them all;
        // a failed result has no value to compare.
        if (c.reads) {
            EXPECT_EQ(*config, default_environment_config());
        }
    }
}

TEST(ServiceEnvironment, ShortAndLongPairsNameTheirExpectation) {
    Result<EnvironmentConfig> shorter = environment_config_from_json(Json::array({"production"}));
    ASSERT_FALSE(shorter.has_value());
    // One element where two are needed: the error has to state the expected count. A value that is
    // neither object nor array, as below, gets the more general text.
    EXPECT_NE(shorter.error().find("struct EnvironmentConfig with 2 elements"), std::string::npos);
    Result<EnvironmentConfig> other = environment_config_from_json(Json(true));
    ASSERT_FALSE(other.has_value());
    EXPECT_NE(other.error().find("expected struct EnvironmentConfig"), std::string::npos);
}

}  // namespace
}  // namespace korvane::desktop
