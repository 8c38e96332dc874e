// The local origin in a real window: the desktop program with the fixture bundle as its embedded front
// end (asset_fixture/main.cpp) opens "/today" on its own origin. The page shell's module and the
// module it imports load, the page is a secure context (crypto.subtle works), its style sheet and
// image apply, its fetches get the files with their types and a missing script gets the shell, and
// its IndexedDB keeps a counter across two runs of the program with the same home folder.
//
// Needs the demo configuration (the page reports to the dev service); in a product configuration the
// test skips.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "gtk/build_paths.h"
#include "gtk/dev_service_fixture.h"
#include "korvane/build_config.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

using gtk::testing::spin_until;
using namespace std::chrono_literals;

// One run of the fixture program with a private home folder (no XDG folder of the test's), ended
// (SIGTERM) by end() or the destructor.
class FixtureProgram : public gtk::testing::ProgramRun {
public:
    explicit FixtureProgram(const std::filesystem::path& home)
        : ProgramRun(gtk::testing::build::kAssetFixtureExe, home, {}, {"HOME=", "XDG_"}) {}
};

class DesktopProgram : public gtk::testing::DevServiceTest {
protected:
    // The `count`-th report of the fixture page, waiting on the main loop.
    std::optional<Json> fixture_report(std::size_t count, std::chrono::milliseconds timeout = 90s) {
        std::optional<Json> found;
        spin_until(
            [&] {
                std::size_t seen = 0;
                for (const Json& report : m_service->reports()) {
                    if (report.value("page", "") == "asset-fixture" && ++seen == count) found = report;
                }
                return found.has_value();
            },
            timeout);
        return found;
    }

    test::TempFolder m_home{"korvane-assets"};
};

TEST_F(DesktopProgram, FixtureBundleLoadsOnTheLocalOriginAndItsIndexedDbOutlivesTheProgram) {
    {
        FixtureProgram program(m_home.path());
        const std::optional<Json> report = fixture_report(1);
        ASSERT_TRUE(report) << "the fixture page did not report";
        const Json& results = (*report)["results"];
        SCOPED_TRACE(results.dump(2));
        EXPECT_EQ(results["href"], std::string(build_config::kLocalScheme) +
                                       "://localhost/today?report=https://" + build_config::kServiceHost +
                                       "/report");
        EXPECT_EQ(results["module"], 42);  // the entry module imported the chunk
        EXPECT_EQ(results["secureContext"], true);
        EXPECT_EQ(results["digest"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        EXPECT_EQ(results["runs"], 1);
        EXPECT_EQ(results["color"], "rgb(1, 2, 3)");
        EXPECT_EQ(results["image"], "3x2");

        const Json& fetches = results["fetches"];
        static const struct {
            const char* path;
            const char* type;
            bool shell;
        } cases[] = {
            {"/", "text/html; charset=utf-8", true},
            {"/missing-FIXTURE.js", "text/html; charset=utf-8", true},
            {"/migration-target.html", "text/html; charset=utf-8", false},
            {"/chunk-FIXTURE.js", "text/javascript; charset=utf-8", false},
            {"/style-FIXTURE.css", "text/css; charset=utf-8", false},
            {"/holidays/2026.json", "application/json", false},
            {"/asset-font-FIXTURE.woff2", "font/woff2", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            const Json& answer = fetches[c.path];
            EXPECT_EQ(answer["status"], 200);
            EXPECT_EQ(answer["type"], c.type);
            EXPECT_EQ(answer["shell"], c.shell);
            EXPECT_TRUE(answer["csp"].is_null());
        }
        EXPECT_EQ(fetches["/asset-font-FIXTURE.woff2"]["bytes"], 516);
    }
    // The same home folder: the page finds the counter it wrote in the first run.
    FixtureProgram second(m_home.path());
    const std::optional<Json> report = fixture_report(2);
    ASSERT_TRUE(report) << "the fixture page did not report in the second run";
    EXPECT_EQ((*report)["results"]["runs"], 2) << (*report)["results"].dump(2);
}

}  // namespace
}  // namespace korvane
