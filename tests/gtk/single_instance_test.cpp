// Single instance across real processes: a second launch (this test binary run again) hands its
// arguments and working folder to the first and is told to leave; after release a new launch is first;
// a first instance that is stopped makes a later launch give up instead of waiting for ever.
#include "framework/gtk/single_instance.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "gtk/gtk_test_support.h"
#include "support/temp_folder.h"

namespace korvane::gtk {
namespace {

constexpr const char* kFolderVariable = "KORVANE_TEST_INSTANCE_FOLDER";
constexpr const char* kHoldFolderVariable = "KORVANE_TEST_HELD_INSTANCE_FOLDER";
constexpr const char* kHeldMarker = "first-instance-ready";
constexpr const char* kIdentifier = "com.korvane.instancetest";

// The second launch. Runs only when the first test starts it with the folder in the environment.
TEST(SingleInstanceChild, HandsItsArgumentsToTheFirstInstance) {
    const char* folder = std::getenv(kFolderVariable);
    if (folder == nullptr) GTEST_SKIP() << "started by SingleInstance.SecondLaunchIsForwardedToTheFirst";
    SingleInstance instance;
    auto role = instance.acquire(
        kIdentifier, {"korvane", "--background", "caf\xC3\xA9"}, [](std::vector<std::string>, std::string) {},
        folder);
    ASSERT_TRUE(role.has_value()) << role.error();
    EXPECT_EQ(*role, InstanceRole::Secondary);
}

// A first instance that takes the lock and then never serves its socket. Runs only when the test
// below starts it; it ends when that test kills it (or with its parent).
TEST(SingleInstanceChild, HoldsTheFirstInstanceUntilKilled) {
    const char* folder = std::getenv(kHoldFolderVariable);
    if (folder == nullptr)
        GTEST_SKIP() << "started by SingleInstance.SecondLaunchGivesUpOnAStoppedFirstInstance";
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    SingleInstance instance;
    auto role = instance.acquire(
        kIdentifier, {"korvane"}, [](std::vector<std::string>, std::string) {}, folder);
    ASSERT_TRUE(role.has_value()) << role.error();
    ASSERT_EQ(*role, InstanceRole::Primary);
    std::ofstream(std::filesystem::path(folder) / kHeldMarker) << "ready";
    for (;;)
        ::pause();
}

TEST(SingleInstance, SecondLaunchGivesUpOnAStoppedFirstInstance) {
    test::TempFolder dir{"korvane-gtk"};
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, kHoldFolderVariable, dir.path().c_str(), TRUE);
    const gchar* argv[] = {self.c_str(),
                           "--gtest_filter=SingleInstanceChild.HoldsTheFirstInstanceUntilKilled", nullptr};
    GPid first = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async(dir.path().c_str(), const_cast<gchar**>(argv), env, G_SPAWN_DO_NOT_REAP_CHILD,
                              nullptr, nullptr, &first, &error))
        << error->message;
    g_strfreev(env);
    const bool held = testing::spin_until([&] { return std::filesystem::exists(dir.path() / kHeldMarker); },
                                          std::chrono::seconds(30));
    // Stopped: the system still accepts connections on its socket, but nothing reads or answers them.
    const bool stopped = held && ::kill(first, SIGSTOP) == 0;

    Result<InstanceRole> role = Err("not tried");
    if (stopped) {
        SingleInstance second;
        role = second.acquire(
            kIdentifier, {"korvane"}, [](std::vector<std::string>, std::string) {}, dir.path(),
            std::chrono::seconds(1));
    }
    ::kill(first, SIGKILL);
    int status = 0;
    ::waitpid(first, &status, 0);

    ASSERT_TRUE(held) << "the first instance did not start";
    ASSERT_TRUE(stopped);
    ASSERT_FALSE(role.has_value()) << "a stopped first instance cannot confirm a hand-over";
    EXPECT_EQ(role.error(),
              "another instance is running but did not answer within 1 s (it may be stopped or hung); end it "
              "or wait for it, then start again");
}

TEST(SingleInstance, SecondLaunchIsForwardedToTheFirst) {
    test::TempFolder dir{"korvane-gtk"};
    SingleInstance first;
    std::vector<std::string> forwarded;
    std::string forwarded_cwd;
    bool received = false;
    auto role = first.acquire(
        kIdentifier, {"korvane"},
        [&](std::vector<std::string> args, std::string cwd) {
            forwarded = std::move(args);
            forwarded_cwd = std::move(cwd);
            received = true;
        },
        dir.path());
    ASSERT_TRUE(role.has_value()) << role.error();
    ASSERT_EQ(*role, InstanceRole::Primary);

    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    gchar** env = g_get_environ();
    env = g_environ_setenv(env, kFolderVariable, dir.path().c_str(), TRUE);
    const gchar* argv[] = {self.c_str(),
                           "--gtest_filter=SingleInstanceChild.HandsItsArgumentsToTheFirstInstance", nullptr};
    GPid child = 0;
    GError* error = nullptr;
    ASSERT_TRUE(g_spawn_async(dir.path().c_str(), const_cast<gchar**>(argv), env, G_SPAWN_DO_NOT_REAP_CHILD,
                              nullptr, nullptr, &child, &error))
        << error->message;
    g_strfreev(env);
    struct Exit {
        int status = -1;
        bool done = false;
    } exit;
    g_child_watch_add(
        child,
        [](GPid, gint wait_status, gpointer data) {
            static_cast<Exit*>(data)->status = wait_status;
            static_cast<Exit*>(data)->done = true;
        },
        &exit);

    ASSERT_TRUE(testing::spin_until([&] { return received && exit.done; }, std::chrono::seconds(30)));
    EXPECT_TRUE(WIFEXITED(exit.status) && WEXITSTATUS(exit.status) == 0) << exit.status;
    EXPECT_EQ(forwarded, (std::vector<std::string>{"korvane", "--background", "caf\xC3\xA9"}));
    EXPECT_EQ(std::filesystem::path(forwarded_cwd), dir.path());

    // Released (as before a restart): the next launch becomes the first instance.
    first.release();
    SingleInstance next;
    auto next_role = next.acquire(
        kIdentifier, {"korvane"}, [](std::vector<std::string>, std::string) {}, dir.path());
    ASSERT_TRUE(next_role.has_value()) << next_role.error();
    EXPECT_EQ(*next_role, InstanceRole::Primary);
}

}  // namespace
}  // namespace korvane::gtk
