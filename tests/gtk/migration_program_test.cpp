// The whole offline migration through the desktop program `korvane --demo-migration` with real
// windows: the dev service's "/desktop-migration" in the source window exports a fixture account and
// restarts the program; the app's own "/migration-target.html" in the target window reads everything
// back, marks it imported and restarts the program; after that restart it verifies the run. The
// restarts are real re-executions of the one process the test started. The pages report each step to
// the dev service; the store's files are read at the end.
//
// Needs the demo configuration (service host on loopback, the dev service's certificate trusted);
// in a product configuration the test skips. Its own executable: the suite's name is the program
// tests' own, and two fixtures of one name cannot share a test program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/sha256.h"
#include "dev_migration.h"
#include "gtk/build_paths.h"
#include "gtk/dev_service_fixture.h"
#include "korvane/build_config.h"
#include "support/temp_folder.h"

namespace korvane {
namespace {

using gtk::testing::spin_until;
using namespace std::chrono_literals;

// One run of the program with a private home folder; ended (SIGTERM) by the destructor.
class Program : public gtk::testing::ProgramRun {
public:
    Program(const std::filesystem::path& home, const std::vector<std::string>& args)
        : ProgramRun(gtk::testing::build::kDesktopExe, home, args) {}
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class DesktopProgram : public gtk::testing::DevServiceTest {
protected:
    // The first report of `page`, or of a failed page (which ends the wait), from the main loop.
    std::optional<Json> report_of(const std::string& page, std::chrono::milliseconds timeout = 120s) {
        std::optional<Json> found;
        spin_until(
            [&] {
                for (const Json& report : m_service->reports()) {
                    const std::string name = report.value("page", "");
                    const bool failed = name == "migration-target-failed" ||
                                        (name == "migration-source" && !report.value("ok", false));
                    if (name == page || failed) {
                        found = report;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    test::TempFolder m_home{"korvane-gtk"};
};

TEST_F(DesktopProgram, MigrationRunsThroughRealWindowsAndRestarts) {
    Program program(m_home.path(), {"--demo-migration"});

    const std::optional<Json> source = report_of("migration-source");
    ASSERT_TRUE(source.has_value()) << "no report from /desktop-migration";
    ASSERT_TRUE(source->value("ok", false)) << source->dump(2);
    const std::string run = source->at("runId");
    const Json& sent = source->at("blobs");
    ASSERT_EQ(sent.size(), 5u);

    // After the first restart: the target page of the next start read back what was staged.
    const std::optional<Json> imported = report_of("migration-target-imported");
    ASSERT_TRUE(imported.has_value()) << "no report from /migration-target.html";
    ASSERT_EQ(imported->value("page", ""), "migration-target-imported") << imported->dump(2);
    EXPECT_EQ(imported->at("context"), (Json{{"runId", run}, {"phase", "staged"}, {"canVerify", false}}));
    EXPECT_EQ(imported->at("descriptor"), source->at("descriptor"));
    EXPECT_EQ(imported->at("blobs"), sent);
    EXPECT_EQ(imported->at("ownerId"), devservice::kMigrationFixtureOwner);

    // After the second restart a new boot may verify; the manifest and blobs were loaded again.
    const std::optional<Json> verified = report_of("migration-target-verified");
    ASSERT_TRUE(verified.has_value()) << "no report after the target's restart";
    ASSERT_EQ(verified->value("page", ""), "migration-target-verified") << verified->dump(2);
    EXPECT_EQ(verified->at("context"), (Json{{"runId", run}, {"phase", "imported"}, {"canVerify", true}}));
    EXPECT_EQ(verified->at("blobs"), sent);
    // Both restarts re-executed the process the test started; none ended it.
    EXPECT_TRUE(program.running());
    // No start of the run loaded the main window's page.
    for (const Json& report : m_service->reports())
        EXPECT_NE(report.value("page", ""), "today");

    const std::filesystem::path root = m_home.path() / ".local/share/com.korvane.app/desktop-offline";
    const std::string origin = std::string("https://") + build_config::kServiceHost;
    EXPECT_EQ(read_text(root / "activated.json"), R"({"schemaVersion":1,"runId":")" + run + R"("})");
    const Json pending = Json::parse(read_text(root / "pending.json"), nullptr, false);
    ASSERT_TRUE(pending.is_object());
    EXPECT_EQ(pending["runId"], run);
    EXPECT_EQ(pending["ownerId"], devservice::kMigrationFixtureOwner);
    EXPECT_EQ(pending["sourceOrigin"], origin);
    EXPECT_EQ(pending["localSession"], source->at("localSession"));
    EXPECT_EQ(pending["phase"], "verified");
    ASSERT_TRUE(pending["importedBootId"].is_string());
    EXPECT_EQ(pending["importedBootId"].get<std::string>().size(), 32u);
    const Json qualification{{"schemaVersion", 1},
                             {"revoked", false},
                             {"ownerId", devservice::kMigrationFixtureOwner},
                             {"sourceOrigin", origin},
                             {"localSession", source->at("localSession")},
                             {"runId", run}};
    EXPECT_EQ(read_text(root / "qualification.json"), qualification.dump());

    // The staged bytes are the bytes the source page sent.
    const std::filesystem::path staging = root / "staging" / run;
    for (const Json& blob : sent) {
        const std::string name = "blob-" + std::to_string(blob.at("id").get<int>()) + ".bin";
        EXPECT_EQ(sha256_hex(read_text(staging / name)), blob.at("sha256")) << name;
    }
    EXPECT_EQ(sha256_hex(read_text(staging / "manifest.json")), source->at("descriptor").at("sha256"));
}

}  // namespace
}  // namespace korvane
