// The whole offline migration through the desktop program `korvane --demo-migration` with real
// windows and the real pages on both sides: the dev service's "/desktop-migration" seeds a fixture
// account into the service origin's browser storage and exports it with the front end's migration
// library, stages it and restarts the program; the embedded front end's "/migration-target.html"
// restores it into the app's own origin (which holds a stray permitted key), reads it back, marks
// the run imported and restarts the program; after that restart it verifies the run, activates the
// host and restarts again; the start after that opens the demo's check page, which reads the origin
// back before the planner's start writes to it and goes on to "/today" from the migrated database.
// The restarts are real re-executions of the one process a test started. Four more runs kill the
// program (SIGKILL, at a page's command) at points of the target side and then start it plainly:
// each resumes to the same activated host, and no start shows the planner before the host is
// activated. The service refuses each page's first report, as one that gave up waiting for a late
// body on a crowded machine does: the pages read the answer and send it again.
//
// Needs the demo configuration (service host on loopback, the dev service's certificate trusted);
// in a product configuration the tests skip. Its own executable: the suite's name is the program
// tests' own, and two fixtures of one name cannot share a test program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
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

constexpr const char* kKillVariable = "KORVANE_DEMO_MIGRATION_KILL";

// One run of the program with a private home folder; ended (SIGTERM) by the destructor. With a kill
// point, the program kills itself there (tools/korvane-desktop/demo_migration.h). Its error stream
// goes to a log of the test's artifacts named `name`, through every restart.
class Program : public gtk::testing::ProgramRun {
public:
    Program(const std::filesystem::path& home, const std::string& name, const std::string& kill_point = "")
        : ProgramRun(program_killed_at(kill_point), home, {"--demo-migration"},
                     gtk::testing::kHomeFolderVariables, gtk::testing::program_log(name)),
          m_log(gtk::testing::program_log(name)) {
        unsetenv(kKillVariable);
    }

    // The log's path and its last lines.
    std::string log() const { return gtk::testing::log_tail(m_log); }

private:
    std::filesystem::path m_log;

    // The program's path, with the kill point put in the environment it inherits.
    static std::string program_killed_at(const std::string& kill_point) {
        if (kill_point.empty())
            unsetenv(kKillVariable);
        else
            setenv(kKillVariable, kill_point.c_str(), 1);
        return gtk::testing::build::kDesktopExe;
    }
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class DesktopProgram : public gtk::testing::DevServiceTest {
protected:
    void adjust(devservice::DevServiceOptions& options) const override { options.refuse_first_report = true; }

    // How many reports of `page` the service kept.
    std::size_t kept(const std::string& page) const {
        std::size_t count = 0;
        for (const Json& report : m_service->reports())
            count += report.value("page", "") == page ? 1 : 0;
        return count;
    }

    // The first report of `page`, or of a failed source or check page (which ends the wait); when
    // none came, says what the service received.
    std::optional<Json> report_of(const std::string& page, std::chrono::milliseconds timeout = 180s) {
        std::optional<Json> found;
        spin_until(
            [&] {
                for (const Json& report : m_service->reports()) {
                    const std::string name = report.value("page", "");
                    const bool failed = (name == "migration-source" || name == "migration-check") &&
                                        !report.value("ok", false);
                    if (name == page || failed) {
                        found = report;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        if (!found)
            std::cerr << "no report of \"" << page << "\" within " << timeout.count() << " ms; "
                      << gtk::testing::received_by(*m_service);
        return found;
    }

    std::filesystem::path store() const {
        return m_home.path() / ".local/share/com.korvane.app/desktop-offline";
    }

    // The run's phase in "pending.json", or "" before there is one.
    std::string phase() const {
        const Json pending = Json::parse(read_text(store() / "pending.json"), nullptr, false);
        return pending.is_object() ? pending.value("phase", "") : "";
    }

    // The migrated origin as the check page read it, against what the source page sent.
    void expect_migrated(const Json& source, const Json& check) {
        const std::string run = source.at("runId");
        EXPECT_EQ(check.at("ownerId"), devservice::kMigrationFixtureOwner);
        EXPECT_EQ(check.at("run"), run);
        EXPECT_EQ(check.at("activated"), run);
        // Every table with the source's record count; the key generators where the source left them.
        EXPECT_EQ(check.at("tables"), source.at("tables"));
        EXPECT_EQ(check.at("nextKeys"),
                  (Json::array({Json::array({"localThingLifecycleOps", 2}), Json::array({"messages", 10})})));
        // The carried keys, and no stray one (in any order).
        const std::map<std::string, std::string> carried{
            {"korvane-local-kvthings:owner", devservice::kMigrationFixtureOwner},
            {"theme", "dark"},
            {"korvane-local-kvthings:pending-delete:thing-9", "1"},
            {"korvane-list-preferences", R"({"sort":"manual"})"}};
        EXPECT_EQ((check.at("localStorage").get<std::map<std::string, std::string>>()), carried);
        // Every blob's bytes, by its record.
        std::map<std::string, Json> arrived;
        for (const Json& blob : check.at("blobs"))
            arrived[blob.at("storageKey")] = blob;
        ASSERT_EQ(source.at("blobs").size(), 5u);
        for (const Json& sent : source.at("blobs")) {
            const std::string key = sent.at("storageKey");
            ASSERT_TRUE(arrived.count(key)) << key;
            EXPECT_EQ(arrived[key].at("size"), sent.at("size")) << key;
            EXPECT_EQ(arrived[key].at("sha256"), sent.at("sha256")) << key;
            // The byte buffer stayed one, the others blobs.
            EXPECT_EQ(arrived[key].at("kind"), key == "blob-1" ? "Uint8Array" : "Blob") << key;
        }

        const std::string origin = std::string("https://") + build_config::kServiceHost;
        EXPECT_EQ(read_text(store() / "activated.json"), R"({"schemaVersion":1,"runId":")" + run + R"("})");
        const Json pending = Json::parse(read_text(store() / "pending.json"), nullptr, false);
        ASSERT_TRUE(pending.is_object());
        EXPECT_EQ(pending["runId"], run);
        EXPECT_EQ(pending["phase"], "verified");
        const Json qualification{{"schemaVersion", 1},
                                 {"revoked", false},
                                 {"ownerId", devservice::kMigrationFixtureOwner},
                                 {"sourceOrigin", origin},
                                 {"localSession", source.at("localSession")},
                                 {"runId", run}};
        EXPECT_EQ(read_text(store() / "qualification.json"), qualification.dump());
        EXPECT_EQ(sha256_hex(read_text(store() / "staging" / run / "manifest.json")),
                  source.at("descriptor").at("sha256"));
    }

    void kill_then_start(const std::string& kill_point, const std::string& phase_after_kill);

    void screenshot(const std::string& name) const {
        const std::filesystem::path dir = gtk::testing::build::kTestArtifactDir;
        std::filesystem::create_directories(dir);
        const std::string command = "import -window root '" + (dir / name).string() + "' 2>/dev/null";
        (void)std::system(command.c_str());
    }

    test::TempFolder m_home{"korvane-gtk"};
};

TEST_F(DesktopProgram, MigrationRunsThroughRealWindowsAndRestarts) {
    Program program(m_home.path(), "program");

    const std::optional<Json> source = report_of("migration-source");
    ASSERT_TRUE(source.has_value()) << "no report from /desktop-migration; " << program.log();
    ASSERT_TRUE(source->value("ok", false)) << source->dump(2);
    EXPECT_EQ(source->at("blobCount"), 5 + 13);  // the attachments and the typed arrays' bytes

    // Restore, restart, verify, restart: the host is activated and the planner shows the account.
    const std::optional<Json> check = report_of("migration-check", 240s);
    ASSERT_TRUE(check.has_value()) << "no report from the migrated origin; the run is " << phase() << "\n"
                                   << read_text(store() / "pending.json") << "\n"
                                   << program.log();
    ASSERT_TRUE(check->value("ok", false)) << check->dump(2);
    expect_migrated(*source, *check);
    // Each page read that its report was refused, sent it again, and read that it arrived.
    EXPECT_EQ(kept("migration-source"), 1u) << gtk::testing::received_by(*m_service);
    EXPECT_EQ(kept("migration-check"), 1u) << gtk::testing::received_by(*m_service);
    // Every restart re-executed the process the test started; none ended it.
    EXPECT_TRUE(program.running());
    // "/today" of the migrated origin: give it its first paint, then a picture to look at.
    spin_until([&] { return program.has_visible_window(); }, 30s);
    spin_until([] { return false; }, 3s);
    screenshot("migration-today.png");
}

// A kill at a page's command (KORVANE_DEMO_MIGRATION_KILL), then a plain start that carries the run on
// to the activated host.
void DesktopProgram::kill_then_start(const std::string& kill_point, const std::string& phase_after_kill) {
    {
        Program killed(m_home.path(), "killed", kill_point);
        const std::optional<Json> source = report_of("migration-source");
        ASSERT_TRUE(source.has_value() && source->value("ok", false)) << killed.log();
        const std::optional<int> code = killed.wait_exit(240s);
        ASSERT_TRUE(code.has_value())
            << "the program was not killed at " << kill_point << "; the run is " << phase() << "\n"
            << killed.log();
        EXPECT_EQ(*code, 128 + 9);
    }
    EXPECT_EQ(phase(), phase_after_kill);
    EXPECT_FALSE(std::filesystem::exists(store() / "activated.json"));
    // Nothing showed the planner: the check page runs only on an activated host.
    for (const Json& report : m_service->reports())
        ASSERT_NE(report.value("page", ""), "migration-check");

    Program plain(m_home.path(), "plain");
    const std::optional<Json> check = report_of("migration-check", 240s);
    ASSERT_TRUE(check.has_value()) << "the run did not resume; it is " << phase() << "\n" << plain.log();
    ASSERT_TRUE(check->value("ok", false)) << check->dump(2);
    expect_migrated(*report_of("migration-source"), *check);
}

// Half-way through the blobs of the restore: nothing of the target has changed yet.
TEST_F(DesktopProgram, MigrationResumesAfterAKillMidRestore) {
    kill_then_start("desktop_migration_read_chunk:8", "staged");
}

// The page has restored and read back the data (its database committed, its run marker set) and is
// reporting it: the run is still staged, so the next start restores it again over itself.
TEST_F(DesktopProgram, MigrationResumesAfterAKillBeforeTheRestoreIsReported) {
    kill_then_start("desktop_migration_imported", "staged");
}

// Imported, the restart not yet asked for: the next start, a new boot, verifies.
TEST_F(DesktopProgram, MigrationResumesAfterAKillBetweenImportedAndRestart) {
    kill_then_start("desktop_migration_restart", "imported");
}

// Verified on the page and the activation marker written, the confirmation not yet made.
TEST_F(DesktopProgram, MigrationResumesAfterAKillMidVerify) {
    kill_then_start("desktop_migration_verified", "imported");
}

}  // namespace
}  // namespace korvane
