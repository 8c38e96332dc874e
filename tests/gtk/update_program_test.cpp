// A self-update of the desktop program from start to restart: the dev service offers a signed package
// whose program is a shell script, "/today" checks, downloads and installs it, and the restart runs
// the script in place of the program; and one whose program is the program with another web-process
// module in it, which the restarted program runs. The program runs from a private copy, since the
// install replaces its file.
//
// Needs the demo configuration with the dev service as the updater's endpoint and the key pair that
// scripts/test makes beside the dev service's certificate; otherwise the test skips.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "gtk/build_paths.h"
#include "gtk/dev_service_fixture.h"
#include "korvane/build_config.h"
#include "support/temp_folder.h"
#include "updater/minisign_tool.h"
#include "updater/zip_builder.h"

namespace korvane {
namespace {

using korvane::test::lines_of;
using updater::test::base64;
using updater::test::read_file;
using namespace std::chrono_literals;

// The secret half of the key pair whose public half the build trusts; empty in a product build.
const char* const kUpdaterKey = gtk::testing::build::kDevUpdaterKey;

class DesktopProgram : public gtk::testing::DevServiceTest {
protected:
    void SetUp() override {
        DevServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const std::string endpoint =
            std::string("https://") + build_config::kServiceHost + "/desktop/latest.json";
        if (std::string_view(kUpdaterKey).empty() || build_config::kUpdaterEndpoint != endpoint)
            GTEST_SKIP() << "needs a demo build whose updater endpoint is " << endpoint << " (scripts/test)";
        ASSERT_TRUE(updater::test::minisign_installed())
            << "minisign is not installed (scripts/setup installs it)";
        const std::filesystem::path key = kUpdaterKey;
        std::filesystem::path pub = key;
        pub.replace_extension(".pub");
        ASSERT_EQ(base64(read_file(pub)), build_config::kUpdaterPublicKey)
            << pub << " is not the key this build trusts: configure the build again";
        std::filesystem::copy_file(key, m_minisign.path("dev.key"));
    }

    // The update manager's report of `page`, waiting on the main loop as long as the program `run`
    // works towards it (its start, the download and the install take many times longer on a loaded
    // machine); none once it has stalled.
    std::optional<Json> update_report_of(const std::string& page, const gtk::testing::ProgramRun& run) {
        std::optional<Json> found;
        while_working(run, [&] {
            found = m_service->wait_for_update_report(page, 0ms);
            return found.has_value();
        });
        return found;
    }

    // Waits until `done` holds as long as the program `run` (or a process it started) works.
    static bool while_working(const gtk::testing::ProgramRun& run, const std::function<bool()>& done) {
        return gtk::testing::spin_while_progressing(done, [&] { return run.cpu_progress(); });
    }

    std::string everything_reported() const {
        Json all = {{"reports", m_service->reports()}, {"updateReports", m_service->update_reports()}};
        return all.dump(2);
    }

    test::TempFolder m_folder{"korvane-update"};
    updater::test::MinisignTool m_minisign;
};

TEST_F(DesktopProgram, TodayInstallsAPublishedUpdateAndTheRestartRunsTheNewVersion) {
    const std::filesystem::path install = m_folder.path() / "install";
    const std::filesystem::path program = install / "korvane";
    const std::filesystem::path marker = m_folder.path() / "new-version-ran";
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(gtk::testing::build::kDesktopExe, program);
    std::filesystem::permissions(program, static_cast<std::filesystem::perms>(0755));

    // The new version tells who it is, the path it was started by and the arguments it got; written
    // aside and moved, so the marker is never seen half written. A comment of random digits makes the
    // package large enough to arrive in several pieces when the download keeps up with the service (a
    // download slowed by a loaded machine takes what has arrived in one read: the whole package).
    std::mt19937 random(7);
    std::string padding(512 * 1024, '0');
    for (char& digit : padding)
        digit = "0123456789abcdef"[random() % 16];
    const std::string script = "#!/bin/sh\n{ echo 2.0.0; echo \"$0\"; printf '%s\\n' \"$@\"; } > '" +
                               marker.string() + ".part' && mv '" + marker.string() + ".part' '" +
                               marker.string() + "'\nexit 0\n# " + padding + "\n";
    const std::vector<std::uint8_t> zip = updater::test::make_zip({{"korvane", script}});
    const std::string package(zip.begin(), zip.end());
    const std::string signature = m_minisign.sign_release("dev", package, "99.0.0");
    ASSERT_FALSE(signature.empty()) << "minisign did not sign the package";
    const Json manifest = {
        {"version", "99.0.0"},
        {"notes", "The new version."},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms",
         {{"linux-x86_64",
           {{"url", std::string("https://") + build_config::kServiceHost + "/desktop/update-package.zip"},
            {"signature", base64(signature)}}}}}};
    m_service->publish_update(manifest.dump(), package);

    gtk::testing::ProgramRun run(program.string(), m_folder.path() / "home", {"--background"});

    const std::optional<Json> checked = update_report_of("update-check", run);
    ASSERT_TRUE(checked.has_value()) << "no update check from /today\n" << everything_reported();
    ASSERT_TRUE(checked->value("ok", false)) << checked->dump(2);
    Json offer = checked->at("value");
    ASSERT_TRUE(offer.is_object()) << checked->dump(2);
    EXPECT_TRUE(offer["rid"].is_number()) << offer.dump(2);
    EXPECT_EQ(offer["version"], "99.0.0");
    EXPECT_EQ(offer["currentVersion"], build_config::kVersion);
    EXPECT_EQ(offer["body"], "The new version.");
    EXPECT_EQ(offer["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(offer["rawJson"], manifest);

    const std::optional<Json> installed = update_report_of("update-installed", run);
    ASSERT_TRUE(installed.has_value()) << "no install report\n" << everything_reported();
    ASSERT_TRUE(installed->value("ok", false)) << installed->dump(2);
    const Json& events = installed->at("events");
    SCOPED_TRACE(events.dump(2));
    // Started, a Progress for each part of the package that arrived (one at least), Finished.
    ASSERT_GE(events.size(), 3u) << "expected the package's start, progress and end";
    EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
    EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
    std::size_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i].value("event", ""), "Progress");
        const std::size_t part = events[i].at("data").at("chunkLength").get<std::size_t>();
        EXPECT_GT(part, 0u) << "a Progress of nothing";
        received += part;
    }
    EXPECT_EQ(received, package.size());

    // The restart re-executed the process the test started, as the installed file: the script.
    ASSERT_TRUE(while_working(run, [&] { return std::filesystem::exists(marker); }))
        << "the new version did not run\n"
        << everything_reported();
    EXPECT_EQ(lines_of(read_file(marker)),
              (std::vector<std::string>{"2.0.0", program.string(), "--background"}));
    EXPECT_EQ(run.wait_exit(30s), std::optional<int>(0));

    EXPECT_EQ(read_file(program), script);
    struct stat status {};
    ASSERT_EQ(::stat(program.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_TRUE(read_file(install / "korvane.old") == read_file(gtk::testing::build::kDesktopExe))
        << "korvane.old is not the program that was replaced";
}

// The program and its web-process module are one file, so an update replaces both as one: the new
// version is the program with a different module in it (one section name of the carried module
// changed, which the loader never reads, and the module's hash carried beside it to match). Before the update
// the program's web processes run its own module; after the restart they run the new version's, placed in a
// folder of its own beside the old one (which the old program may still use), and never the old one.
TEST_F(DesktopProgram, TheRestartedProgramLoadsTheModuleItCarries) {
    const std::filesystem::path install = m_folder.path() / "install";
    const std::filesystem::path program = install / "korvane";
    const std::filesystem::path runtime = m_folder.path() / "run";
    std::filesystem::create_directories(install);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    std::filesystem::copy_file(gtk::testing::build::kDesktopExe, program);
    std::filesystem::permissions(program, static_cast<std::filesystem::perms>(0755));

    std::string next = read_file(gtk::testing::build::kDesktopExe);
    const std::string module = read_file(gtk::testing::build::kWebProcessModule);
    const size_t carried_at = next.find(module);
    ASSERT_NE(carried_at, std::string::npos)
        << "the program does not carry " << gtk::testing::build::kWebProcessModule;
    std::string next_module = module;
    const size_t section_name = next_module.rfind(".comment");
    ASSERT_NE(section_name, std::string::npos);
    next_module[section_name + 1] = 'C';
    next.replace(carried_at, module.size(), next_module);
    // A build carries its module's SHA-256 beside it (the module's folder is named by it): the new
    // version carries the new module's.
    const std::string carried_hash = sha256_hex(module);
    const size_t hash_at = next.find(carried_hash, carried_at + next_module.size());
    ASSERT_NE(hash_at, std::string::npos) << "the program does not carry its module's hash";
    next.replace(hash_at, carried_hash.size(), sha256_hex(next_module));
    const auto placed = [&](const std::string& bytes) {
        const std::string hash = sha256_hex(bytes).substr(0, 16);
        return runtime / build_config::kIdentifier / ("web-process-" + hash) /
               ("korvane-web-process-" + hash + ".so");
    };
    const std::filesystem::path old_module = placed(module);
    const std::filesystem::path new_module = placed(next_module);
    ASSERT_NE(old_module, new_module);

    const std::vector<std::uint8_t> zip = updater::test::make_zip({{"korvane", next}});
    const std::string package(zip.begin(), zip.end());
    const std::string signature = m_minisign.sign_release("dev", package, "99.0.0");
    ASSERT_FALSE(signature.empty()) << "minisign did not sign the package";
    const auto manifest = [&](const std::string& version) {
        return Json{
            {"version", version},
            {"notes", "The new version."},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms",
             {{"linux-x86_64",
               {{"url", std::string("https://") + build_config::kServiceHost + "/desktop/update-package.zip"},
                {"signature", base64(signature)}}}}}}
            .dump();
    };
    m_service->publish_update(manifest("99.0.0"), package);

    const auto loading = [&](const std::filesystem::path& file) {
        const std::vector<pid_t> children = gtk::testing::processes_started_by(program);
        return std::count_if(children.begin(), children.end(),
                             [&](pid_t child) { return gtk::testing::maps_file(child, file); });
    };
    gtk::testing::ProgramRun run("/usr/bin/env", m_folder.path() / "home",
                                 {"XDG_RUNTIME_DIR=" + runtime.string(), program.string(), "--background"});
    ASSERT_TRUE(update_report_of("update-check", run).has_value()) << "no update check from /today\n"
                                                                   << everything_reported();
    // The restarted program finds nothing newer than itself. The page holds its offer now, whose
    // download takes the same package: from here on, long before the restart, nothing newer is offered.
    m_service->publish_update(manifest("0.0.1"), package);
    EXPECT_GE(loading(old_module), 1) << "the program's web processes do not run its module " << old_module;
    EXPECT_EQ(loading(new_module), 0);

    const std::optional<Json> installed = update_report_of("update-installed", run);
    ASSERT_TRUE(installed.has_value()) << "no install report\n" << everything_reported();
    ASSERT_TRUE(installed->value("ok", false)) << installed->dump(2);

    // The new version shows "/today" again.
    const auto todays = [&] {
        const std::vector<Json> reports = m_service->reports();
        return std::count_if(reports.begin(), reports.end(),
                             [](const Json& report) { return report.value("page", "") == "today"; });
    };
    ASSERT_TRUE(while_working(run, [&] { return todays() >= 2; })) << "the new version showed no /today\n"
                                                                   << everything_reported();
    EXPECT_TRUE(read_file(program) == next) << "the installed program is not the new version";
    EXPECT_GE(loading(new_module), 1)
        << "the new version's web processes do not run its module " << new_module;
    // The old version's web processes end once they find their UI process gone (the exec closed their
    // connections), which nothing orders before the new version's report: waited for.
    EXPECT_TRUE(while_working(run, [&] { return loading(old_module) == 0; }))
        << "the new version runs the old module";
    EXPECT_TRUE(read_file(new_module) == next_module);
    EXPECT_TRUE(read_file(old_module) == module) << "the old version's module was changed";
    EXPECT_TRUE(run.running());
}

}  // namespace
}  // namespace korvane
