// The migration survives its process being killed at any file operation of the store. Each kill
// point runs this binary again as a child (the CrashChild test) that carries a whole run and ends
// itself with SIGKILL before operation N; a second child then starts on the same folders and takes
// the run up again to its verified end (CrashRunTest::drive holds the checks). The points are
// shared out over a few tests so that CTest runs them side by side, and each test keeps a few
// children running at once.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "crash_run.h"

extern char** environ;

namespace korvane::migration::testing {
namespace {

constexpr const char* kModeVariable = "KORVANE_CRASH_CHILD";   // "count", "kill" or "resume"
constexpr const char* kHomeVariable = "KORVANE_CRASH_HOME";    // the home the child runs on
constexpr const char* kPointVariable = "KORVANE_CRASH_POINT";  // the operation "kill" stops before
constexpr int kShards = 4;
constexpr std::size_t kChildrenAtOnce = 2;

// --- The child ---

class CrashChild : public CrashRunTest {
protected:
    void SetUp() override {
        const char* mode = std::getenv(kModeVariable);
        if (mode == nullptr) GTEST_SKIP() << "run as a child of CrashSafety only";
        m_mode = mode;
        m_home = std::getenv(kHomeVariable);
        start();
    }
    std::string m_mode;
};

TEST_F(CrashChild, CarriesTheRun) {
    if (m_mode == "resume") {
        drive(Loss::Process);
        return;
    }
    const char* point = std::getenv(kPointVariable);
    WatchedStoreFiles files(m_mode == "kill" && point ? std::strtoull(point, nullptr, 10) : 0);
    ScopedStoreFiles installed(files);
    drive(Loss::Process);
    // Reached only when the run has fewer operations than the kill point.
    std::ofstream(m_home / "operations") << files.operations();
}

// --- The parent ---

enum class Stage { Kill, Resume };

struct Child {
    Stage stage = Stage::Kill;
    std::uint64_t point = 0;
    fs::path home;
};

pid_t spawn_child(const std::string& mode, const fs::path& home, std::uint64_t point) {
    std::vector<std::string> variables = {std::string(kModeVariable) + "=" + mode,
                                          std::string(kHomeVariable) + "=" + home.string(),
                                          std::string(kPointVariable) + "=" + std::to_string(point)};
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        environment.push_back(*entry);
    for (std::string& variable : variables)
        environment.push_back(variable.data());
    environment.push_back(nullptr);

    std::string program = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CrashChild.*";
    char* arguments[] = {program.data(), filter.data(), nullptr};
    const std::string log = (home / (mode + ".log")).string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, arguments, environment.data());
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

int wait_status(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string log_of(const fs::path& home, const std::string& mode) {
    std::ifstream in(home / (mode + ".log"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class CrashSafety : public ::testing::TestWithParam<int> {
protected:
    test::TempFolder m_folder{"korvane-crash"};
};

TEST_P(CrashSafety, EveryWritePointResumesOnTheSameFolders) {
    // How many operations an uninterrupted run makes.
    const fs::path counted = m_folder.path() / "count";
    fs::create_directories(counted);
    const int count_status = wait_status(spawn_child("count", counted, 0));
    ASSERT_TRUE(WIFEXITED(count_status) && WEXITSTATUS(count_status) == 0) << log_of(counted, "count");
    std::uint64_t operations = 0;
    std::ifstream(counted / "operations") >> operations;
    // A few hundred points at most keep the harness bounded.
    ASSERT_GT(operations, 20u);
    ASSERT_LT(operations, 400u);

    std::deque<std::uint64_t> points;
    for (std::uint64_t point = 1 + static_cast<std::uint64_t>(GetParam()); point <= operations;
         point += kShards)
        points.push_back(point);

    // Each point is a kill, then a resume once the killed child is gone; a few points run at once.
    std::map<pid_t, Child> running;
    while (!points.empty() || !running.empty()) {
        while (!points.empty() && running.size() < kChildrenAtOnce) {
            const std::uint64_t point = points.front();
            points.pop_front();
            const fs::path home = m_folder.path() / std::to_string(point);
            fs::create_directories(home);
            const pid_t pid = spawn_child("kill", home, point);
            ASSERT_GT(pid, 0);
            running[pid] = {Stage::Kill, point, home};
        }
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR) continue;
        ASSERT_GT(pid, 0);
        auto found = running.find(pid);
        ASSERT_NE(found, running.end());
        const Child child = found->second;
        running.erase(found);
        if (child.stage == Stage::Kill) {
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << "point " << child.point << " did not end there:\n"
                << log_of(child.home, "kill");
            const pid_t resumed = spawn_child("resume", child.home, 0);
            ASSERT_GT(resumed, 0);
            running[resumed] = {Stage::Resume, child.point, child.home};
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "killed before operation " << child.point << ":\n"
            << log_of(child.home, "resume");
        std::error_code ignored;
        fs::remove_all(child.home, ignored);
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, CrashSafety, ::testing::Range(0, kShards));

}  // namespace
}  // namespace korvane::migration::testing
