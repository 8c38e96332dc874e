// The start's sweep of temporary files left by a crash mid-write: only the program's own names in
// the folders it writes atomically, only of processes that no longer run and only once they have not
// changed for a while, and only by the launch that holds the single instance.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_launch.h"
#include "korvane/build_config.h"
#include "support/files.h"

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
    // Changed just now, as a writer at work changes it; every other file was last changed hours ago.
    bool fresh = false;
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
        // The save of a writer this process cannot see (another process namespace, another machine).
        {config / ("desktop-settings.json." + dead + ".1.tmp"), false, true},
        {run / ("manifest." + dead + ".8.tmp"), false, true},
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
        if (!file.fresh) test::set_file_age(home / file.path, std::chrono::hours(3));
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

// What an update install cut short leaves in the program's folder, and names that only look alike.
struct Leftover {
    const char* name;
    enum { File, Folder, Link } kind;
    bool removed;
};

constexpr Leftover kLeftovers[] = {
    // The updater's staging folder and its temporary copy of the new program.
    {".korvane-update-Ab3dE9", Leftover::Folder, true},
    {".korvane-update-000000", Leftover::Folder, true},
    {".korvane.update-x1Y2z3", Leftover::File, true},
    // Not exactly the updater's names, or not what it makes under them.
    {".korvane-update-Ab3dE", Leftover::Folder, false},
    {".korvane-update-Ab3dE9x", Leftover::Folder, false},
    {".korvane-update-Ab3d_9", Leftover::Folder, false},
    {"korvane-update-Ab3dE9", Leftover::Folder, false},
    {".korvane-update-Qw3rt7", Leftover::File, false},
    {".korvane-update-Zx9cv8", Leftover::Link, false},
    {".korvane.update-x1Y2z", Leftover::File, false},
    {".korvane.update-x1Y2z3.tmp", Leftover::File, false},
    {".korvane.update-x1Y-z3", Leftover::File, false},
    {".other.update-x1Y2z3", Leftover::File, false},
    {".korvane.update-Mn0pq1", Leftover::Folder, false},
    {".korvane.update-Lk8jh2", Leftover::Link, false},
    {"korvane", Leftover::File, false},
};

void seed_leftovers(const fs::path& folder) {
    fs::create_directories(folder / "elsewhere");
    std::ofstream(folder / "elsewhere" / "kept") << "x";
    for (const Leftover& leftover : kLeftovers) {
        const fs::path path = folder / leftover.name;
        switch (leftover.kind) {
            case Leftover::File:
                std::ofstream(path) << "x";
                break;
            case Leftover::Folder:
                fs::create_directories(path / "share");
                std::ofstream(path / "korvane") << "x";
                break;
            case Leftover::Link:
                fs::create_directory_symlink(folder / "elsewhere", path);
                break;
        }
    }
}

void expect_leftovers(const fs::path& folder, bool start_sweeps) {
    for (const Leftover& leftover : kLeftovers) {
        SCOPED_TRACE(leftover.name);
        EXPECT_EQ(fs::exists(fs::symlink_status(folder / leftover.name)),
                  !(start_sweeps && leftover.removed));
    }
    EXPECT_TRUE(fs::exists(folder / "elsewhere" / "kept"));
}

TEST(StaleTempFiles, StartRemovesWhatAnUnfinishedUpdateLeftBesideTheProgram) {
    for (const bool secondary : {false, true}) {
        SCOPED_TRACE(secondary ? "a second launch" : "the first launch");
        test::TempFolder install{"korvane-install"};
        seed_leftovers(install.path());
        Launch launch(
            {"/usr/bin/korvane", "--background"},
            [secondary](fixture::HeadlessBackend& backend) { backend.set_secondary_instance(secondary); },
            [&](LaunchOptions& options) { options.executable = install.path() / "korvane"; });
        if (secondary) {
            EXPECT_EQ(launch.exit_code(), 0);
        } else {
            ASSERT_TRUE(launch.ready());
        }
        expect_leftovers(install.path(), !secondary);
    }
}

}  // namespace
}  // namespace korvane::app
