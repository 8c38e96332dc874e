// The program installed with `cmake --install` to a folder of its own and run from there against the
// dev service, with the build's web-process folder out of reach: its main window shows "/today". A
// page loads only when its web process has announced it to the navigation gate and the gate let its
// request through, so the report of "/today" is the installed program deciding requests as before;
// the web process that shows it runs the module the program carries, placed in its private folder.
//
// Needs the demo configuration (the dev service on the service host); otherwise it skips.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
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

class DesktopProgram : public gtk::testing::DevServiceTest {
protected:
    test::TempFolder m_folder{"korvane-installed"};
};

TEST_F(DesktopProgram, TheInstalledProgramShowsTodayWithTheBuildFolderOutOfReach) {
    const std::filesystem::path prefix = m_folder.path() / "prefix";
    const std::filesystem::path runtime = m_folder.path() / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const char* install[] = {gtk::testing::build::kCMakeCommand,
                             "--install",
                             gtk::testing::build::kBuildDir,
                             "--prefix",
                             prefix.c_str(),
                             nullptr};
    gint status = -1;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(install), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL,
                             nullptr, nullptr, nullptr, nullptr, &status, nullptr));
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
    const std::filesystem::path program = prefix / "bin" / "korvane";

    const gtk::testing::FolderOutOfReach build_module(
        std::filesystem::path(gtk::testing::build::kWebProcessModule).parent_path());
    gtk::testing::ProgramRun run("/usr/bin/env", m_folder.path() / "home",
                                 {"XDG_RUNTIME_DIR=" + runtime.string(), program.string(), "--background"});

    std::optional<Json> today;
    spin_until(
        [&] {
            today = m_service->wait_for_report("today", 0ms);
            return today.has_value();
        },
        90s);
    ASSERT_TRUE(today.has_value()) << "no report from /today of the installed program";
    EXPECT_TRUE(today->at("desktop").get<bool>()) << today->dump(2);

    const std::filesystem::path module =
        gtk::testing::placed_web_process_module(runtime, build_config::kIdentifier);
    const std::vector<pid_t> children = gtk::testing::processes_started_by(program);
    EXPECT_TRUE(std::any_of(children.begin(), children.end(),
                            [&](pid_t child) { return gtk::testing::maps_file(child, module); }))
        << "no web process of the installed program loaded " << module;
}

}  // namespace
}  // namespace korvane
