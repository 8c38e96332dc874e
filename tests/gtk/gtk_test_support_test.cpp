// The real-window tests' own bounds report a hang, never slowness: a run's watchdog ends a run in which
// no page moves, and a wait for a process gives up on one that uses no CPU, however long either would
// be allowed while it moves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <string>

#include "framework/app.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk/gtk_test_support.h"
#include "support/temp_folder.h"

namespace korvane::gtk {
namespace {

using namespace std::chrono_literals;

// The page loads and then waits for an answer that never comes: nothing moves, and nothing but the
// watchdog ends the run.
TEST(TestBounds, AWatchdogEndsARunInWhichNoPageMoves) {
    testing::init_gtk_once();
    test::TempFolder folder{"korvane-bounds"};
    fw::Builder builder;
    const std::string home = folder.path().string();
    builder.environment(
        testing::only_environment({{"HOME", home}, {"XDG_DATA_HOME", home}, {"XDG_CONFIG_HOME", home}}));
    // Held: the page's promise stays pending.
    builder.invoke_handler([](fw::Invoke&) { return true; });
    builder.register_scheme("korvane", [](const fw::SchemeRequest&) {
        return testing::html_page("<!doctype html><script>window.__KORVANE__.invoke('wait', {})</script>");
    });
    auto app = builder.build(testing::single_window_config("index.html", 320, 240), make_gtk_backend());
    ASSERT_TRUE(app.has_value()) << app.error();
    EXPECT_EQ(testing::run_with_watchdog(*app, 2s), 99);
}

TEST(TestBounds, AWaitForAProcessEndsWhenItUsesNoCpu) {
    testing::init_gtk_once();
    test::TempFolder folder{"korvane-bounds"};
    // Waits for what never comes, using no CPU.
    testing::ProgramRun idle("/bin/sleep", folder.path(), {"1000"});
    EXPECT_EQ(idle.wait_status_while_busy(3s), std::nullopt);
    EXPECT_TRUE(idle.running());
    // One that ends is waited for.
    testing::ProgramRun quick("/bin/true", folder.path());
    const std::optional<int> status = quick.wait_status_while_busy();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace korvane::gtk
