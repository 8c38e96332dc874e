// The start's sweep of temporary files left by a crash mid-write: only the program's own names in
// the folders it writes atomically, only of processes that no longer run, and only by the launch that
// holds the single instance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_launch.h"
#include "korvane/build_config.h"

namespace korvane::app {
namespace {

namespace fs = std::filesystem;
using fixture::Launch;

// A process id that no process has: the kernel hands out ids below pid_max only.
long unused_pid() {
    std::ifstream limit("/proc/sys/kernel/pid_max");
    long pid = 0;
    limit >> pid;
    return pid > 0 ? pid : 4194304;
}

struct Seeded {
    fs::path path;  // relative to the home folder
    bool removed;
};

std::vector<Seeded> seeded_files() {
    const std::string dead = std::to_string(unused_pid());
    const std::string alive = std::to_string(::getpid());
    const fs::path config = fs::path(".config") / build_config::kIdentifier;
    const fs::path store = fs::path(".local/share") / build_config::kIdentifier / "desktop-offline";
    const fs::path run = store / "staging" / "0123456789abcdef0123456789abcdef";
    return {
        // What a crash during a save leaves.
        {config / ("desktop-settings.json." + dead + ".0.tmp"), true},
        {config / ("window-state.json." + dead + ".12.tmp"), true},
        {store / ("pending." + dead + ".3.tmp"), true},
        {store / ("qualification." + dead + ".0.tmp"), true},
        {store / ("activated." + dead + ".1.tmp"), true},
        {run / ("manifest-descriptor." + dead + ".0.tmp"), true},
        {run / ("manifest." + dead + ".7.tmp"), true},
        // A running process's save in progress.
        {config / ("desktop-settings.json." + alive + ".0.tmp"), false},
        {store / ("pending." + alive + ".0.tmp"), false},
        // Not exactly the program's pattern.
        {config / ("desktop-settings.json." + dead + ".tmp"), false},
        {config / ("desktop-settings.json." + dead + ".0.tmp.keep"), false},
        {config / ("desktop-settings.json.0" + dead + ".0.tmp"), false},
        {config / ("desktop-settings.json." + dead + ".01.tmp"), false},
        {config / ("desktop-settings.json.-" + dead + ".0.tmp"), false},
        {config / ("desktop-settings.json.0.0.tmp"), false},
        {config / ("notes.json." + dead + ".0.tmp"), false},
        {config / ("pending." + dead + ".0.tmp"), false},
        {store / ("desktop-settings.json." + dead + ".0.tmp"), false},
        {store / ("pending.json." + dead + ".0.tmp"), false},
        {run / ("pending." + dead + ".0.tmp"), false},
        {store / "staging" / "not-a-run" / ("manifest." + dead + ".0.tmp"), false},
        // The data the names stand beside.
        {store / "pending.json", false},
        {run / "blob-0.bin", false},
        {run / "manifest.part", false},
    };
}

void seed(const fs::path& home) {
    for (const Seeded& file : seeded_files()) {
        fs::create_directories((home / file.path).parent_path());
        std::ofstream(home / file.path) << "x";
    }
    // A link and a folder with a matching name are not files the program wrote.
    const std::string dead = std::to_string(unused_pid());
    const fs::path config = home / ".config" / build_config::kIdentifier;
    fs::create_directory(config / ("window-state.json." + dead + ".1.tmp"));
    fs::create_symlink(config / ("notes.json." + dead), config / ("window-state.json." + dead + ".2.tmp"));
}

void expect_swept(const fs::path& home, bool start_sweeps) {
    for (const Seeded& file : seeded_files()) {
        SCOPED_TRACE(file.path.string());
        EXPECT_EQ(fs::exists(home / file.path), !(start_sweeps && file.removed));
    }
    const std::string dead = std::to_string(unused_pid());
    const fs::path config = home / ".config" / build_config::kIdentifier;
    EXPECT_TRUE(fs::is_directory(config / ("window-state.json." + dead + ".1.tmp")));
    EXPECT_TRUE(fs::is_symlink(config / ("window-state.json." + dead + ".2.tmp")));
}

TEST(StaleTempFiles, StartRemovesOnlyTheProgramsOwnTemporariesOfEndedProcesses) {
    Launch launch({"/usr/bin/korvane", "--background"}, {}, {}, seed);
    ASSERT_TRUE(launch.ready());
    expect_swept(launch.home(), true);
}

TEST(StaleTempFiles, SecondLaunchNeverTouchesTheFirstInstancesFiles) {
    Launch launch(
        {"/usr/bin/korvane"}, [](fixture::HeadlessBackend& backend) { backend.set_secondary_instance(true); },
        {}, seed);
    EXPECT_EQ(launch.exit_code(), 0);
    expect_swept(launch.home(), false);
}

}  // namespace
}  // namespace korvane::app
